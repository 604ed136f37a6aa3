#!/usr/bin/env bash
# The README's two commands in its order, on a machine that has no Node.js
# until the test command's dependency step installs it: the real
# scripts/run-table.sh, scripts/test.sh and scripts/build.sh, copied into a
# clone of their own whose project is a small stand-in around the real
# tests/browser (a real configure and build of the tree costs minutes). The
# run command configures build/ and runs with every node of the machine
# hidden (a mount namespace of its own), then the test command builds on
# that build/ and its ctest runs one browser test, which must run on
# Node.js; then the run command again, after the test command. The
# dependency step, the lock analysis and the program are stand-ins.
# Usage: both_commands_script_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1
work=$2
readonly skip=77
readonly browser_test=setup.browser.player_flags

hiding=(unshare --mount --propagation private)
((EUID == 0)) || hiding=(unshare --user --map-root-user --mount --propagation private)
if ! "${hiding[@]}" true 2>/dev/null; then
  echo "no mount namespace here (unshare refused)"
  exit $skip
fi
node=$(command -v node) || { echo "FAILED: node is not installed; run scripts/install-deps.sh"; exit 1; }

rm -rf "$work"
clone=$work/clone
mkdir -p "$clone/scripts" "$clone/tests/browser" "$work/bin"
cp "$source_dir/scripts/run-table.sh" "$source_dir/scripts/build.sh" "$source_dir/scripts/test.sh" \
  "$clone/scripts/"
find "$source_dir/tests/browser" -mindepth 1 -maxdepth 1 ! -name node_modules \
  -exec cp -r {} "$clone/tests/browser/" \;
ln -s "$source_dir/web" "$clone/web"
# The dependency step brings the browser tests' packages only when asked
# for all of them, as npm does for the real one.
cat >"$clone/scripts/install-deps.sh" <<STANDIN
#!/bin/sh
[ "\${1:-}" = --no-browser-tests ] && exit 0
ln -sfn "$source_dir/tests/browser/node_modules" "$clone/tests/browser/node_modules"
STANDIN
printf '#!/bin/sh\nexit 0\n' >"$clone/scripts/thread-safety.sh"
chmod +x "$clone/scripts/"*.sh
# The test command's ctest runs the one browser test, as it would run them all.
cat >"$work/bin/ctest" <<STANDIN
#!/bin/sh
exec "$(command -v ctest)" "\$@" -R '^${browser_test//./\\.}\$'
STANDIN
chmod +x "$work/bin/ctest"

# The stand-in project: the targets that the browser tests name, the
# program a C stand-in that asks the run command to stop as Ctrl-C does once
# the desktop has started.
mapfile -t helpers < <(grep -o '\$<TARGET_FILE:[A-Za-z0-9_]*>' "$source_dir/tests/browser/CMakeLists.txt" |
  sed 's/^\$<TARGET_FILE:\(.*\)>$/\1/' | grep -vx KorvaneZivoraZ9Q | sort -u)
cat >"$clone/program.c" <<'PROGRAM'
#include <signal.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "desktop") == 0) kill(getppid(), SIGTERM);
  return 0;
}
PROGRAM
cat >"$clone/CMakeLists.txt" <<PROJECT
cmake_minimum_required(VERSION 3.20)
project(stand_in C)
set(zivora_time_factor ${ZIVORA_TIME_FACTOR:-1})
math(EXPR zivora_test_timeout "300 * \${zivora_time_factor}")
math(EXPR zivora_long_test_timeout "600 * \${zivora_time_factor}")
add_executable(KorvaneZivoraZ9Q program.c)
add_custom_target(zivora_header_check COMMAND \${CMAKE_COMMAND} -E true)
foreach(helper ${helpers[*]})
  add_executable(\${helper} IMPORTED)
  set_target_properties(\${helper} PROPERTIES IMPORTED_LOCATION /bin/false)
endforeach()
enable_testing()
add_subdirectory(tests/browser)
PROJECT

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# Runs a command of the clone; its output lands in $work/out.log.
command_ok() {
  (cd "$clone" && PATH=$work/bin:$PATH "$@") >"$work/out.log" 2>&1
}
# The run command, which must install, build, start the stand-in and stop.
run_command_ok() {
  if ! command_ok "$@"; then
    fail "$name: $(tail -n 5 "$work/out.log")"
  elif ! grep -q "^Deteniendo la mesa" "$work/out.log"; then
    fail "$name: the stand-in program never ran: $(tail -n 5 "$work/out.log")"
  fi
}

# Every node of the machine, on the PATH and where CMake looks by itself,
# covered by an empty device that nobody can run.
hide_node='for folder in $(echo "$PATH" | tr : " ") /usr/local/bin /usr/bin /bin; do
  for program in node nodejs npm; do
    [ -e "$folder/$program" ] && mount --bind /dev/null "$folder/$program"
  done
done
! command -v node >/dev/null || { echo "node could not be hidden"; exit 1; }
exec "$@"'
name="the run command with no Node.js"
run_command_ok "${hiding[@]}" sh -c "$hide_node" hide scripts/run-table.sh

name="the test command after it"
if ! command_ok scripts/test.sh; then
  fail "$name: $(grep -A 3 "$browser_test" "$work/out.log" | head -n 8)"
elif ! grep -q "$browser_test .*Passed" "$work/out.log"; then
  fail "$name did not pass $browser_test on Node.js: $(tail -n 8 "$work/out.log")"
fi

name="the run command after the test command"
run_command_ok scripts/run-table.sh

if ((failures)); then exit 1; fi
echo "run-table.sh with no Node.js, then test.sh: $browser_test passed on $node; then run-table.sh again"
