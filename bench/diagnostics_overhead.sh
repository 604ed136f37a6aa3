#!/usr/bin/env bash
# What watching its own health costs a table: a table started by the desktop
# service records the test camera, with the evidence folder already at its
# bound (19 older runs of about 0.5 MB and 19 archived signals files). The
# health recorder's sampling thread ("zivora-diagnost"), the diagnostic
# sidecar process and the in-process observer thread ("hp-diagnostic-o")
# are measured as shares of one core beside the recorder ffmpeg's; the
# table server's resident memory at minute 1 against the end, and the
# sidecar's peak resident memory at minute 6 against the end: the sidecar
# keeps its last 150 samples, one a 2-second pass, so its memory grows by
# design for its first five minutes and is flat only once they are full.
# Targets: each of the three under 0.5 % of one core; the table server's
# RSS at the end within 2 MiB of minute 1; the sidecar's peak RSS flat
# after minute 6, to 64 KiB.
# Usage: bench/diagnostics_overhead.sh [build folder] [minutes, 10; at least 8]
#        (loopback, no display)
# run-all: 8
set -euo pipefail
build=${1:-build}
minutes=${2:-10}
# The minute from which the sidecar's history is full.
full=6
((minutes >= full + 2)) || { echo "At least $((full + 2)) minutes" >&2; exit 2; }
program=$(realpath "$build/KorvaneZivoraZ9Q")
work=$(mktemp -d)
unset DISPLAY
# shellcheck source=bench/shell/desktop_table.sh
source "$(dirname "$0")/shell/desktop_table.sh"

# Processor ticks (user and system) of a process or thread from its stat
# file, or nothing once it has ended: a sampled process may end at any
# moment, and its files go with it. The name in parentheses may hold
# spaces, so the fields are counted after it.
ticks() { { sed 's/.*) //' "$1" | awk '{print $12+$13}'; } 2>/dev/null || true; }
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null || true; }
peak_kib() { awk '/^VmHWM:/{print $2}' "/proc/$1/status" 2>/dev/null || true; }
# The task of a process whose thread name is $2.
thread_of() {
  for task in /proc/"$1"/task/*; do
    [ "$(cat "$task/comm")" = "$2" ] && { echo "$task"; return; }
  done
}

write_desktop_config
trap stop_desktop_table EXIT

# The evidence folder at its bound: the sidecar's run folders and the
# observer's archives that earlier starts left.
evidence="$work/data/support-pilot/evidence"
mkdir -p "$evidence"
for i in $(seq 19); do
  run=$(printf '%032x' "$i")
  mkdir -p "$evidence/$run"
  head -c 2000 /dev/urandom | base64 -w0 >"$evidence/$run/execution.protected"
  for b in $(seq 0 29); do
    head -c 12000 /dev/urandom | base64 -w0 >"$evidence/$run/$(printf 'batch-%08d.protected' "$b")"
  done
  head -c 1500 /dev/urandom | base64 -w0 >"$evidence/previous-signals-$run.protected"
done

start_desktop_recording bench-diagnostics

sleep 60
# What runs now is sampled: a process found at the start may have been
# replaced meanwhile.
recorder=$(find_process "ffmpeg" "segments.csv" "127.0.0.1:$port/capture/")
[ -n "$recorder" ] || { echo "no recorder runs after the first minute" >&2; exit 1; }
sampler=$(thread_of "$server" zivora-diagnost)
[ -n "$sampler" ] || { echo "no sampling thread in the table server" >&2; exit 1; }
observer=$(thread_of "$server" hp-diagnostic-o)
[ -n "$observer" ] || { echo "no observer thread in the table server" >&2; exit 1; }
sidecar=$(find_process "--service" "diagnostic-supervisor" "$work/config.json")
[ -n "$sidecar" ] || { echo "no diagnostic sidecar found" >&2; exit 1; }
declare -A stat_file=([sampler]="$sampler/stat" [observer]="$observer/stat"
                      [sidecar]="/proc/$sidecar/stat" [recorder]="/proc/$recorder/stat")
declare -A described=([sampler]="the sampling thread ($sampler)"
                      [observer]="the observer thread ($observer)"
                      [sidecar]="the diagnostic sidecar (pid $sidecar)"
                      [recorder]="the recorder ffmpeg (pid $recorder)")
declare -A before after
for name in sampler observer sidecar recorder; do before[$name]=$(ticks "${stat_file[$name]}"); done
rss_start=$(rss_kib "$server")
span=$(( (minutes - 1) * 60 ))
sleep $(( (full - 1) * 60 ))
sidecar_peak_start=$(peak_kib "$sidecar")
sleep $(( span - (full - 1) * 60 ))
for name in sampler observer sidecar recorder; do after[$name]=$(ticks "${stat_file[$name]}"); done
rss_end=$(rss_kib "$server")
sidecar_peak_end=$(peak_kib "$sidecar")
hz=$(getconf CLK_TCK)

ended=()
for name in sampler observer sidecar recorder; do
  [ -n "${before[$name]}" ] && [ -n "${after[$name]}" ] || ended+=("${described[$name]}")
done
((${#ended[@]} == 0)) || printf 'ended during the run, so not measured: %s\n' "${ended[@]}"
# Share of one core over the span, or "ended".
share_of() {
  if [ -n "${before[$1]}" ] && [ -n "${after[$1]}" ]; then
    calc "round((${after[$1]} - ${before[$1]}) * 100 / $hz / $span, 3)"
  else
    echo ended
  fi
}
shown() { local share; share=$(share_of "$1"); [ "$share" = ended ] && echo ended || echo "$share % of one core"; }
printf 'sampling thread: %s (target: under 0.5 %%)\n' "$(shown sampler)"
printf 'observer thread: %s (target: under 0.5 %%)\n' "$(shown observer)"
printf 'diagnostic sidecar: %s (target: under 0.5 %%)\n' "$(shown sidecar)"
printf 'sidecar peak RSS: %s KiB at minute %s, %s KiB at minute %s (target: flat)\n' \
  "${sidecar_peak_start:-ended}" "$full" "${sidecar_peak_end:-ended}" "$minutes"
printf 'recorder ffmpeg: %s\n' "$(shown recorder)"
printf 'table server RSS: %s KiB at minute 1, %s KiB at minute %s (target: within 2048 KiB)\n' \
  "$rss_start" "${rss_end:-ended}" "$minutes"

goal() {  # name figure goal verdict-expression; a figure not measured misses
  if [[ $2 =~ ^-?[0-9.]+$ ]]; then
    echo "GOAL $1 $2 $3 $(calc "'met' if $4 else 'missed'")"
  else
    echo "GOAL $1 $2 $3 missed"
  fi
}
for thread in sampler observer sidecar; do
  figure=$(share_of "$thread")
  goal "diagnostics.${thread}_cpu_percent" "$figure" "<0.5" "$figure < 0.5"
done
# Flat, to 64 KiB: the kernel's figure follows the heap as it gives pages
# back and takes them again, by tens of KiB either way; the history's 150
# samples took some 750 KiB, so one sample kept for good at each pass
# would add some 150 KiB a minute.
growth=ended
[ -n "$sidecar_peak_start" ] && [ -n "$sidecar_peak_end" ] &&
  growth=$((sidecar_peak_end - sidecar_peak_start))
goal diagnostics.sidecar_peak_rss_growth_kib "$growth" "<=64" "$growth <= 64"
growth=ended
[ -n "$rss_start" ] && [ -n "$rss_end" ] && growth=$((rss_end - rss_start))
goal diagnostics.server_rss_growth_kib "$growth" "<=2048" "abs($growth) <= 2048"
