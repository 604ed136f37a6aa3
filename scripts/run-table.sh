#!/usr/bin/env bash
# Installs the dependencies, builds, writes a first configuration with the
# built-in test camera in ./state and runs the table server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
mkdir -p state
chmod 700 state
if [ ! -f state/config.json ]; then
  token=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')
  (umask 077 && cat > state/config.json <<JSON
{"apiToken": "$token", "tableId": "mesa-01", "source": "testsrc", "host": "127.0.0.1", "port": 8765}
JSON
)
  echo "Configuración creada en state/config.json"
fi
exec build/KorvaneZivoraZ9Q --service recorder --config state/config.json
