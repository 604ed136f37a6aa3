#!/bin/sh
# Links with the fastest linker the machine has when the target links: mold,
# else lld, else the compiler's own. Looked for here, at each link, rather
# than when the build was configured: a linker installed since is used, and
# one removed since does not break the build.
# Usage (the linker launcher): fastest_linker.sh COMPILER ARGUMENT...
if command -v ld.mold >/dev/null 2>&1; then
  # Otherwise mold leaves its work to a child that nobody waits for, and the
  # build's CPU time (bench/build_cost.sh) misses the links.
  exec "$@" -fuse-ld=mold -Wl,--no-fork
elif command -v ld.lld >/dev/null 2>&1; then
  exec "$@" -fuse-ld=lld
fi
exec "$@"
