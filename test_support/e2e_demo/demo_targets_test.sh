#!/usr/bin/env bash
# Each target scripts/demo.sh builds is, to the build tool, the file make_demo.sh packs or runs: a target name
# that another target's file shadows would build that one and leave the demo's file unmade.
#
#   demo_targets_test.sh BUILD_DIR GENERATOR MAKE_PROGRAM
set -uo pipefail
build=$1 generator=$2 ninja=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/demo_targets.sh"
if [ "$generator" != Ninja ]; then echo "skipped: the check reads Ninja's build graph, not $generator's"; exit 77; fi

failures=0
while read -r target file; do
  # "ninja -t query NAME" prints "NAME:", "  input: phony" and the files the name stands for, one per line.
  answer=$("$ninja" -C "$build" -t query "$target" 2>&1)
  made=$(awk '/^  input: / { on = 1; next } /^  outputs:/ { on = 0 } on { sub(/^ +/, ""); print }' <<< "$answer")
  if [ "$made" != "bin/$file" ]; then
    echo "FAIL: target $target builds [$(tr '\n' ' ' <<< "$made")], not the demo's bin/$file"
    failures=$((failures + 1))
  fi
done < <(demo_targets_table)
[ "$failures" -eq 0 ] || exit 1
echo "all targets build the demo's files"
