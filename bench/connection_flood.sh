#!/usr/bin/env bash
# A flood of complete GET heads beyond the connection limit, on the table
# server ("recorder" service) and the replay service it starts: answers per
# second with 500 connections against the same run with 100 (each request
# on a connection of its own, "Connection: close"), and ten fresh health
# probes made during the 500-connection run.
#
# Goals: at 500 connections at least half the answers per second of the
# run at 100, and 10 of 10 probes answered 200. Printed as GOAL lines
# (bench/run-all.sh).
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

auth="Authorization: Bearer $token"
# Ports below the ephemeral range, tried again when another program holds
# one: the configuration takes no 0.
for attempt in $(seq 5); do
  port=$((10000 + RANDOM % 20000))
  replay_port=$((port + 1))
  cat >"$work/config.json" <<JSON
{"apiToken": "$token", "host": "127.0.0.1", "port": $port, "replayPort": $replay_port,
 "tableId": "mesa-01", "source": "testsrc", "minimumFreeMB": 1, "dataDir": "$work/data"}
JSON
  "$program" --service recorder --config "$work/config.json" >"$work/out.log" 2>"$work/err.log" &
  pid=$!
  up=
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    if curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$port/api/v1/health" &&
      curl -s -o /dev/null "http://127.0.0.1:$replay_port/health"; then
      up=1
      break
    fi
    sleep 0.1
  done
  [ -n "$up" ] && break
  kill -TERM "$pid" 2>/dev/null && wait "$pid" || true
  pid=
  ((attempt < 5)) || { cat "$work/err.log" >&2; exit 1; }
done

# Answers per second of `connections` at once on `url`; with "probe", the
# count of 200s among ten probes made meanwhile too.
flood() {  # connections url probe-header
  wrk -t2 -c"$1" -d"${seconds}s" -H 'Connection: close' -H "$auth" "$2" >"$work/wrk.txt" 2>&1 &
  local load=$! answered=0
  if [ -n "${3:-}" ]; then
    sleep 1
    for _ in $(seq 10); do
      code=$(curl -s -o /dev/null -m 10 -w '%{http_code}' -H "$auth" "$2" || true)
      [ "$code" = 200 ] && answered=$((answered + 1))
      sleep 0.2
    done
  fi
  wait "$load"
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt") $answered"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
printf '%-22s %12s %12s %8s %8s\n' servidor "resp./s c100" "resp./s c500" razón sondas
for side in table_server:"http://127.0.0.1:$port/api/v1/health" \
  replay:"http://127.0.0.1:$replay_port/health"; do
  name=${side%%:*} url=${side#*:}
  read -r at100 _ < <(flood 100 "$url")
  read -r at500 probes < <(flood 500 "$url" probe)
  ratio=$(awk -v a="$at500" -v b="$at100" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-22s %12s %12s %8s %8s\n' "$name" "$at100" "$at500" "$ratio" "$probes/10"
  echo "GOAL $name.flood_c500_over_c100 $ratio >=0.5 $(awk -v r="$ratio" 'BEGIN { print (r >= 0.5 ? "met" : "missed") }')"
  echo "GOAL $name.flood_fresh_probes $probes/10 10/10 $([ "$probes" = 10 ] && echo met || echo missed)"
done
echo "Carga de la máquina ($(nproc) núcleos): $load_before antes, $(cut -d' ' -f1-3 /proc/loadavg) después"
