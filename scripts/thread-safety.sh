#!/usr/bin/env bash
# Checks the lock annotations (platform/thread_annotations.h) with clang's
# thread-safety analysis: configures ./build-thread-safety with clang++ and
# ZIVORA_THREAD_SAFETY, where every finding is an error, and compiles every
# unit of the program's libraries and executables, each only checked, not
# built (scripts/thread-safety-compile.sh): no code is generated and
# nothing is linked. Tests and benchmarks are left out: they read no
# guarded member. Extra arguments go to ninja (e.g. -j4).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-thread-safety -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/thread-safety-compile.sh" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DZIVORA_THREAD_SAFETY=ON -DZIVORA_HEADER_CHECK=OFF -DZIVORA_BUILD_TESTS=OFF -DZIVORA_BUILD_BENCH=OFF >/dev/null
# Every C++ compilation the configuration holds, and nothing else.
mapfile -t units < <(ninja -C build-thread-safety -t targets all |
                     sed -n 's/^\(.*\): CXX_COMPILER__.*/\1/p')
(( ${#units[@]} > 0 )) || { echo "thread-safety: no unit to check" >&2; exit 1; }
ninja -C build-thread-safety "$@" "${units[@]}"
