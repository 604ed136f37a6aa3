#!/usr/bin/env bash
# The README's commands meeting a build/ that someone configured by hand:
# the real scripts/build.sh and scripts/test.sh, copied into a clone of
# their own whose project is a small stand-in with the options, targets and
# test the commands rely on (a real configure of the tree costs minutes).
# The dependency step and the lock analysis are stand-ins too.
# Usage: build_folder_script_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1
work=$2

rm -rf "$work"
clone=$work/clone
mkdir -p "$clone/scripts"
cp "$source_dir/scripts/build.sh" "$source_dir/scripts/test.sh" "$clone/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$clone/scripts/install-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$clone/scripts/thread-safety.sh"
chmod +x "$clone/scripts/"*.sh
# A project that registers no test at all when the file no-tests lies
# beside it, and whose test fails in a field build, as the real ones do.
cat >"$clone/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.20)
project(stand_in NONE)
option(ZIVORA_BUILD_TESTS "" ON)
option(ZIVORA_HEADER_CHECK "" ON)
set(ZIVORA_DEPLOYMENT "" CACHE FILEPATH "")
set(ZIVORA_UPDATE_HOST "" CACHE STRING "")
add_custom_target(KorvaneZivoraZ9Q ALL COMMAND ${CMAKE_COMMAND} -E true)
if(ZIVORA_HEADER_CHECK)
  add_custom_target(zivora_header_check COMMAND ${CMAKE_COMMAND} -E true)
endif()
if(ZIVORA_BUILD_TESTS AND NOT EXISTS ${CMAKE_SOURCE_DIR}/no-tests)
  enable_testing()
  if(ZIVORA_DEPLOYMENT OR ZIVORA_UPDATE_HOST)
    add_test(NAME stand_in.passes COMMAND ${CMAKE_COMMAND} -E false)
  else()
    add_test(NAME stand_in.passes COMMAND ${CMAKE_COMMAND} -E true)
  endif()
endif()
PROJECT

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# Configures build/ afresh with the arguments given, as by hand.
by_hand() {
  rm -rf "$clone/build"
  cmake -S "$clone" -B "$clone/build" "$@" >/dev/null || fail "cmake $* by hand failed"
}
# Runs a command of the clone; its output lands in $work/out.log.
command_ok() {
  (cd "$clone" && "$@") >"$work/out.log" 2>&1
}

by_hand
command_ok scripts/build.sh KorvaneZivoraZ9Q ||
  fail "build.sh on a plain configuration (Unix Makefiles): $(tail -n 5 "$work/out.log")"
[[ -f $clone/build/build.ninja ]] || fail "build.sh left the Makefiles configuration"
# A folder configured so already is only built, never configured again.
touch -d '-1 hour' "$clone/build/CMakeCache.txt"
before=$(stat -c %y "$clone/build/CMakeCache.txt")
command_ok scripts/build.sh KorvaneZivoraZ9Q || fail "build.sh on its own configuration"
[[ $(stat -c %y "$clone/build/CMakeCache.txt") == "$before" ]] ||
  fail "build.sh configured its own build/ again"

# The test command after a hand-made build/ of each kind runs the tests.
test_command_after() {
  by_hand "$@"
  if ! command_ok scripts/test.sh; then
    fail "test.sh on a build/ configured with $*: $(tail -n 5 "$work/out.log")"
  elif ! grep -q "stand_in.passes .*Passed" "$work/out.log"; then
    fail "test.sh on a build/ configured with $* ran no test: $(tail -n 5 "$work/out.log")"
  fi
}
test_command_after -G Ninja -DZIVORA_HEADER_CHECK=OFF
test_command_after -G Ninja -DZIVORA_BUILD_TESTS=OFF
test_command_after -G "Unix Makefiles" -DZIVORA_BUILD_TESTS=OFF
test_command_after -G Ninja "-DZIVORA_DEPLOYMENT=$clone/deployment.json"
test_command_after -G Ninja -DZIVORA_UPDATE_HOST=updates.example:8443

touch "$clone/no-tests"
by_hand -G Ninja
if command_ok scripts/test.sh; then
  fail "test.sh passed a tree that holds no test"
fi
grep -q "No tests were found" "$work/out.log" || fail "test.sh did not say it found no test"

if ((failures)); then exit 1; fi
echo "build.sh and test.sh replace a build/ configured by hand; no test is a failure"
