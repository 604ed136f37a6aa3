#!/usr/bin/env bash
# Checks the lock annotations (platform/thread_annotations.h) with clang's
# thread-safety analysis: configures ./build-thread-safety with clang++ and
# ZIVORA_THREAD_SAFETY, where every finding is an error, and builds every
# library of the program. Tests and benchmarks are left out: they read no
# guarded member. Extra arguments go to the build (e.g. -j4).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-thread-safety -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DZIVORA_THREAD_SAFETY=ON -DZIVORA_HEADER_CHECK=OFF -DZIVORA_BUILD_TESTS=OFF -DZIVORA_BUILD_BENCH=OFF >/dev/null
cmake --build build-thread-safety --target KorvaneZivoraZ9Q -- "$@"
