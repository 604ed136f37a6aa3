#!/usr/bin/env bash
# Installs the dependencies, checks the locks, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The headers first, each compiled alone, so that their cost shows on its own
# line (nothing once they are built); then the rest of the tree.
TIMEFORMAT='Header check (every header of src/ compiled alone; configuring too on a first build): %R s wall, %U s user, %S s system'
time scripts/build.sh zivora_header_check
# The lock analysis: clang checks every unit of the program against its
# lock annotations, and any finding stops the run here.
TIMEFORMAT='Lock analysis (clang thread-safety over the program, checked only, in build-thread-safety/): %R s wall, %U s user, %S s system'
time scripts/thread-safety.sh -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
scripts/build.sh
cd build
# Most tests wait on their services, sockets and timers: twice as many at
# once as there are cores keeps a small machine's cores busy. A run that
# finds no test is a failure, never a pass.
ctest --output-on-failure --no-tests=error --parallel "$((2 * $(nproc)))" --timeout 600
