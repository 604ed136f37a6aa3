#!/usr/bin/env bash
# Times the desktop command against the table server alone, and the stop
# service. Targets: desktop command to page answering at most 1 s more than
# the recorder alone; stop with nothing recording under 3 s; the host's own
# CPU below 0.5 % of a core while the table runs.
# Usage: bench/desktop_start_stop.sh [build folder]   (loopback, no display)
# run-all:
set -euo pipefail
build=${1:-build}
program=$(realpath "$build/KorvaneZivoraZ9Q")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset DISPLAY
# shellcheck source=bench/shell/desktop_table.sh
source "$(dirname "$0")/shell/desktop_table.sh"

now() { date +%s.%N; }
answers() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/mesa"; }

write_desktop_config

# The recorder alone, timed on its second start: the first one creates the
# data folder and its database, which the desktop command then finds ready.
for _ in first timed; do
  start=$(now)
  "$program" --service recorder --config "$work/config.json" >/dev/null 2>&1 &
  recorder=$!
  until answers "$port"; do sleep 0.02; done
  alone=$(calc "$(now) - $start")
  kill -TERM "$recorder"; wait "$recorder" || true
done

# The desktop command, host and children.
start=$(now)
"$program" --service desktop --config "$work/config.json" >/dev/null 2>&1 || true
until answers "$port"; do sleep 0.02; done
desktop=$(calc "$(now) - $start")

sleep 10
host=$(python3 -c 'import json,sys;print(json.load(open(sys.argv[1]))["pid"])' "$work/window-control.json")
ticks_before=$(awk '{print $14+$15}' "/proc/$host/stat")
sleep 10
ticks_after=$(awk '{print $14+$15}' "/proc/$host/stat")
cpu=$(calc "($ticks_after - $ticks_before) * 100 / $(getconf CLK_TCK) / 10")

start=$(now)
"$program" --service stop --config "$work/config.json"
stop=$(calc "$(now) - $start")

printf 'recorder alone to page: %.2f s\n' "$alone"
printf 'desktop command to page: %.2f s (target: at most %.2f s)\n' "$desktop" "$(calc "$alone + 1")"
printf 'stop, nothing recording: %.2f s (target: under 3 s)\n' "$stop"
printf 'host CPU: %s %% of a core (target: under 0.5 %%)\n' "$cpu"
goal() {  # name figure goal verdict-expression
  echo "GOAL $1 $2 $3 $(calc "'met' if $4 else 'missed'")"
}
goal desktop.command_over_alone_s "$(calc "round($desktop - $alone, 2)")" "<=1" "$desktop - $alone <= 1"
goal desktop.stop_idle_s "$(calc "round($stop, 2)")" "<3" "$stop < 3"
goal desktop.host_cpu_percent "$cpu" "<0.5" "$cpu < 0.5"
