#!/usr/bin/env bash
# Configures and builds the tree in ./build (a development run: the source
# tree stands in for the program folder). A unity build: each target's files
# compiled as one unit, the cheapest build from clean, since the headers are
# parsed and their templates instantiated once per target (see the README's
# section on building; bench/build_cost.sh measures this configuration).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 >/dev/null
cmake --build build --parallel "$(nproc)"
