#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd build
# Most tests wait on their services, sockets and timers: twice as many at
# once as there are cores keeps a small machine's cores busy.
ctest --output-on-failure --parallel "$((2 * $(nproc)))" --timeout 600
