#!/usr/bin/env bash
# Every lock of src/ is one the thread-safety analysis sees, a lock of
# platform/mutex.h: a standard mutex, guard or condition variable anywhere
# else is refused, unless its own line says why after "// unchecked:".
# Usage: plain_locks_check.sh SOURCE_DIR
set -uo pipefail
src=$1/src
pattern='std::((shared_timed_|timed_|shared_|recursive_|recursive_timed_)?mutex|condition_variable(_any)?|lock_guard|unique_lock|scoped_lock|shared_lock)\b'
hits=$(grep -rnE --include='*.h' --include='*.cpp' "$pattern" "$src")
# The locks' own file holds them: a run that does not see it read nothing.
if ! grep -q "^$src/platform/mutex.h:" <<<"$hits"; then
  echo "no lock found in $src/platform/mutex.h: nothing was read"; exit 1
fi
unseen=$(grep -v "^$src/platform/mutex.h:" <<<"$hits" | grep -vE '// unchecked: [^ ]')
if [[ -n $unseen ]]; then
  echo "locks the analysis cannot see (use platform/mutex.h, or say why after \"// unchecked:\"):"
  echo "$unseen"
  exit 1
fi
