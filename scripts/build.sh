#!/usr/bin/env bash
# Configures ./build once and builds it (a development run: the source tree
# stands in for the program folder). Both of the README's commands build
# here, in this one configuration: `scripts/build.sh [TARGET...]`, the whole
# tree when no target is named (the run command names the program alone).
# A unity build: each target's files compiled as one unit, the cheapest
# build from clean, since the headers are parsed and their templates
# instantiated once per target (see the README's section on building;
# bench/build_cost.sh measures this configuration). Every header is also
# compiled alone, as part of the whole tree, so that no header leans on
# what the unit before it included.
set -euo pipefail
cd "$(dirname "$0")/.."
configuration=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON
               -DCMAKE_UNITY_BUILD_BATCH_SIZE=0)

# A tree configured so already is only built: ninja configures again by
# itself when a CMakeLists.txt changed. Any other configuration is replaced.
configured() {
  [[ -f build/build.ninja && -f build/CMakeCache.txt ]] || return 1
  local setting
  for setting in CMAKE_BUILD_TYPE=RelWithDebInfo CMAKE_UNITY_BUILD=ON \
                 CMAKE_UNITY_BUILD_BATCH_SIZE=0 CMAKE_GENERATOR=Ninja; do
    grep -qE "^${setting%%=*}:[A-Z]+=${setting#*=}\$" build/CMakeCache.txt || return 1
  done
}
if ! configured; then
  cmake -S . -B build -G Ninja "${configuration[@]}" >/dev/null
fi

targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
