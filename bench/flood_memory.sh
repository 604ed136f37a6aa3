#!/usr/bin/env bash
# Each server's resident memory after a flood of connections: the table
# server ("recorder" service), the replay service it starts, the table's
# screen gateway ("gateway" service) and the venue Center ("center"
# service), one after another. Each is flooded on the route it answers
# without work, 500 connections of complete GET heads with "Connection:
# close" (wrk) for BENCH_SECONDS, then left alone for BENCH_AFTER, and its
# memory, threads and descriptors are read before the first flood and after
# each pause.
#
# Goals: a minute after a flood of a minute, each server's memory is within
# 4 MB of its level before it. The threads of a flood leave memory free in
# the allocator's arenas, which the servers give back once the flood's
# threads have ended (src/common/http_answer_threads.h). With BENCH_FLOODS of
# 6 or more, the growth over the last five floods also stays under 4 MB.
# Printed as GOAL lines (bench/run-all.sh).
#
# Usage: bench/flood_memory.sh [build folder]   (default: build)
# Settings: BENCH_SECONDS each flood lasts (60), BENCH_AFTER the pause after
# each (60), BENCH_FLOODS per server (1), BENCH_CONNECTIONS (500).
# run-all:
# Needs wrk, curl and the built program; talks to 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
program=$build/KorvaneZivoraZ9Q
seconds=${BENCH_SECONDS:-60}
after=${BENCH_AFTER:-60}
floods=${BENCH_FLOODS:-1}
connections=${BENCH_CONNECTIONS:-500}
[ -x "$program" ] || { echo "No se encontró $program; compila primero" >&2; exit 1; }
command -v wrk >/dev/null || { echo "Falta wrk (scripts/install-deps.sh)" >&2; exit 1; }
# Room for the flood's connections on both ends.
ulimit -n 4096 2>/dev/null || ulimit -n "$(ulimit -Hn)"

. bench/service_work.sh
. bench/four_servers.sh

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
row() { printf '%-14s %-8s %10s %8s %12s %12s  %s\n' "$@"; }

# The floods of one server and its GOAL lines.
measure() {  # server
  local server=$1 url served before rate level levels=()
  url=$(health_url "$server")
  served=$(pid_of "$server") || { echo "no process serves $server" >&2; exit 1; }
  # Settled: its first requests and start-up done.
  sleep 5
  before=$(rss_kb "$served")
  levels+=("$before")
  row "$server" before "$(mb "$before")" "$(ls "/proc/$served/task" | wc -l)" \
    "$(ls "/proc/$served/fd" | wc -l)" - "$(cut -d' ' -f1-3 /proc/loadavg)"
  for flood in $(seq "$floods"); do
    rate=$(wrk -t2 -c"$connections" -d"${seconds}s" -H 'Connection: close' -H "$auth" "$url" \
             2>/dev/null | awk '/^Requests\/sec:/ {print $2}')
    sleep "$after"
    level=$(rss_kb "$served")
    levels+=("$level")
    row "$server" "$flood" "$(mb "$level")" "$(ls "/proc/$served/task" | wc -l)" \
      "$(ls "/proc/$served/fd" | wc -l)" "${rate:--}" "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
  local kept
  kept=$(awk -v a="${levels[1]}" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')
  echo "GOAL $server.flood_rss_kept_mb $kept <=4 $(awk -v k="$kept" 'BEGIN { print (k <= 4 ? "met" : "missed") }')"
  if ((floods >= 6)); then
    local growth
    growth=$(awk -v a="${levels[$floods]}" -v b="${levels[$((floods - 5))]}" \
               'BEGIN { printf "%.1f", (a - b) / 1024 }')
    echo "GOAL $server.flood_rss_growth_last5_mb $growth <=4 $(awk -v g="$growth" 'BEGIN { print (g <= 4 ? "met" : "missed") }')"
  fi
}

echo "load: $(uptime); $connections connections for ${seconds} s, then ${after} s alone"
row servidor flood "RSS (MB)" threads descriptors "answers/s" "load"
start table
measure table_server
measure replay
stop_service
start gateway
measure gateway
stop_service
start center
measure center
