# Sourced by the benchmarks that run a table as the desktop service starts
# it, on loopback with the test camera: free ports, arithmetic, finding a
# process by its command line, and the table's configuration in $work.
# The sourcing script sets `work` (a folder of its own) and `program`.

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
calc() { python3 -c "print($1)"; }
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
