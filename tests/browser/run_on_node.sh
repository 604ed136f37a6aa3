#!/bin/sh
# Runs a browser test on the Node.js the machine has when the test runs. The
# build may have been configured before Node.js came: the run command
# configures without it, and the test command installs it afterwards.
# Usage: run_on_node.sh TEST.mjs [ARGUMENT...]
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed; run scripts/install-deps.sh" >&2
  exit 1
fi
exec node "$@"
