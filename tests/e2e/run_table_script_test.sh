#!/usr/bin/env bash
# The README's run command after its build, as a newcomer meets it: the real
# scripts/run-table.sh, copied into a clone of its own, with no state folder
# yet. Its two set-up steps (the dependencies and the build) are stood in by
# scripts that record how they were called and hand over the program this
# build made, since the test command has just installed and built through
# the same scripts/build.sh; everything after them is the script's own. It
# runs in network, process and mount namespaces of its own: the first run's
# fixed ports are then this test's alone, and whatever the stop leaves
# running shows in the namespace's process list.
# Usage: run_table_script_test.sh SOURCE_DIR PROGRAM WORK_DIR
# (ZIVORA_TIME_FACTOR lengthens the waits in a sanitized build.)
set -uo pipefail
export LC_ALL=C.UTF-8
source_dir=$1
program=$2
work=$3
factor=${ZIVORA_TIME_FACTOR:-1}
readonly skip=77

if [[ -z ${ZIVORA_RUN_TABLE_ISOLATED:-} ]]; then
  # Root makes the namespaces itself; any other account needs a user
  # namespace first, which some systems refuse.
  isolation=(unshare --net --pid --fork --mount-proc)
  ((EUID == 0)) || isolation=(unshare --user --map-root-user --net --pid --fork --mount-proc)
  if ! "${isolation[@]}" true 2>/dev/null; then
    echo "no private namespaces here (unshare refused)"
    exit $skip
  fi
  ZIVORA_RUN_TABLE_ISOLATED=1 exec "${isolation[@]}" "$0" "$@"
fi

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
ip link set lo up || { echo "no loopback in the private network"; exit $skip; }

rm -rf "$work"
clone=$work/clone
steps=$work/steps.log
mkdir -p "$clone/scripts"
cp "$source_dir/scripts/run-table.sh" "$clone/scripts/"
cat >"$clone/scripts/install-deps.sh" <<EOF
#!/bin/sh
echo "install-deps \$*" >>"$steps"
EOF
cat >"$clone/scripts/build.sh" <<EOF
#!/bin/sh
echo "build \$*" >>"$steps"
cd "\$(dirname "\$0")/.." && mkdir -p build && ln -sfn "$program" build/KorvaneZivoraZ9Q
EOF
chmod +x "$clone/scripts/"*.sh

# As from a terminal: the script leads a process group of its own, which
# Ctrl-C signals whole, and takes Ctrl-C as a foreground command does (a
# command started in the background ignores it, and then cannot trap it).
# It is started from another folder than its clone, so that it must find
# its clone itself.
mkdir -p "$work/elsewhere"
(cd "$work/elsewhere" && exec env --default-signal=INT,QUIT -u DISPLAY -u WAYLAND_DISPLAY \
  setsid "$clone/scripts/run-table.sh" >"$work/out.log" 2>"$work/err.log") &
script=$!
show_logs() {
  echo "--- run-table.sh output"; cat "$work/out.log"
  echo "--- its errors"; cat "$work/err.log"
  for log in "$clone"/state/data/desktop-*.log "$clone"/state/launcher-error.log; do
    [[ -f $log ]] && { echo "--- $log"; tail -n 20 "$log"; }
  done
}
# Waits up to $1 seconds (times the factor) for the command that follows.
until_true() {
  local deadline=$((SECONDS + $1 * factor))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

started() { grep -q "^La mesa sigue en marcha" "$work/out.log"; }
if ! until_true 120 started || ! kill -0 "$script" 2>/dev/null; then
  fail "the run command never reported the table started"
  show_logs
  kill -KILL -- -"$script" 2>/dev/null
  exit 1
fi

expected_steps="install-deps --no-browser-tests
build KorvaneZivoraZ9Q"
[[ $(cat "$steps") == "$expected_steps" ]] ||
  fail "set-up steps: expected the dependencies but the browser tests', then the program's build; got: $(cat "$steps")"
grep -qx "Zivora Z9Q iniciado; modo independiente" "$work/out.log" ||
  fail "the desktop command did not say it started"
address=$(grep -oE '^http://[^ ]+/mesa$' "$work/out.log" | head -n 1)
[[ -n $address ]] || fail "no page address printed"

[[ $(stat -c %a "$clone/state") == 700 ]] || fail "the state folder is not private to the account"
token=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["apiToken"])' \
  "$clone/state/config.json" 2>/dev/null)
[[ ${#token} == 43 ]] || fail "the first run wrote no fresh 43-character token"

page=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$address")
[[ $page == 200 ]] || fail "the table page answered $page"

# The host records from the test camera: a session opened now gets its
# first parts, and the stop must close it in order.
api=${address%/mesa}/api/v1
session=$(curl -s --max-time 20 -H "Authorization: Bearer $token" -H "Idempotency-Key: primera" \
  -H 'Content-Type: application/json' \
  -d '{"externalInstallationId":"i","branchId":"b","pointId":"p","accountId":"a","occupancyId":"o"}' \
  "$api/tables/mesa-01/sessions" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])' \
  2>/dev/null)
recording() {
  curl -s --max-time 10 -H "Authorization: Bearer $token" "$api/sessions/$session/timeline" |
    python3 -c 'import json, sys; t = json.load(sys.stdin)
sys.exit(0 if t["session"]["status"] == "recording" and t["segments"] else 1)' 2>/dev/null
}
if [[ -z $session ]] || ! until_true 60 recording; then
  fail "the test camera never reached a recording"
fi

kill -INT -- -"$script"
wait "$script"
status=$?
[[ $status == 0 ]] || fail "Ctrl-C ended the run command with status $status"
grep -q "^Deteniendo la mesa" "$work/out.log" || fail "Ctrl-C did not run the stop"
if [[ -n $session ]]; then
  end=$(sqlite3 "$clone/state/data/zud.avorir" \
    "SELECT status FROM sessions WHERE id='$session';
     SELECT detail FROM events WHERE session_id='$session' AND kind='session.closed';" | paste -sd' ')
  [[ $end == "closed server_shutdown" ]] || fail "the recording ended as '$end'"
fi

# Nothing the run command started outlives it. The stop returns once the
# host has ended everything; the host itself lets go a moment later.
leftovers() {
  local entry pid stat
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    read -r stat <"$entry/stat" 2>/dev/null || continue
    stat=${stat##*) }
    [[ ${stat%% *} == Z ]] && continue
    echo "$pid $(tr '\0' ' ' <"$entry/cmdline" 2>/dev/null)"
  done
}
nothing_left() { [[ -z $(leftovers) ]]; }
until_true 10 nothing_left || fail "left running after the stop: $(leftovers)"

if ((failures)); then
  show_logs
  exit 1
fi
echo "run-table.sh: first run, page 200 at $address, recording closed by Ctrl-C, nothing left"
