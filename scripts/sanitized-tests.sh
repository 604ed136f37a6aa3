#!/usr/bin/env bash
# Builds the tree with sanitizers in a folder of its own and runs tests
# there, printing one line per test subsystem and one verdict.
#
#   scripts/sanitized-tests.sh address   # every test under ASan+UBSan (build-asan/)
#   scripts/sanitized-tests.sh thread    # the concurrent parts under TSan (build-tsan/)
#
# ZIVORA_TEST_JOBS sets how many tests run at once (default: the cores),
# CMAKE_BUILD_PARALLEL_LEVEL the build's jobs. Further arguments go to ctest
# (-R, -E). Every sanitizer report, of a test program or of any program a
# test starts, is written to <build>/sanitizer-reports/; the run fails when
# there is one, even if no test noticed it. The build's output is in
# <build>/sanitized-build.log, ctest's in <build>/sanitized-tests.log.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD

mode=${1:-}
shift || true
case $mode in
  address)
    build=build-asan
    sanitizers=address,undefined
    # The whole suite.
    build_targets=()
    selection=()
    ;;
  thread)
    build=build-tsan
    sanitizers=thread
    # The HTTP server and client, the gateway's relays, the Center service
    # and its buffer, the table lease and the recorder supervision.
    build_targets=(--target common_http_tests table_screens_tests center_service_tests
      center_session_tests center_buffer_tests table_lease_tests sessions_store_tests)
    selection=(-R '^(common\.Http|table_screens\.[A-Z]|center\.(service|buffer)\.[A-Z]|table_lease\.[A-Z]|sessions\.RecorderSupervision)')
    ;;
  *)
    echo "usage: $0 address|thread [ctest arguments...]" >&2
    exit 2
    ;;
esac

log=$build/sanitized-tests.log
reports=$tree/$build/sanitizer-reports
mkdir -p "$build"
if ! { scripts/install-deps.sh &&
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 "-DZIVORA_SANITIZE=$sanitizers" -DZIVORA_HEADER_CHECK=OFF &&
  cmake --build "$build" "${build_targets[@]}"; } >"$build/sanitized-build.log" 2>&1; then
  tail -n 40 "$build/sanitized-build.log" >&2
  echo "$mode build: FAILED (whole output in $build/sanitized-build.log)"
  exit 1
fi
echo "$mode build: $build, -fsanitize=$sanitizers"

rm -rf "$reports"
mkdir -p "$reports"
common="log_path=$reports/report"
export ASAN_OPTIONS="$common:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="$common"
export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1"
# Races inside third-party code only; never one of ours.
export TSAN_OPTIONS="$common:second_deadlock_stack=1:print_suppressions=0:suppressions=$tree/scripts/sanitizers/races.supp"

status=0
ctest --test-dir "$build" --output-on-failure --parallel "${ZIVORA_TEST_JOBS:-$(nproc)}" \
  --timeout 900 "${selection[@]}" "$@" >"$log" 2>&1 || status=$?

# "  12/1367 Test  #345: clips.ShareLinksTest.Foo ....   Passed    0.52 sec":
# counted by subsystem, the name's lowercase leading part.
awk '/Test +#[0-9]+: / {
    name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
    count = split(name, part, ".")
    group = part[1]
    for (i = 2; i < count && part[i] ~ /^[a-z]/; i++) group = group "." part[i]
    status = "Failed"
    if ($0 ~ / Passed +[0-9.]+ sec$/) status = "Passed"
    else if ($0 ~ /Skipped +[0-9.]+ sec$/) status = "Skipped"
    else if ($0 ~ /Not Run \(Disabled\)/) next
    print group, name, status
  }' "$log" | sort -k1,1 -s | awk -v mode="$mode" '
  function flush() {
    if (group == "") return
    line = mode " " group ": " passed " of " count " passed"
    if (skipped) line = line ", " skipped " skipped"
    print line failed
  }
  $1 != group { flush(); group = $1; count = 0; passed = 0; skipped = 0; failed = "" }
  { count++; total++ }
  $3 == "Passed" { passed++; next }
  $3 == "Skipped" { skipped++; next }
  { failed = failed (failed == "" ? ", FAILED: " : " ") $2; failures++ }
  END { flush(); printf "%s: %d tests, %d failed\n", mode, total, failures }'

if [ -n "$(ls -A "$reports")" ]; then
  echo "$mode: sanitizer reports in $build/sanitizer-reports/:" $(ls "$reports" | head -n 20)
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "$mode: FAILED (ctest output in $log)"
else
  echo "$mode: clean"
fi
exit "$status"
