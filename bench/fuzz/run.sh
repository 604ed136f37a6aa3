#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each for a
# bounded time, printing one line per target. Not part of the regular build
# or of CI.
#
# Usage: bench/fuzz/run.sh [seconds per target (60)] [target names...]
# Needs the Debian packages clang and libfuzzer-14-dev (see README.md).
# Each target's own output goes to build-fuzz/logs/<target>.log; inputs that
# crash a target land in build-fuzz/artifacts/<target>/; the corpus each run
# grows stays in build-fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift || true
build=build-fuzz
mkdir -p "$build/logs"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DZIVORA_FUZZ=ON -DZIVORA_HEADER_CHECK=OFF -DZIVORA_BUILD_TESTS=OFF -DZIVORA_BUILD_BENCH=OFF &&
  cmake --build "$build" --target fuzz_targets; } >"$build/logs/build.log" 2>&1; then
  tail -n 40 "$build/logs/build.log" >&2
  echo "build: FAILED (whole output in $build/logs/build.log)" >&2
  exit 1
fi
echo "build: fuzz targets built with $(clang++ --version | head -n 1)"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in bench/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

failed=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target/
  log=$build/logs/$target.log
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "bench/fuzz/corpus/$target" ] && seeds+=("bench/fuzz/corpus/$target")
  # An input that takes over 10 s is a hang.
  options=(-max_total_time="$seconds" -timeout=10 -artifact_prefix="$artifacts"
    -print_final_stats=1)
  [ -f "bench/fuzz/$target.dict" ] && options+=(-dict="bench/fuzz/$target.dict")
  if "$build/bench/fuzz/${target}_fuzz" "${options[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target: passed, $seconds s, ${runs:-?} inputs, corpus $(find "$corpus" -type f | wc -l) files"
  else
    echo "$target: FAILED; the input is in $artifacts, the report in $log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: ${#targets[@]} targets, $failed failed"
[ "$failed" -eq 0 ]
