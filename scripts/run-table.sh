#!/usr/bin/env bash
# Installs the dependencies, builds the program and runs the table server on
# its built-in test camera. On the first run the server itself writes
# state/config.json from config.example.json with a fresh administrator
# token; later runs reuse that file. Ctrl-C stops it in order.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target KorvaneZivoraZ9Q --parallel "$(nproc)"
mkdir -p state
chmod 700 state
exec build/KorvaneZivoraZ9Q --service recorder --config state/config.json
