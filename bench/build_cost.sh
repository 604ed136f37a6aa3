#!/usr/bin/env bash
# The build's cost from clean: CPU-minutes (user + system), wall time, the
# build tree's size, the program's size and the largest executables, each
# beside its goal.
#
# usage: bench/build_cost.sh [-j N] [--program-only] [--keep] [SOURCE_DIR]
#   SOURCE_DIR      the tree to build (default: this script's own tree)
#   -j N            parallel jobs (default 2, the goals' machine)
#   --program-only  build the program alone (no tests, no benchmarks)
#   --keep          keep the temporary build folder and print its path
# The configuration is that of scripts/build.sh (a unity build); extra CMake
# options may be given in ZIVORA_BUILD_COST_CMAKE_ARGS, after it
# (-DCMAKE_UNITY_BUILD=OFF measures a developer's plain build).
#
# ccache is disabled: the figures are those of a first build on a fresh
# machine. The program is built first and timed alone, then the rest of the
# tree, so one clean build gives both figures.
set -euo pipefail

jobs=2
program_only=0
keep=0
source_dir=$(cd "$(dirname "$0")/.." && pwd)
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --program-only) program_only=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) source_dir=$(cd "$1" && pwd); shift ;;
  esac
done

program=KorvaneZivoraZ9Q
build=$(mktemp -d "${TMPDIR:-/tmp}/zivora-build-cost.XXXXXX")
if [ $keep = 0 ]; then
  trap 'rm -rf "$build"' EXIT
fi
export CCACHE_DISABLE=1
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Runs a command and prints "<wall seconds> <user+system seconds>" of it and
# every process it started.
cpu_and_wall() {
  local TIMEFORMAT='%R %U %S' times
  times=$( { time "$@" >"$build/step.log" 2>&1; } 2>&1 ) || {
    tail -40 "$build/step.log" >&2
    echo "build failed: $*" >&2
    exit 1
  }
  awk '{ printf "%.1f %.1f\n", $1, $2 + $3 }' <<<"$times"
}

minutes() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }
goal() {  # name figure goal (figure <= goal is met)
  local verdict
  verdict=$(awk -v f="$2" -v g="$3" 'BEGIN { print (f <= g) ? "met" : "missed" }')
  echo "GOAL $1 $2 $3 $verdict"
}

tests=ON
[ $program_only = 1 ] && tests=OFF
read -r -a extra <<<"${ZIVORA_BUILD_COST_CMAKE_ARGS:-}"
read -r configure_wall configure_cpu < <(cpu_and_wall cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DZIVORA_BUILD_TESTS=$tests -DZIVORA_BUILD_BENCH=$tests \
  "${extra[@]}")
read -r program_wall program_cpu < <(cpu_and_wall ninja -C "$build" -j "$jobs" "$program")
rest_wall=0 rest_cpu=0
if [ $program_only = 0 ]; then
  read -r rest_wall rest_cpu < <(cpu_and_wall ninja -C "$build" -j "$jobs")
fi

total_cpu=$(awk -v a="$configure_cpu" -v b="$program_cpu" -v c="$rest_cpu" 'BEGIN { print a + b + c }')
total_wall=$(awk -v a="$configure_wall" -v b="$program_wall" -v c="$rest_wall" 'BEGIN { print a + b + c }')
tree_bytes=$(du -sb "$build" | cut -f1)
program_bytes=$(stat -c %s "$build/$program")
gigabytes() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1024 / 1024 / 1024 }'; }
megabytes() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1024 / 1024 }'; }

echo "source       $source_dir"
echo "jobs         -j$jobs$([ "$jobs" != 2 ] && echo " (the goals' wall time is at -j2; this one is not comparable)")"
echo "machine      $(nproc) cores; load before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "configure    $(minutes "$configure_cpu") CPU-min, ${configure_wall} s wall"
echo "program      $(minutes "$program_cpu") CPU-min, $(minutes "$program_wall") min wall"
if [ $program_only = 0 ]; then
  echo "whole tree   $(minutes "$total_cpu") CPU-min, $(minutes "$total_wall") min wall"
fi
echo "build tree   $(gigabytes "$tree_bytes") GB"
echo "program size $(megabytes "$program_bytes") MB"
echo "largest executables:"
find "$build" -type f -perm -u+x -size +1M -printf '%s %P\n' | sort -rn | head -5 |
  while read -r bytes path; do printf '  %8s MB  %s\n' "$(megabytes "$bytes")" "$path"; done
[ $keep = 1 ] && echo "build folder $build"

if [ $program_only = 0 ]; then
  goal whole_tree_cpu_min "$(minutes "$total_cpu")" 40
fi
goal program_cpu_min "$(minutes "$program_cpu")" 13
if [ $program_only = 0 ]; then
  goal tree_gb "$(gigabytes "$tree_bytes")" 4
fi
goal program_mb "$(megabytes "$program_bytes")" 60
