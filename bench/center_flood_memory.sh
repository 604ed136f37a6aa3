#!/usr/bin/env bash
# The venue Center's resident memory across floods of connections: ten
# in a row of 500 connections each asking GET /health with "Connection:
# close" (wrk), each followed by a pause in which the flood's threads end;
# the memory, threads and descriptors are read after each pause.
#
# Goal: the memory levels off. Glibc keeps freed memory in the arenas of
# the threads that allocated (up to 16 MiB free at the top of each, see
# src/platform/allocator.cpp), and a flood starts many threads; the
# servers give that back once a burst is over, so only the first floods
# leave more behind: the growth over the last five floods stays under 4 MB
# (GOAL line, bench/run-all.sh).
#
# Usage: bench/center_flood_memory.sh [build folder]   (default: build)
# Settings: BENCH_FLOODS (10), BENCH_SECONDS per flood (10),
# BENCH_CONNECTIONS (500).
# run-all: BENCH_FLOODS=6 BENCH_SECONDS=5
# Needs wrk, curl and the built program; talks to 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
program=$build/KorvaneZivoraZ9Q
floods=${BENCH_FLOODS:-10}
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-500}
((floods >= 6)) || floods=6

[ -x "$program" ] || { echo "No se encontró $program; compila primero" >&2; exit 1; }
command -v wrk >/dev/null || { echo "Falta wrk (scripts/install-deps.sh)" >&2; exit 1; }

. bench/service_work.sh

# A free port and the two after it, which the Center also takes.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Room for the flood's 500 connections on both ends.
ulimit -n 4096 2>/dev/null || ulimit -n "$(ulimit -Hn)"
XDG_CONFIG_HOME=$work/config LOCALAPPDATA=$work/local \
  "$program" --service center --data-dir "$work/centro" --port "$port" --no-browser \
  >"$work/out.log" 2>&1 &
pid=$!
# Any answer will do: the flood asks a path that needs no work.
answers() { [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health")" != 000 ]; }
for _ in $(seq 300); do
  answers && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out.log" >&2; exit 1; }
  sleep 0.1
done
answers || { echo "the Center did not answer" >&2; exit 1; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
threads() { ls "/proc/$pid/task" | wc -l; }
descriptors() { ls "/proc/$pid/fd" | wc -l; }
settle() { sleep 3; }

settle
echo "load: $(uptime)"
printf '%-8s %10s %8s %12s %12s\n' flood "RSS (MB)" threads descriptors "answers/s"
rss=()
rss+=("$(rss_kb)")
printf '%-8s %10.1f %8s %12s %12s\n' before "$(echo "${rss[0]}/1024" | bc -l)" "$(threads)" \
  "$(descriptors)" -
for flood in $(seq "$floods"); do
  rate=$(wrk -t2 -c"$connections" -d"${seconds}s" -H 'Connection: close' \
           "http://127.0.0.1:$port/health" 2>/dev/null | awk '/^Requests\/sec:/ {print $2}')
  settle
  rss+=("$(rss_kb)")
  printf '%-8s %10.1f %8s %12s %12s\n' "$flood" "$(echo "${rss[$flood]}/1024" | bc -l)" \
    "$(threads)" "$(descriptors)" "${rate:--}"
done
kill -0 "$pid" 2>/dev/null || { echo "the Center ended during the floods" >&2; exit 1; }
growth=$(echo "(${rss[$floods]} - ${rss[$((floods - 5))]}) / 1024" | bc -l)
printf 'growth over the last five floods: %.1f MB\n' "$growth"
verdict=$(echo "$growth <= 4" | bc -l)
printf 'GOAL center.flood_rss_growth_last5_mb %.1f <=4 %s\n' "$growth" \
  "$([ "$verdict" = 1 ] && echo met || echo missed)"
