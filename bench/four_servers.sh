# Sourced by the benchmarks that press each server of the build in turn
# (after bench/service_work.sh): the table server ("recorder" service) and
# the replay service it starts, the table's screen gateway ("gateway"
# service) and the venue Center ("center" service), each started on ports
# below the ephemeral range and waited for until it answers. Needs curl.
# `start SERVICE` (table, gateway or center) leaves the service's pid in
# $pid and its first port in $port; `auth` is the header every request
# carries: the table's administrator token, then the Center's control token.
# `health_url SERVER` (table_server, replay, gateway or center) is the route
# each answers without work, `pid_of SERVER` the process that serves it.

auth="Authorization: Bearer $token"
answers() {  # urls...
  local url
  for url in "$@"; do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "$url")" = 200 ] || return 1
  done
}

# Runs a service's command (the arguments after the first) until its check
# `ready` passes; false when the service ended or was not ready within
# 15 s, and it is stopped then.
launch() {  # ready command...
  local ready=$1
  shift
  "$@" >"$work/out.log" 2>"$work/err.log" &
  pid=$!
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    "$ready" && return 0
    sleep 0.1
  done
  stop_service
  return 1
}

# The table server, the replay service it starts and the gateway read one
# configuration, whose ports follow `port`.
configure() {
  cat >"$work/config.json" <<JSON
{"apiToken": "$token", "host": "127.0.0.1", "port": $port, "replayPort": $((port + 1)),
 "gatewayHost": "127.0.0.1", "gatewayPort": $((port + 2)),
 "tableId": "mesa-01", "source": "testsrc", "minimumFreeMB": 1, "dataDir": "$work/data"}
JSON
}

table_ready() { answers "http://127.0.0.1:$port/api/v1/health" "http://127.0.0.1:$((port + 1))/health"; }
start_table() {
  configure
  launch table_ready "$program" --service recorder --config "$work/config.json"
}

gateway_ready() { answers "http://127.0.0.1:$((port + 2))/health"; }
start_gateway() {
  configure
  launch gateway_ready "$program" --service gateway --config "$work/config.json"
}

# The Center takes its port and the two after it. Its control token comes
# in the address it opens in the browser, here a script that keeps it.
center_ready() {
  [ -s "$work/center/address" ] || return 1
  auth="Authorization: Bearer $(sed 's/.*#//' "$work/center/address")"
  answers "http://127.0.0.1:$port/api/state"
}
start_center() {
  rm -rf "$work/center"
  mkdir -p "$work/center"
  # shellcheck disable=SC2016 # "$1" is the browser script's own argument
  printf '#!/bin/sh\necho "$1" >"%s"\n' "$work/center/address" >"$work/center/browser"
  chmod +x "$work/center/browser"
  launch center_ready env BROWSER="$work/center/browser" XDG_CONFIG_HOME="$work/center/config" \
    LOCALAPPDATA="$work/center/local" "$program" --service center \
    --data-dir "$work/center/data" --port "$port"
}

# Starts `service` (start_<service>) on ports below the ephemeral range,
# tried again when another program holds one: the configuration takes no 0.
start() {  # service
  for _ in $(seq 5); do
    port=$((10000 + RANDOM % 20000))
    "start_$1" && return
  done
  echo "$1 did not answer" >&2
  cat "$work/err.log" >&2
  exit 1
}

health_url() {  # server
  case $1 in
    table_server) echo "http://127.0.0.1:$port/api/v1/health" ;;
    replay) echo "http://127.0.0.1:$((port + 1))/health" ;;
    gateway) echo "http://127.0.0.1:$((port + 2))/health" ;;
    center) echo "http://127.0.0.1:$port/api/state" ;;
  esac
}

# The replay service is the table server's child; the others are $pid.
pid_of() {  # server
  if [ "$1" = replay ]; then
    local child
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      grep -qa -- replay "/proc/$child/cmdline" 2>/dev/null && { echo "$child"; return; }
    done
    return 1
  fi
  echo "$pid"
}
