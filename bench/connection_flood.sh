#!/usr/bin/env bash
# A flood of complete GET heads beyond the connection limit, on each server
# of the build: the table server ("recorder" service) and the replay
# service it starts, the table's screen gateway ("gateway" service) and the
# venue Center ("center" service). For each, answers per second with 500
# connections against the same run with 100 (each request on a connection
# of its own, "Connection: close"; refusals, answers other than 2xx or 3xx,
# left out), and ten fresh probes made during the 500-connection run from
# another address (127.0.0.2: wrk's own, 127.0.0.1, holds its share of the
# connections and no more); wrk's socket errors of that run and the
# machine's load after it are printed beside them. The routes: the health of the table server, of the
# replay service and of the gateway (which it answers itself); the
# Center's state, which it answers a local client without any table.
# The services run one after another, so that none is loaded by another's
# work (the table server records its test camera).
#
# Goals: at 500 connections at least half the answers per second of the
# run at 100, and 10 of 10 probes answered as a probe from there is on a
# quiet server (200; the Center answers every client but 127.0.0.1 its 403).
# Printed as GOAL lines (bench/run-all.sh).
#
# Usage: bench/connection_flood.sh [build folder]   (default: build)
# Settings: BENCH_SECONDS per run (10).
# run-all: BENCH_SECONDS=5
# Needs wrk, curl and the built program; talks to 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
program=$build/KorvaneZivoraZ9Q
seconds=${BENCH_SECONDS:-10}
[ -x "$program" ] || { echo "No se encontró $program; compila primero" >&2; exit 1; }
command -v wrk >/dev/null || { echo "Falta wrk (scripts/install-deps.sh)" >&2; exit 1; }

. bench/service_work.sh

. bench/four_servers.sh

# Answers per second of `connections` at once on `url`, those other than
# 2xx and 3xx left out, and wrk's socket errors (connect/read/write/timeout);
# with "probe", how many of ten probes made meanwhile got the answer a
# probe gets on the quiet server.
probe() {  # url
  curl -s -o /dev/null -m 10 -w '%{http_code}' --interface 127.0.0.2 -H "$auth" "$1" || true
}
flood() {  # connections url probe
  local quiet
  [ -z "${3:-}" ] || quiet=$(probe "$2")
  wrk -t2 -c"$1" -d"${seconds}s" -H 'Connection: close' -H "$auth" "$2" >"$work/wrk.txt" 2>&1 &
  local load=$! answered=0
  if [ -n "${3:-}" ]; then
    sleep 1
    for _ in $(seq 10); do
      [ "$quiet" != 000 ] && [ "$(probe "$2")" = "$quiet" ] && answered=$((answered + 1))
      sleep 0.2
    done
  fi
  wait "$load"
  awk -v probes="$answered" '
    / requests in / { requests = $1 }
    /^ *Socket errors:/ { gsub(",", ""); errors = $4 "/" $6 "/" $8 "/" $10 }
    /^ *Non-2xx or 3xx responses:/ { refused = $NF }
    /^Requests\/sec:/ { rate = $2 }
    END { printf "%.2f %s %s\n", (requests > 0 ? rate * (requests - refused) / requests : 0),
          probes, (errors == "" ? "0/0/0/0" : errors) }' "$work/wrk.txt"
}

row() { printf '%-14s %12s %12s %6s %7s %14s  %s\n' "$@"; }

# The row and the GOAL lines of one server.
measure() {  # name url
  local at100 at500 probes errors ratio
  read -r at100 _ _ < <(flood 100 "$2")
  read -r at500 probes errors < <(flood 500 "$2" probe)
  ratio=$(awk -v a="$at500" -v b="$at100" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  row "$1" "$at100" "$at500" "$ratio" "$probes/10" "$errors" "$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "GOAL $1.flood_c500_over_c100 $ratio >=0.5 $(awk -v r="$ratio" 'BEGIN { print (r >= 0.5 ? "met" : "missed") }')"
  echo "GOAL $1.flood_fresh_probes $probes/10 10/10 $([ "$probes" = 10 ] && echo met || echo missed)"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
row servidor "resp./s c100" "resp./s c500" razón sondas "errores c500" "carga tras c500"
start table
measure table_server "http://127.0.0.1:$port/api/v1/health"
measure replay "http://127.0.0.1:$((port + 1))/health"
stop_service
start gateway
measure gateway "http://127.0.0.1:$((port + 2))/health"
stop_service
start center
measure center "http://127.0.0.1:$port/api/state"
echo "Carga de la máquina ($(nproc) núcleos): $load_before antes, $(cut -d' ' -f1-3 /proc/loadavg) después"
