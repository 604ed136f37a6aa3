# Sourced by the benchmarks that run a table as the desktop service starts
# it, on loopback with the test camera: free ports, arithmetic, finding a
# process by its command line, and the table's configuration in $work.
# The sourcing script sets `work` (a folder of its own) and `program`.

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
calc() { python3 -c "print($1)"; }
# The pid of the process whose command line holds all the given words;
# never this search itself, whose own arguments hold them too (once pids
# wrap around, it may come first).
find_process() {
  python3 - "$@" <<'PY'
import os, sys
words = sys.argv[1:]
for pid in filter(str.isdigit, os.listdir("/proc")):
    if int(pid) == os.getpid():
        continue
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

desktop_token=bench-token-con-mas-de-24-caracteres
# Writes $work/config.json for a table on free ports ($port, $replay,
# $gateway), recording the test camera into $work/data.
write_desktop_config() {
  port=$(free_port) replay=$(free_port) gateway=$(free_port)
  cat >"$work/config.json" <<JSON
{"apiToken":"$desktop_token","host":"127.0.0.1","port":$port,
 "replayHost":"127.0.0.1","replayPort":$replay,"gatewayHost":"127.0.0.1","gatewayPort":$gateway,
 "tableId":"mesa-01","source":"testsrc","minimumFreeMB":1,"dataDir":"data","desktopMode":true,
 "desktopManagedNetwork":false,"discoveryEnabled":false,"replayEnabled":false}
JSON
}
# Stops whatever the desktop service started there, and removes $work.
stop_desktop_table() {
  "$program" --service stop --config "$work/config.json" >/dev/null 2>&1 || true
  rm -rf "$work"
}
# Starts the table with the desktop service and a recording of the test
# camera named $1; sets $server (the table server) and $recorder (the
# recording's ffmpeg, this table's: others may run on the machine).
start_desktop_recording() {
  "$program" --service desktop --config "$work/config.json" >/dev/null 2>&1 || true
  until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/mesa"; do sleep 0.1; done
  server=$(find_process "--service" "recorder" "$work/config.json")
  [ -n "$server" ] || { echo "no table server found" >&2; exit 1; }
  curl -s --fail -o /dev/null -X POST "http://127.0.0.1:$port/api/v1/tables/mesa-01/sessions" \
    -H "Authorization: Bearer $desktop_token" -H "X-Rur-Panel: 1" -H "Content-Type: application/json" \
    -H "Idempotency-Key: $1" \
    -d '{"externalInstallationId":"bench","branchId":"local","pointId":"mesa-01","accountId":"bench","occupancyId":"'"$1"'"}'
  for _ in $(seq 100); do
    recorder=$(find_process "ffmpeg" "segments.csv" "127.0.0.1:$port/capture/")
    [ -n "$recorder" ] && break
    sleep 0.2
  done
  [ -n "${recorder:-}" ] || { echo "the recording did not start" >&2; exit 1; }
}
