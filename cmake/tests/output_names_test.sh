#!/usr/bin/env bash
# The configure-time refusal of targets that share a name or an output file, on a small build per case
# (output_names/CMakeLists.txt), each configured in the same folder so the compiler is probed once.
#
#   output_names_test.sh CMAKE GENERATOR WORK_DIR
set -uo pipefail
cmake=$1 generator=$2 work=$3
fixture=$(cd "$(dirname "$0")/output_names" && pwd)
rm -rf "$work"
mkdir -p "$work"
b=$work/build

failures=0
# expect CASE STATUS LINE...: configuring CASE exits with STATUS (0 or 1), and its output holds each LINE (leading
# blanks aside).
expect() {
  local name=$1 want=$2 line out status
  shift 2
  out=$("$cmake" -S "$fixture" -B "$b" -G "$generator" -DCASE="$name" 2>&1)
  status=$?
  [ "$status" -eq 0 ] || status=1
  local before=$failures
  [ "$status" = "$want" ] || { echo "FAIL $name: configure exit status $status, expected $want"; failures=$((failures + 1)); }
  for line in "$@"; do
    sed 's/^[[:space:]]*//' <<< "$out" | grep -qxF -- "$line" \
      || { echo "FAIL $name: no line [$line]"; failures=$((failures + 1)); }
  done
  if [ "$want" = 0 ] && grep -q "one name and one output file" <<< "$out"; then
    echo "FAIL $name: refused"; failures=$((failures + 1))
  fi
  [ "$failures" = "$before" ] || { echo "== what configuring $name printed:"; echo "$out"; }
}

expect variant_shadows_target 1 \
  "target tool_variant writes $b/bin/variant/tool, and tool is the name of another target" \
  "executables tool and tool_variant are both named tool"
expect runtime_output_name 1 "target helper writes $b/bin/helper/tool, and tool is the name of another target"
expect executables_share_a_name 1 "executables first and second are both named runner"
expect one_file_two_libraries 1 "targets real and copy both write $b/bin/libhol.so"
expect library_without_prefix_or_suffix 1 \
  "target plugin writes $b/plugins/tool, and tool is the name of another target"
expect stand_in_library 0 "-- Generating done"

rm -rf "$work"
[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
