#!/usr/bin/env bash
# Runs every benchmark of bench/ that has a goal, with its quick settings,
# and prints one line per goal: name, figure (a ratio or a measure), goal,
# met or not; the machine's load first, since only a quiet machine's
# figures tell.
#
# How a benchmark takes part:
#  - its opening comment holds a line "run-all: WORDS" with the quick
#    settings ("run-all:" alone for none): words NAME=value go to its
#    environment, the others are its arguments;
#  - a C++ benchmark bench/NAME.cpp runs as BUILD/bench/NAME WORDS, a script
#    (.sh, .py) as bench/SCRIPT BUILD WORDS, a page benchmark (.mjs) as
#    node bench/SCRIPT BUILD/KorvaneZivoraZ9Q WORDS;
#  - it prints one line per goal on its standard output:
#      GOAL <name> <figure> <goal> <met|missed>
#    e.g. "GOAL pos.read_over_cp 3.10 <=6 met" (bench/goal_line.h in C++).
# A benchmark that fails, is not built or prints no GOAL line says so on its
# own line; those without the "run-all:" line are named at the end.
#
# Usage: bench/run-all.sh [build folder]   (default: build)
# Settings: BENCH_TIMEOUT, seconds each benchmark may take (1200).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -d "$build" ] || { echo "No build folder $build" >&2; exit 1; }
limit=${BENCH_TIMEOUT:-1200}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "load: $(uptime)"
row() { printf '%-46s %12s %10s %s\n' "$@"; }
row goal figure target verdict
left_out=()
for source in bench/*.cpp bench/*.sh bench/*.py bench/*.mjs; do
  file=${source##*/}
  [ "$file" = run-all.sh ] && continue
  settings=$(grep -m1 -o 'run-all:.*' "$source") || { left_out+=("$file"); continue; }
  environment=() arguments=()
  for word in ${settings#run-all:}; do
    if [[ $word =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; then environment+=("$word"); else arguments+=("$word"); fi
  done
  case $file in
    *.cpp)
      command=("$build/bench/${file%.cpp}" "${arguments[@]}")
      [ -x "${command[0]}" ] || { row "${file%.cpp}" - - "not built"; continue; }
      ;;
    *.mjs) command=(node "$source" "$build/KorvaneZivoraZ9Q" "${arguments[@]}") ;;
    *) command=("$source" "$build" "${arguments[@]}") ;;
  esac
  env "${environment[@]}" timeout "$limit" "${command[@]}" >"$out/stdout" 2>"$out/stderr"
  status=$?
  goals=$(grep '^GOAL ' "$out/stdout")
  while read -r _ name figure goal verdict; do
    [ -z "$name" ] || row "$name" "$figure" "$goal" "$verdict"
  done <<<"$goals"
  if ((status != 0)); then
    row "$file" - - "failed (exit $status): $(tail -n1 "$out/stderr")"
  elif [ -z "$goals" ]; then
    row "$file" - - "no GOAL line"
  fi
done
((${#left_out[@]} == 0)) || echo "not run here (no goal, or too long: build_cost.sh builds the tree from clean): ${left_out[*]}"
