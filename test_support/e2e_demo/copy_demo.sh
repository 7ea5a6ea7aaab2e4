#!/usr/bin/env bash
# The demo make_demo.sh makes from a build's bin folder, for an end-to-end test:
#
#   copy_demo.sh BIN_DIR OUT_DIR
#
# OUT_DIR is made afresh as make_demo.sh BIN_DIR OUT_DIR would make it, copied from one made beside it
# (OUT_DIR/../e2e_demo_made): the fifty-odd tests of a build each spent half a second to a second stripping,
# packing and making fixtures, always from the same files. That one is made again whenever any file it is made from
# (the build's files, this folder's, the fixtures' scripts) is no longer the file it was made from. Tests started
# side by side take turns: one makes it, the others wait and copy. Each test gets a copy of its own to change.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
out=$2
. "$here/demo_targets.sh"
mkdir -p "$(dirname "$out")"
made=$(cd "$(dirname "$out")" && pwd)/e2e_demo_made

inputs=()
for target in $(demo_targets); do inputs+=("$(demo_built_file "$bin" "$target")"); done
inputs+=("$here"/* "$here/../smbios_fixture/make_smbios_fixture.py" "$here/../bmc_node/serve-at-ipmi0.sh"
  "$here/../../scripts/lib/python3.sh")
# A file replaced (a new build, an edit) has another inode or time of change; a missing one is make_demo.sh's to
# report.
if ! key=$(stat -L -c '%n %d %i %s %.9Y %.9Z' -- "${inputs[@]}" 2> /dev/null); then
  exec "$here/make_demo.sh" "$bin" "$out"
fi

exec {lock}>> "$made.lock"
# A make takes a second or two; one that has not ended in five minutes is hung, and the test says so.
if ! flock -w 300 "$lock"; then
  echo "copy_demo.sh: another test's make of the demo held $made.lock for 5 minutes" >&2
  exit 1
fi
if ! [ -f "$made.from" ] || [ "$(< "$made.from")" != "$key" ]; then
  rm -f "$made.from"
  "$here/make_demo.sh" "$bin" "$made"
  # Written last: a make that failed or was cut leaves no record, and the next test makes it again.
  printf '%s\n' "$key" > "$made.from"
fi
rm -rf "$out"
cp -a -- "$made" "$out"
