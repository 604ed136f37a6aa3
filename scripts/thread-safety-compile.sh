#!/usr/bin/env bash
# The compiler launcher of scripts/thread-safety.sh. The thread-safety
# analysis runs in clang's front end, so each unit is only checked
# (-fsyntax-only, which still writes the dependency file) and its object
# left empty, for ninja to see it done; nothing links it. The shared
# precompiled header is made whole, since every unit reads it.
set -euo pipefail
object=
previous=
for argument in "$@"; do
  [[ $argument == -emit-pch ]] && exec "$@"
  [[ $previous == -o ]] && object=$argument
  previous=$argument
done
"$@" -fsyntax-only
: >"$object"
