#!/usr/bin/env bash
# Clients that read a long body slowly, through each road a venue's clients
# take to a table's video, with the real services of this build: the table
# server ("recorder") serving a recorded part (/media/<session>/<part>), the
# table's screen gateway ("gateway") relaying a share link's clip download
# from the table server (/s/<link>/<clip>.mp4), and the Center ("center")
# paired with the table, relaying a live segment from the table's
# /api/v1/obs-local/live/ route (/media/<table>/live/<segment>) and a
# replay clip from its /api/v1/obs-local/clip/ route, which the table in
# turn relays from its replay service (/media/<table>/<clip>.webm). Each
# file is a real one of its route, grown to SLOW_MB with bytes appended, so
# that no reader reaches its end. On every road one reader takes 30 KB/s and
# one 1 KB/s, all eight at once, each with a 4-KB receive buffer, for
# SLOW_SECONDS, then closes (bench/python/slow_reader.py).
#
# Goal: no reader is cut (its connection ended or reset before the
# announced length while it still read). Printed as GOAL lines
# (bench/run-all.sh), with each reader's bytes and the machine's load.
#
# Usage: bench/slow_readers.sh [build folder]   (default: build)
# Settings: SLOW_SECONDS each reader reads (180), SLOW_MB each body's size
# (100).
# run-all: SLOW_SECONDS=60
# Needs curl, python3 and the built program; talks to 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
program=$build/KorvaneZivoraZ9Q
seconds=${SLOW_SECONDS:-180}
megabytes=${SLOW_MB:-100}
[ -x "$program" ] || { echo "No se encontró $program; compila primero" >&2; exit 1; }
command -v python3 >/dev/null || { echo "Falta python3" >&2; exit 1; }

. bench/service_work.sh

# The gateway, the Center and the readers end before the table server
# (service_work.sh's $pid), whose clean-up removes the folder.
others=()
stop_all() {
  local other
  for other in "${others[@]}"; do
    kill -TERM "$other" 2>/dev/null && wait "$other" || true
  done
  cleanup
}
trap stop_all EXIT
export LOCALAPPDATA=$work/local XDG_CONFIG_HOME=$work/config

auth="Authorization: Bearer $token"
json_field() {  # python expression on the JSON read from stdin as `d`
  python3 -c "import json, sys; d = json.load(sys.stdin); print($1)"
}
table() {  # method path [body [idempotency key]]
  curl -sS --fail -X "$1" "http://127.0.0.1:$port$2" -H "$auth" -H "X-Rur-Panel: 1" \
    -H "Content-Type: application/json" ${4:+-H "Idempotency-Key: $4"} ${3:+--data "$3"}
}
until_true() {  # tries command... 0.2 s apart, at most `limit` seconds
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  echo "Sin respuesta: $*" >&2
  return 1
}
answers() { curl -s -o /dev/null -f "$@"; }

# The table server on ports below the ephemeral range, tried again when
# another program holds one: its configuration takes no 0. The gateway
# takes any free port and names it.
for attempt in $(seq 5); do
  port=$((10000 + RANDOM % 20000))
  replay_port=$((port + 1))
  center_port=$((port + 2))
  cat >"$work/config.json" <<JSON
{"apiToken": "$token", "host": "127.0.0.1", "port": $port, "replayPort": $replay_port,
 "gatewayHost": "127.0.0.1", "gatewayPort": 0, "tableId": "mesa-01", "source": "testsrc",
 "minimumFreeMB": 1, "dataDir": "$work/data"}
JSON
  "$program" --service recorder --config "$work/config.json" >"$work/table.out" 2>"$work/table.err" &
  pid=$!
  up=
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    if answers -H "$auth" "http://127.0.0.1:$port/api/v1/health" &&
      answers "http://127.0.0.1:$replay_port/health"; then
      up=1
      break
    fi
    sleep 0.1
  done
  [ -n "$up" ] && break
  kill -TERM "$pid" 2>/dev/null && wait "$pid" || true
  pid=
  ((attempt < 5)) || { cat "$work/table.err" >&2; exit 1; }
done

"$program" --service gateway --config "$work/config.json" >"$work/gateway.out" 2>"$work/gateway.err" &
others+=($!)
gateway_banner() { grep -q "^Pantalla de mesa: puerto " "$work/gateway.out"; }
until_true 30 gateway_banner || { cat "$work/gateway.err" >&2; exit 1; }
gateway_port=$(sed -n 's/^Pantalla de mesa: puerto \([0-9]*\)$/\1/p' "$work/gateway.out")

# A session recorded from the test camera until its first part is done,
# and a clip of that part shared by link.
opening='{"externalInstallationId": "bench", "branchId": "b", "pointId": "p",'
opening+=' "accountId": "a", "occupancyId": "lectores-lentos"}'
sid=$(table POST /api/v1/tables/mesa-01/sessions "$opening" lectores | json_field 'd["id"]')
first_part() {
  table GET "/api/v1/sessions/$sid/timeline" |
    json_field 'json.dumps(d["segments"][0])' >"$work/part.json" 2>/dev/null
}
until_true 60 first_part
part=$(json_field 'd["file"]' <"$work/part.json")
range=$(json_field 'json.dumps({"start": d["start"], "end": d["end"]})' <"$work/part.json")
cid=$(table POST "/api/v1/sessions/$sid/clips" "$range" lectores-clip | json_field 'd["id"]')
clip_ready() {
  table GET "/api/v1/sessions/$sid/clips" |
    json_field "any(c['id'] == '$cid' and c['status'] == 'ready' for c in d)" | grep -q True
}
until_true 120 clip_ready
link=$(table POST "/api/v1/clips/$cid/share" | json_field 'd["url"].rsplit("/", 1)[1]')
table POST "/api/v1/sessions/$sid/close" '{"reason": "bench"}' >/dev/null

# The Center, its control token from the address it opens in the browser,
# paired with the table by an install code.
cat >"$work/browser.sh" <<SH
#!/bin/sh
echo "\$1" >> '$work/urls.txt'
SH
chmod +x "$work/browser.sh"
BROWSER=$work/browser.sh "$program" --service center --data-dir "$work/center" \
  --port "$center_port" >"$work/center.out" 2>"$work/center.err" &
others+=($!)
opened() { [ -s "$work/urls.txt" ]; }
until_true 60 opened || { cat "$work/center.err" >&2; exit 1; }
control=$(head -n1 "$work/urls.txt" | sed 's/.*#//')
center() {  # method path [body]
  curl -sS --fail -X "$1" "http://127.0.0.1:$center_port$2" -H "Authorization: Bearer $control" \
    -H "X-Zivora-Center: 1" -H "Content-Type: application/json" ${3:+--data "$3"}
}
code=$(table POST /api/v1/desktop/obs-codes '{"hours": 1, "centerRecording": true}' |
  json_field 'd["code"]')
table_id=$(center POST /api/add "{\"address\": \"127.0.0.1:$port\", \"name\": \"Mesa 1\", \"code\": \"$code\"}" |
  json_field 'd["id"]')
recording() {
  center GET /api/manage | json_field \
    "any(s['id'] == '$table_id' and s['preparation'].get('recording', {}).get('active') for s in d['sources'])" |
    grep -q True
}
until_true 90 recording
# The table's live copy for the Center starts at the first ask.
live_folder() {
  curl -s -o /dev/null -H "Authorization: Bearer $control" \
    "http://127.0.0.1:$center_port/media/$table_id/live/live.m3u8" || true
  live_run=$(find "$work/data/center-live-cache" -mindepth 1 -maxdepth 1 -type d -print -quit \
    2>/dev/null)
  [ -n "$live_run" ]
}
until_true 60 live_folder

# The four files, each grown to the body's size; the replay service serves
# its copy of a clip for the Center.
grow() {  # file
  head -c $((megabytes * 1048576 - $(stat -c %s "$1"))) /dev/urandom >>"$1"
}
part_file=$(find "$work/data" -path "*/$sid/$part" -print -quit)
clip_file=$(find "$work/data" -name "$cid.mp4" -print -quit)
segment="part-9999999999.ts"
segment_file=$live_run/$segment
[ -n "$part_file" ] && [ -n "$clip_file" ] || { echo "Falta la parte o el clip" >&2; exit 1; }
replay_file=$work/data/replay-cache/$cid.webm
mkdir -p "$work/data/replay-cache"
cp "$part_file" "$segment_file"
cp "$clip_file" "$replay_file"
for file in "$part_file" "$clip_file" "$segment_file" "$replay_file"; do grow "$file"; done

rows=(
  "table_server.media $port /media/$sid/$part"
  "gateway.share $gateway_port /s/$link/$cid.mp4"
  "center.live $center_port /media/$table_id/live/$segment"
  "center.replay_clip $center_port /media/$table_id/$cid.webm"
)
rates=(30720 1024)
load_before=$(uptime)
started=$(date +%T)
readers=()
for row in "${rows[@]}"; do
  read -r name target path <<<"$row"
  headers=()
  case $name in
    table_server.*) headers=("$auth") ;;
    center.*) headers=("Authorization: Bearer $control") ;;
  esac
  for rate in "${rates[@]}"; do
    python3 bench/python/slow_reader.py "$target" "$path" "$rate" "$seconds" "${headers[@]}" \
      >"$work/$name.$rate.txt" 2>&1 &
    others+=($!)
    readers+=("$name $rate $!")
  done
done
for reader in "${readers[@]}"; do
  read -r _ _ reader_pid <<<"$reader"
  wait "$reader_pid" || true
done
load_after=$(uptime)

echo "Lectores lentos: cuerpos de $megabytes MiB, $seconds s por lector, todos a la vez desde las $started"
printf '%-20s %8s %8s %12s %12s %6s %8s %10s\n' ruta "B/s" estado "anunciado" "leídos" "corte" "a los s" "espera s"
for reader in "${readers[@]}"; do
  read -r name rate _ <<<"$reader"
  line=$(tail -n1 "$work/$name.$rate.txt")
  status=- length=- read=- cut=yes at=- wait=-
  case $line in
    status=*) for word in $line; do declare -- "$word"; done ;;
    *) echo "$name $rate: $line" >&2 ;;
  esac
  printf '%-20s %8s %8s %12s %12s %6s %8s %10s\n' "$name" "$rate" "$status" "$length" "$read" "$cut" "$at" "$wait"
  if [ "$status" = 200 ] && [ "$cut" = no ]; then
    figure=uncut verdict=met
  else
    figure="cut_at_${at}s_after_${read}B_status_$status" verdict=missed
    cuts=1
  fi
  echo "GOAL slow_readers.$name.${rate}Bps $figure uncut $verdict"
done
echo "Carga de la máquina ($(nproc) núcleos), antes: $load_before"
echo "Carga de la máquina, después: $load_after"
# A cut reader's services say why, before their folder goes.
if [ -n "${cuts:-}" ]; then
  for log in table.err gateway.err center.err; do
    echo "--- $log (últimas líneas)"
    tail -n 30 "$work/$log"
  done
fi
