#!/usr/bin/env bash
# Configures and builds the tree in ./build (a development run: the source
# tree stands in for the program folder).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"
