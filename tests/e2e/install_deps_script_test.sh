#!/usr/bin/env bash
# The dependency step of the README's two commands once everything is in
# place: the real scripts/install-deps.sh, copied into a clone of its own
# with the browser tests' lock file, run in a network namespace with no
# route. The system packages are the machine's own (the test command has
# just installed them); npm and apt-get are stand-ins that record each call,
# since they are what would need the network.
# Usage: install_deps_script_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1
work=$2
readonly skip=77

offline=(unshare --net)
((EUID == 0)) || offline=(unshare --user --map-root-user --net)
if ! "${offline[@]}" true 2>/dev/null; then
  echo "no network namespace here (unshare refused)"
  exit $skip
fi

rm -rf "$work"
clone=$work/clone
calls=$work/calls.log
mkdir -p "$clone/scripts" "$clone/tests/browser" "$work/bin"
cp "$source_dir/scripts/install-deps.sh" "$clone/scripts/"
cp "$source_dir/tests/browser/package.json" "$source_dir/tests/browser/package-lock.json" \
  "$clone/tests/browser/"
# npm ci empties node_modules and fills it again, as the real one does.
cat >"$work/bin/npm" <<STANDIN
#!/bin/sh
echo "npm \$*" >>"$calls"
rm -rf node_modules && mkdir -p node_modules/playwright-core
STANDIN
cat >"$work/bin/apt-get" <<STANDIN
#!/bin/sh
echo "apt-get \$*" >>"$calls"
exit 100
STANDIN
# The machine's node when it has one; a stand-in otherwise, as the test
# command has installed one anyway.
command -v node >/dev/null || printf '#!/bin/sh\nexit 0\n' >"$work/bin/node"
chmod +x "$work/bin/"*
export PATH=$work/bin:$PATH

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# Runs the step ($1 "online" or "offline") with the arguments that follow
# and checks the stand-ins' calls against $expected.
row() {
  local where=$1 name=$2
  shift 2
  : >"$calls"
  local runner=()
  [[ $where == offline ]] && runner=("${offline[@]}")
  if ! "${runner[@]}" "$clone/scripts/install-deps.sh" "$@" >"$work/out.log" 2>&1; then
    fail "$name: the step failed: $(cat "$work/out.log")"
  fi
  [[ $(cat "$calls") == "$expected" ]] || fail "$name: expected calls '$expected', got '$(cat "$calls")'"
}

expected="npm ci --no-audit --no-fund --loglevel=error"
row online "the first run, online"
[[ -d $clone/tests/browser/node_modules/playwright-core ]] || fail "nothing was installed"
expected=""
row offline "the test command's step, offline, once in place"
row offline "the run command's step, offline" --no-browser-tests
rm -rf "$clone/tests/browser/node_modules"
row offline "the run command's step, offline, with no browser packages at all" --no-browser-tests
[[ ! -e $clone/tests/browser/node_modules ]] || fail "the run command installed the browser packages"
expected="npm ci --no-audit --no-fund --loglevel=error"
row online "the test command's step with the browser packages gone"
echo ' ' >>"$clone/tests/browser/package-lock.json"
row online "the test command's step after the lock file changed"
expected=""
row offline "the test command's step, offline, after that install"

if ((failures)); then exit 1; fi
echo "install-deps.sh: installs once, then runs offline; a changed lock file installs again"
