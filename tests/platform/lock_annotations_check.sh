#!/usr/bin/env bash
# Compiles lock_annotations_cases.cpp once per case with clang's
# thread-safety analysis as scripts/thread-safety.sh runs it: the sound case
# must pass (and build and run under the ordinary compiler), every faulty one
# must be refused. Usage: lock_annotations_check.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1
work=$2
cases=$source_dir/tests/platform/lock_annotations_cases.cpp
mkdir -p "$work"
clang=(clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety
       -I "$source_dir/src" "$cases")
failed=0

if ! "${clang[@]}" -DCASE=0 2>"$work/sound.log"; then
  echo "sound use refused:"; cat "$work/sound.log"; failed=1
fi
if ! c++ -std=c++20 -Wall -Werror -I "$source_dir/src" -DCASE=0 "$cases" -o "$work/sound" -pthread \
    || ! "$work/sound"; then
  echo "sound use fails under the ordinary compiler"; failed=1
fi
names=("" "unguarded read" "helper without the lock" "lock taken twice" "lock kept on return"
       "condition predicate without REQUIRES" "read after letting the lock go"
       "write under a shared lock" "guard adopting a lock not taken")
for case in 1 2 3 4 5 6 7 8; do
  if "${clang[@]}" -DCASE=$case 2>"$work/case-$case.log"; then
    echo "not refused: ${names[$case]}"; failed=1
  elif ! grep -q "thread-safety" "$work/case-$case.log"; then
    echo "refused for another reason: ${names[$case]}"; cat "$work/case-$case.log"; failed=1
  fi
done
exit $failed
