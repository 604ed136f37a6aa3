#!/usr/bin/env bash
# What watching its own health costs a table: a table started by the desktop
# service records the test camera; the health recorder's sampling thread
# ("zivora-diagnost") is measured as a share of one core beside the recorder
# ffmpeg's, and the table server's resident memory at minute 1 against the
# end. Targets: the sampling thread under 0.5 % of one core; the table
# server's RSS at the end within 2 MiB of minute 1.
# Usage: bench/diagnostics_overhead.sh [build folder] [minutes, 10]   (loopback, no display)
set -euo pipefail
build=${1:-build}
minutes=${2:-10}
program=$(realpath "$build/KorvaneZivoraZ9Q")
work=$(mktemp -d)
unset DISPLAY
token=bench-token-con-mas-de-24-caracteres

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
calc() { python3 -c "print($1)"; }
ticks() { awk '{print $14+$15}' "$1"; }
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
# The pid of the process whose command line holds all the given words.
find_process() {
  python3 - "$@" <<'PY'
import os, sys
words = sys.argv[1:]
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    except OSError:
        continue
    argv = [a.decode(errors="replace") for a in argv]
    if all(any(w in a for a in argv) for w in words):
        print(pid)
        break
PY
}

port=$(free_port) replay=$(free_port) gateway=$(free_port)
cat >"$work/config.json" <<JSON
{"apiToken":"$token","host":"127.0.0.1","port":$port,
 "replayHost":"127.0.0.1","replayPort":$replay,"gatewayHost":"127.0.0.1","gatewayPort":$gateway,
 "tableId":"mesa-01","source":"testsrc","minimumFreeMB":1,"dataDir":"data","desktopMode":true,
 "desktopManagedNetwork":false,"discoveryEnabled":false,"replayEnabled":false}
JSON
cleanup() {
  "$program" --service stop --config "$work/config.json" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$program" --service desktop --config "$work/config.json" >/dev/null 2>&1 || true
until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/mesa"; do sleep 0.1; done
server=$(find_process "--service" "recorder" "$work/config.json")
[ -n "$server" ] || { echo "no table server found" >&2; exit 1; }

curl -s --fail -o /dev/null -X POST "http://127.0.0.1:$port/api/v1/tables/mesa-01/sessions" \
  -H "Authorization: Bearer $token" -H "X-Rur-Panel: 1" -H "Content-Type: application/json" \
  -H "Idempotency-Key: bench-diagnostics" \
  -d '{"externalInstallationId":"bench","branchId":"local","pointId":"mesa-01","accountId":"bench","occupancyId":"bench-diagnostics"}'
for _ in $(seq 100); do
  recorder=$(find_process "ffmpeg" "segments.csv")
  [ -n "$recorder" ] && break
  sleep 0.2
done
[ -n "${recorder:-}" ] || { echo "the recording did not start" >&2; exit 1; }
sampler=""
for task in /proc/"$server"/task/*; do
  [ "$(cat "$task/comm")" = "zivora-diagnost" ] && sampler=$task
done
[ -n "$sampler" ] || { echo "no sampling thread in the table server" >&2; exit 1; }

sleep 60
rss_start=$(rss_kib "$server")
sampler_before=$(ticks "$sampler/stat")
recorder_before=$(ticks "/proc/$recorder/stat")
span=$(( (minutes - 1) * 60 ))
sleep "$span"
sampler_after=$(ticks "$sampler/stat")
recorder_after=$(ticks "/proc/$recorder/stat")
rss_end=$(rss_kib "$server")
hz=$(getconf CLK_TCK)

printf 'sampling thread: %.3f %% of one core (target: under 0.5 %%)\n' \
  "$(calc "($sampler_after - $sampler_before) * 100 / $hz / $span")"
printf 'recorder ffmpeg: %.2f %% of one core\n' \
  "$(calc "($recorder_after - $recorder_before) * 100 / $hz / $span")"
printf 'table server RSS: %s KiB at minute 1, %s KiB at minute %s: %+.0f KiB (target: within 2048 KiB)\n' \
  "$rss_start" "$rss_end" "$minutes" "$(calc "$rss_end - $rss_start")"
