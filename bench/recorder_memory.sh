#!/usr/bin/env bash
# Whether the table server's memory levels off over a long recording: a
# table started by the desktop service records the test camera for the
# whole run while nothing else asks it anything. Once a minute the table
# server's resident memory (all of it and its anonymous part), threads and
# open descriptors, and the camera's and the recorder's ffmpeg resident
# memory, are printed as one row. The verdict compares the table server's
# resident memory at minute `settle` with the end: once its heap has
# settled (the allocator's arenas, the SQLite page caches, the health
# recorder's history) it should hold still however long the table records.
# Target: the table server's RSS at the end within 2 MiB of minute `settle`.
# Usage: bench/recorder_memory.sh [build folder] [minutes, 120] [settle, 20]
#        (loopback, no display; about 1 GB of recording an hour)
# Too long for run-all; run it alone, in the background.
set -euo pipefail
build=${1:-build}
minutes=${2:-120}
settle=${3:-20}
((minutes > settle)) || { echo "The run must be longer than the settling time" >&2; exit 2; }
program=$(realpath "$build/KorvaneZivoraZ9Q")
work=$(mktemp -d)
unset DISPLAY
# shellcheck source=bench/shell/desktop_table.sh
source "$(dirname "$0")/shell/desktop_table.sh"

status_kib() { awk -v key="$2:" '$1==key{print $2}' "/proc/$1/status"; }
descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }

write_desktop_config
trap stop_desktop_table EXIT

start_desktop_recording bench-memory
# The camera: the table server's own ffmpeg of the test pattern.
for _ in $(seq 100); do
  camera=$(for child in $(cat /proc/"$server"/task/*/children); do
    grep -qa testsrc2 "/proc/$child/cmdline" 2>/dev/null && echo "$child"
  done | head -n1)
  [ -n "$camera" ] && break
  sleep 0.2
done
[ -n "${camera:-}" ] || { echo "no camera process found" >&2; exit 1; }

echo "load at the start: $(uptime)"
printf '%6s %12s %12s %8s %6s %14s %14s\n' minute server_rss server_anon threads fds \
  camera_rss recorder_rss
started=$(date +%s)
for minute in $(seq 0 "$minutes"); do
  # Each row at its minute from the start, whatever the sampling took.
  wait_until=$((started + minute * 60))
  now=$(date +%s)
  ((wait_until > now)) && sleep $((wait_until - now))
  rss=$(status_kib "$server" VmRSS)
  printf '%6s %12s %12s %8s %6s %14s %14s\n' "$minute" "$rss" "$(status_kib "$server" RssAnon)" \
    "$(status_kib "$server" Threads)" "$(descriptors "$server")" \
    "$(status_kib "$camera" VmRSS 2>/dev/null || echo -)" \
    "$(status_kib "$recorder" VmRSS 2>/dev/null || echo -)"
  ((minute == 1)) && rss_first=$rss
  ((minute == settle)) && rss_settled=$rss
  rss_end=$rss
done
echo "load at the end: $(uptime)"

printf 'table server RSS: %s KiB at minute 1, %s KiB at minute %s, %s KiB at minute %s\n' \
  "$rss_first" "$rss_settled" "$settle" "$rss_end" "$minutes"
growth=$((rss_end - rss_settled))
echo "GOAL recorder.server_rss_growth_after_settling_kib $growth <=2048 $(calc "'met' if abs($growth) <= 2048 else 'missed'")"
