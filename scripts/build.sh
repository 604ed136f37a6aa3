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
# Every setting the commands rely on, each named, so that a build/ made by
# hand with any other (a plain `cmake -S . -B build` picks Unix Makefiles;
# the README's -DZIVORA_HEADER_CHECK=OFF; no tests; a field build's
# deployment file or update host, which the tests do not expect) is told
# apart.
settings=(CMAKE_GENERATOR=Ninja CMAKE_BUILD_TYPE=RelWithDebInfo CMAKE_UNITY_BUILD=ON
          CMAKE_UNITY_BUILD_BATCH_SIZE=0 ZIVORA_BUILD_TESTS=ON ZIVORA_BUILD_BENCH=ON
          ZIVORA_HEADER_CHECK=ON ZIVORA_COMPILED=OFF ZIVORA_LABORATORY_BUILD=OFF
          ZIVORA_FUZZ=OFF ZIVORA_THREAD_SAFETY=OFF ZIVORA_SANITIZE= ZIVORA_DEPLOYMENT=
          ZIVORA_UPDATE_HOST=)

# A tree configured so already is only built: ninja configures again by
# itself when a CMakeLists.txt changed.
configured() {
  [[ -f build/build.ninja && -f build/CMakeCache.txt ]] || return 1
  local setting
  for setting in "${settings[@]}"; do
    grep -qE "^${setting%%=*}:[A-Z]+=${setting#*=}\$" build/CMakeCache.txt || return 1
  done
}
# build/ is these commands' own folder: any other configuration there is
# replaced. Each setting is given again; another generator cannot be, as
# CMake keeps a folder's first, so its cache and files go first (the
# objects of a Ninja tree, in CMakeFiles too, stay for a mere option).
if ! configured; then
  if [[ -f build/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build/CMakeCache.txt; then
    rm -rf build/CMakeCache.txt build/CMakeFiles
  fi
  configuration=(-G Ninja)
  for setting in "${settings[@]:1}"; do configuration+=("-D$setting"); done
  cmake -S . -B build "${configuration[@]}" >/dev/null
fi

targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
