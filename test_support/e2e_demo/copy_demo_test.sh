#!/usr/bin/env bash
# copy_demo.sh gives each end-to-end test the demo make_demo.sh makes, from one made once: a test's copy is its own,
# the demo is made again once a file it is made from is replaced, a make that fails is not taken for a made demo, and
# tests that start side by side while it is made each get it whole.
#   copy_demo_test.sh SOURCE_DIR BIN_DIR WORK_DIR
set -uo pipefail
src=$1
real_bin=$2
w=$3
. "$src/test_support/e2e_demo/demo_targets.sh"
copy=$src/test_support/e2e_demo/copy_demo.sh

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$w"
mkdir -p "$w/bin/nvme_sim" "$w/t"
# A bin folder of the test's own, whose files it can replace.
for target in $(demo_targets); do
  file=$(demo_built_file "$real_bin" "$target")
  cp "$file" "$(demo_built_file "$w/bin" "$target")" || { echo "FAIL: no $file in the build"; exit 1; }
done
made=$w/t/e2e_demo_made
identity() { stat -c '%i %.9Y' "$made/PKG.BIN"; }

"$copy" "$w/bin" "$w/t/a" > "$w/a.log" 2>&1 || fail "first copy: $(cat "$w/a.log")"
cmp -s "$w/t/a/PKG.BIN" "$made/PKG.BIN" || fail "first copy: its package is not the one made"
[ -f "$w/t/a/scenario/received/nvme0/slot1.bin" ] || fail "first copy: the simulated drives' images are missing"
first=$(identity)

# A test changes its copy; the next test's copy is as made, and nothing is made again.
echo garbage >> "$w/t/a/PKG.BIN"
rm -rf "$w/t/a/scenario"
"$copy" "$w/bin" "$w/t/b" > /dev/null 2>&1 || fail "second copy failed"
cmp -s "$w/t/b/PKG.BIN" "$made/PKG.BIN" || fail "second copy: a change to another test's copy came through"
[ -d "$w/t/b/scenario" ] || fail "second copy: a folder another test removed is missing"
[ "$(identity)" = "$first" ] || fail "second copy: the demo was made again though nothing it is made from changed"

# A replaced module is packed anew.
cp /bin/true "$w/bin/Drivesmith"
"$copy" "$w/bin" "$w/t/c" > /dev/null 2>&1 || fail "copy after the module was replaced failed"
cmp -s "$w/t/c/payload/l64/Drivesmith" "$w/t/b/payload/l64/Drivesmith" &&
  fail "copy after the module was replaced: the old module is still packed"
strip --strip-debug -o "$w/true.stripped" /bin/true
cmp -s "$w/t/c/payload/l64/Drivesmith" "$w/true.stripped" ||
  fail "copy after the module was replaced: the packed module is not the new one"

# A make that fails part way (here objcopy, after the payload was stripped and before anything was packed) fails the
# test that asked for it, and the next test, with the same files, makes it again rather than taking the half-made
# one.
cp /bin/false "$w/bin/Drivesmith"
mkdir -p "$w/failing"
printf '#!/bin/sh\necho "objcopy refused" >&2\nexit 1\n' > "$w/failing/objcopy"
chmod 755 "$w/failing/objcopy"
if PATH="$w/failing:$PATH" "$copy" "$w/bin" "$w/t/d" > "$w/d.log" 2>&1; then
  fail "a make whose objcopy failed was reported as made"
fi
grep -q "objcopy refused" "$w/d.log" || fail "the failed make's own error was not shown: $(cat "$w/d.log")"
[ ! -e "$w/t/d" ] || fail "a failed make left a copy"
"$copy" "$w/bin" "$w/t/e" > "$w/e.log" 2>&1 || fail "copy after a failed make: $(cat "$w/e.log")"
[ -f "$w/t/e/PKG.BIN" ] || fail "copy after a failed make: the half-made demo was taken (no package)"
# The files the demo is made from are then replaced while tests wait for it.
cp "$w/bin/parcelon-pack" "$w/pack.new"
mv "$w/pack.new" "$w/bin/parcelon-pack"

# Tests started side by side while it has to be made again each get a whole copy of the demo made once.
jobs=()
for n in 1 2 3 4; do
  "$copy" "$w/bin" "$w/t/side$n" > "$w/side$n.log" 2>&1 &
  jobs+=($!)
done
for n in 1 2 3 4; do
  wait "${jobs[$((n - 1))]}" || fail "copy $n of four side by side failed: $(cat "$w/side$n.log")"
  cmp -s "$w/t/side$n/PKG.BIN" "$made/PKG.BIN" || fail "copy $n of four side by side: its package is not the one made"
  diff -r "$made" "$w/t/side$n" > /dev/null || fail "copy $n of four side by side differs from the demo made"
done
strip --strip-debug -o "$w/false.stripped" /bin/false
cmp -s "$w/t/side1/payload/l64/Drivesmith" "$w/false.stripped" ||
  fail "the copies side by side do not carry the module of the build"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
