#!/usr/bin/env bash
# Builds a one-library project through the tree's header check
# (cmake/header_check.cmake) once per case: the library's own file always
# compiles, since it includes what its headers lean on first, but the check
# must refuse each header that does not stand alone and pass the sound one.
# Usage: header_check_plants.sh SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER
set -uo pipefail
# The compiler's messages in plain ASCII, as the refusals below are written.
export LC_ALL=C
source_dir=$1
work=$2
generator=$3
compiler=$4
rm -rf "$work"
failed=0

# case name | the header under check | what the refusal must name
cases=(
  "sound|#include \"plant/review.h\"
class Live { public: explicit Live(Review& review); Review& review; };|"
  "project type it does not include|class Live { public: explicit Live(Review& review); Review& review; };|'Review' does not name a type"
  "standard type it does not include|class Live { public: std::string name; };|'string' in namespace 'std' does not name a type"
  "no guard|#include \"plant/review.h\"
class Live {};|redefinition"
)

for row in "${cases[@]}"; do
  name=${row%%|*}
  rest=${row#*|}
  header=${rest%|*}
  refusal=${rest##*|}
  project=$work/${name// /_}
  mkdir -p "$project/src/plant"
  cat >"$project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(plant LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
include($source_dir/cmake/header_check.cmake)
add_subdirectory(src/plant)
CMAKE
  cat >"$project/src/plant/CMakeLists.txt" <<'CMAKE'
add_library(zivora_plant STATIC live.cpp)
target_include_directories(zivora_plant PUBLIC ${PROJECT_SOURCE_DIR}/src)
zivora_check_headers(zivora_plant ${PROJECT_SOURCE_DIR}/src)
CMAKE
  printf '#pragma once\nclass Review {};\n' >"$project/src/plant/review.h"
  if [[ $name == "no guard" ]]; then
    printf '%s\n' "$header" >"$project/src/plant/live.h"
  else
    printf '#pragma once\n%s\n' "$header" >"$project/src/plant/live.h"
  fi
  printf '#include <string>\n#include "plant/review.h"\n#include "plant/live.h"\n' >"$project/src/plant/live.cpp"

  log=$project.log
  cmake -S "$project" -B "$project/build" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
    >"$log" 2>&1 || { echo "$name: configure failed"; cat "$log"; failed=1; continue; }
  # The library alone builds in every case: it is the check that refuses.
  if ! cmake --build "$project/build" --target zivora_plant >>"$log" 2>&1; then
    echo "$name: the plant's own library does not build"; cat "$log"; failed=1; continue
  fi
  if cmake --build "$project/build" >>"$log" 2>&1; then
    if [[ -n $refusal ]]; then echo "not refused: $name"; failed=1; fi
  elif [[ -z $refusal ]]; then
    echo "refused: $name"; cat "$log"; failed=1
  elif ! grep -q "plant/live.h" "$log" || ! grep -q "$refusal" "$log"; then
    echo "refused for another reason: $name"; cat "$log"; failed=1
  fi
done
exit $failed
