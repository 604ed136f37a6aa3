#!/usr/bin/env bash
# Installs the dependencies, builds the program and starts the table as a
# venue does: the desktop command brings the host supervisor up with the
# table's services under it (on the built-in test camera) and opens the
# table page full screen when a display is there, else prints its address.
# On the first run it writes state/config.json with a fresh administrator
# token; later runs reuse that file. Ctrl-C runs the stop service, which
# closes every recording in order and ends the host with everything it ran.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --no-browser-tests
# The test command's configuration, so that a test run afterwards builds on
# this one; only the program is built here.
scripts/build.sh KorvaneZivoraZ9Q
mkdir -p state
chmod 700 state
program=build/KorvaneZivoraZ9Q
config=state/config.json

stop_table() {
  trap - INT TERM
  echo "Deteniendo la mesa…"
  "$program" --service stop --config "$config"
  exit $?
}
trap stop_table INT TERM

"$program" --service desktop --config "$config"
echo "La mesa sigue en marcha; Ctrl-C la detiene."
while true; do sleep 1; done
