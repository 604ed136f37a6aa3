#!/usr/bin/env bash
# Load on the table server ("recorder" service) from concurrent loopback
# clients: requests per second and p99 latency of GET /api/v1/health and of
# the session list GET /api/v1/sessions, and the server's resident memory
# idle and under that load. Every request carries the administrator token,
# as the diagnostic sidecar's and the panel's do.
#
# Goals: with 100 sessions and 8 clients, the session list answers with a
# p99 under 10 ms and costs the server under 3 ms of processor time per
# request. Both are printed beside their goals, and as GOAL lines
# (bench/run-all.sh).
#
# Usage: bench/table_server_load.sh [build folder]   (default: build)
# Settings: BENCH_SECONDS per route (15), BENCH_CLIENTS (8), BENCH_SESSIONS
# listed when the session list is measured (100), BENCH_RECORDED of them
# recorded for real from the camera (2); the others are copies of those,
# folder and rows, so that a long list needs no hour of recording.
# run-all: BENCH_SECONDS=5
# Needs wrk, curl, sqlite3 and the built program; talks to 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
program=$build/KorvaneZivoraZ9Q
seconds=${BENCH_SECONDS:-15}
clients=${BENCH_CLIENTS:-8}
sessions=${BENCH_SESSIONS:-100}
recorded=${BENCH_RECORDED:-2}
((recorded <= sessions)) || recorded=$sessions

[ -x "$program" ] || { echo "No se encontró $program; compila primero" >&2; exit 1; }
command -v wrk >/dev/null || { echo "Falta wrk (scripts/install-deps.sh)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "Falta sqlite3 (scripts/install-deps.sh)" >&2; exit 1; }

. bench/service_work.sh

# A port below the ephemeral range, tried again when another program holds
# it: the configuration takes no 0.
for attempt in $(seq 5); do
  port=$((10000 + RANDOM % 20000))
  cat >"$work/config.json" <<JSON
{"apiToken": "$token", "host": "127.0.0.1", "port": $port, "tableId": "mesa-01",
 "source": "testsrc", "minimumFreeMB": 1, "dataDir": "$work/data"}
JSON
  "$program" --service recorder --config "$work/config.json" >"$work/out.log" 2>"$work/err.log" &
  pid=$!
  for _ in $(seq 100); do
    grep -q "Korvane Zivora Z9Q: " "$work/out.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && break
  grep -q "Address already in use" "$work/err.log" && ((attempt < 5)) || {
    cat "$work/err.log" >&2
    exit 1
  }
done
port=$(sed -n 's|^Korvane Zivora Z9Q: http://127.0.0.1:\([0-9]*\) .*|\1|p' "$work/out.log")
[ -n "$port" ] || { echo "El servidor no anunció su puerto" >&2; exit 1; }
base=http://127.0.0.1:$port
auth="Authorization: Bearer $token"

call() {  # method path [body]
  curl -sS --fail -X "$1" "$base$2" -H "$auth" -H "X-Rur-Panel: 1" \
    -H "Content-Type: application/json" ${4:+-H "Idempotency-Key: $4"} ${3:+--data "$3"}
}

# Sessions with real recorded parts, so that the list reads indexes on disk.
recorded_ids=()
for i in $(seq "$recorded"); do
  body="{\"externalInstallationId\": \"bench\", \"branchId\": \"b\", \"pointId\": \"p\","
  body+=" \"accountId\": \"a\", \"occupancyId\": \"ocupacion-$i\"}"
  sid=$(call POST /api/v1/tables/mesa-01/sessions "$body" "bench-$i" |
    sed -n 's/.*"id": "\([0-9a-f]*\)".*/\1/p')
  for _ in $(seq 150); do
    timeline=$(call GET "/api/v1/sessions/$sid/timeline")
    case $timeline in *'"file": "part-000001.mp4"'*) break ;; esac
    sleep 0.2
  done
  call POST "/api/v1/sessions/$sid/close" '{"reason": "bench"}' >/dev/null
  recorded_ids+=("$sid")
done

# The rest of the list: copies of the recorded sessions under new ids, each
# with its own folder, row and media root, created after the originals.
data=$work/data
{
  echo ".timeout 15000"
  echo "BEGIN;"
  for i in $(seq $((recorded + 1)) "$sessions"); do
    original=${recorded_ids[$(((i - 1) % recorded))]}
    copy=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
    cp -r "$data/$original" "$data/$copy"
    echo "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created,closed,error)"
    echo "  SELECT '$copy',table_id,'copia-$i',metadata,status,"
    echo "  strftime('%Y-%m-%dT%H:%M:%f+00:00','now','+$i seconds'),closed,error"
    echo "  FROM sessions WHERE id='$original';"
    echo "INSERT INTO media_roots(session_id,root)"
    echo "  SELECT '$copy',root FROM media_roots WHERE session_id='$original';"
  done
  echo "COMMIT;"
} >"$work/copies.sql"
sqlite3 "$data/zud.avorir" <"$work/copies.sql"
# The list answers the newest 100.
listed=$(call GET /api/v1/sessions | grep -o '"recordedSeconds"' | wc -l)
[ "$listed" -eq $((sessions < 100 ? sessions : 100)) ] ||
  { echo "La lista muestra $listed sesiones" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
# The server's processor time (user and system) in clock ticks: per request
# it tells the server's own cost even on a loaded machine, where latency
# mostly tells the load.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

sleep 4  # the camera process ends 3 s after its last reader
idle_rss=$(rss_kib)

# Runs wrk on one path while sampling the server's resident memory; prints
# "requests/s p99 peak-RSS-KiB CPU-ms-per-request".
measure() {
  local path=$1 peak=0 now cpu_before
  cpu_before=$(cpu_ticks)
  wrk -t$((clients < 2 ? 1 : 2)) -c"$clients" -d"${seconds}s" --latency -H "$auth" \
    "$base$path" >"$work/wrk.txt" &
  local load=$!
  while kill -0 "$load" 2>/dev/null; do
    now=$(rss_kib)
    ((now > peak)) && peak=$now
    sleep 0.2
  done
  wait "$load"
  local rate p99 errors cpu_ms served
  served=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  cpu_ms=$(awk -v ticks=$(($(cpu_ticks) - cpu_before)) -v hz="$(getconf CLK_TCK)" -v n="$served" \
    'BEGIN { printf "%.2f", (n > 0 ? ticks * 1000 / hz / n : 0) }')
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
  errors=$(grep -E "Non-2xx|Socket errors" "$work/wrk.txt" | tr '\n' ' ' || true)
  echo "$rate $p99 $peak $cpu_ms ${errors:-}"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
read -r health_rate health_p99 health_peak health_cpu health_errors < <(measure /api/v1/health)
read -r list_rate list_p99 list_peak list_cpu list_errors < <(measure /api/v1/sessions)

mib() { awk -v kib="$1" 'BEGIN { printf "%.1f", kib / 1024 }'; }

echo "Servidor de mesa, $clients clientes concurrentes en 127.0.0.1, ${seconds} s por ruta"
printf '%-28s %14s %10s %16s %14s\n' "ruta" "solicitudes/s" "p99" "RSS máx. (MiB)" "CPU ms/solic."
printf '%-28s %14s %10s %16s %14s\n' "GET /api/v1/health" "$health_rate" "$health_p99" \
  "$(mib "$health_peak")" "$health_cpu"
printf '%-28s %14s %10s %16s %14s\n' "GET /api/v1/sessions ($sessions)" "$list_rate" "$list_p99" \
  "$(mib "$list_peak")" "$list_cpu"
echo "RSS en reposo: $(mib "$idle_rss") MiB"
echo "Carga de la máquina ($(nproc) núcleos): $load_before antes, $(cut -d' ' -f1-3 /proc/loadavg) después"

# wrk writes its p99 as 950.00us, 12.34ms or 1.20s.
ms() {
  awk -v t="$1" 'BEGIN {
    f = t + 0
    if (t ~ /us$/) f /= 1000; else if (t ~ /ms$/) f *= 1; else if (t ~ /m$/) f *= 60000; else if (t ~ /s$/) f *= 1000
    printf "%.2f", f }'
}
goal() {  # name figure limit
  echo "GOAL $1 $2 <$3 $(awk -v f="$2" -v g="$3" 'BEGIN { print (f < g ? "met" : "missed") }')"
}
goal table_server.sessions_p99_ms "$(ms "$list_p99")" 10
goal table_server.sessions_cpu_ms_per_request "$list_cpu" 3
[ -z "$health_errors$list_errors" ] || echo "Errores: $health_errors $list_errors"
