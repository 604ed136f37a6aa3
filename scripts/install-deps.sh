#!/usr/bin/env bash
# Installs everything the build, the program, the tests and the benchmarks
# need on Debian 12, down to a minimal system with nothing else installed.
# Idempotent: packages already present are left as they are, and a run
# that finds everything in place needs no network.
# Usage: install-deps.sh [--no-browser-tests]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  # A linker several times faster than the default on the many test executables.
  mold
  libboost-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Sealed state snapshots are ZIP archives built and read in memory.
  libzip-dev
  # The schema check of the transmission contract is tested on its cases.
  json-schema-test-suite
  # Recording, capture, clips and replay run ffmpeg; the tests also ffprobe.
  ffmpeg sqlite3
  libpugixml-dev libmagick++-dev fonts-dejavu-core
  # Unicode white space, lengths and case folding of the scoreboard's names,
  # and the UTF-16 installer receipt, read as INI by inih.
  libicu-dev libinih-dev
  # QR codes of share links; the tests read them back as PNG with a decoder.
  libqrencode-dev zbar-tools librsvg2-bin
  # The media folder dialog, the error box and the installer's questions on
  # the table's desktop (the tests use a stand-in or run without a display).
  zenity
  # The table installer script reads the cleanup's UTF-16 files with iconv;
  # its tests strip the program's debugging sections for small packages and
  # cut a run off at a chosen rename with strace.
  libc-bin binutils strace
  # The kiosk window's registration and closing through the X display; its
  # test runs the kiosk on an X server of its own and hands the programs to
  # an ordinary account with setpriv and unshare (util-linux, below).
  libx11-dev xvfb
  # The wired camera network: read and changed with ip, through pkexec when
  # not root; its tests, the setup page's browser test too, build a veth
  # pair in a network namespace of their own (unshare).
  iproute2 pkexec util-linux
  # The browser tests drive Debian's Chromium (never a browser download);
  # npm fetches their driver over HTTPS.
  chromium ca-certificates
  # The benchmarks: HTTP load generator, its client, the replay latency
  # script, and unzip beside which the update package's unpacking is timed.
  wrk curl python3 unzip
  # The proxy the gateway is measured against (bench/gateway_bench.cpp runs
  # its own, on a port of its own); its service is never started, below.
  nginx-light
  # The fuzz targets (bench/fuzz/run.sh): clang with libFuzzer and its
  # sanitizers.
  clang libfuzzer-14-dev
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
# Debian's nginx starts a web server on port 80 once installed: a policy
# that refuses every service start holds it (and any other package's) back
# while installing, unless the machine has such a policy of its own.
policy=/usr/sbin/policy-rc.d
own_policy=false
if ((${#missing[@]})) && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by the installer for the time it installs: no service starts.\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=true
  trap '[ "$own_policy" = true ] && rm -f "$policy"' EXIT
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if $own_policy; then
  rm -f "$policy"
  own_policy=false
fi
# Nor does it start at the next boot; should it have started all the same
# (a service manager that ignores the policy), it is stopped. An nginx that
# was there before this script is left as it was.
if [[ " ${missing[*]} " == *" nginx-light "* ]]; then
  if [ -d /run/systemd/system ]; then
    systemctl disable --now nginx >/dev/null 2>&1 || true
  else
    command -v update-rc.d >/dev/null && update-rc.d nginx disable >/dev/null 2>&1 || true
    [ -x /etc/init.d/nginx ] && /etc/init.d/nginx stop >/dev/null 2>&1 || true
  fi
fi

# The browser tests run on Node.js with npm: the machine's own when present,
# Debian's otherwise. The run command runs none and leaves them out.
[[ ${1:-} == --no-browser-tests ]] && exit 0
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
# playwright-core is pinned by tests/browser's lock file. npm ci empties
# node_modules and fetches everything again, so it runs only when the lock
# file differs from the one last installed, whose checksum is kept inside
# node_modules: once in place, every later run works offline.
browser=$(dirname "$0")/../tests/browser
stamp=$browser/node_modules/.installed-lock.sha256
lock=$(sha256sum <"$browser/package-lock.json")
if [[ ! -f $stamp || $(<"$stamp") != "$lock" ]]; then
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock" >"$stamp"
fi
