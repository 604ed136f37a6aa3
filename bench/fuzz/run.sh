#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each for a
# bounded time. Not part of the regular build or of CI.
#
# Usage: bench/fuzz/run.sh [seconds per target (60)] [target names...]
# Needs the Debian packages clang and libfuzzer-14-dev (see README.md).
# Inputs that crash a target land in build-fuzz/artifacts/<target>/; the
# corpus each run grows stays in build-fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift || true
build=build-fuzz

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DZIVORA_FUZZ=ON -DZIVORA_BUILD_TESTS=OFF -DZIVORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in bench/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

status=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target/
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "bench/fuzz/corpus/$target" ] && seeds+=("bench/fuzz/corpus/$target")
  # An input that takes over 10 s is a hang.
  options=(-max_total_time="$seconds" -timeout=10 -artifact_prefix="$artifacts"
    -print_final_stats=1)
  [ -f "bench/fuzz/$target.dict" ] && options+=(-dict="bench/fuzz/$target.dict")
  echo "== $target: $seconds s"
  if ! "$build/bench/fuzz/${target}_fuzz" "${options[@]}" "$corpus" "${seeds[@]}"; then
    echo "== $target found a failure; the input is in $artifacts" >&2
    status=1
  fi
done
exit $status
