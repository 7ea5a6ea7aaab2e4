#!/usr/bin/env bash
# The shared runs of test executables (zpkg_add_gtest, test_support/zpkg-gtest-run) on a small build of tiny cases
# (gtest_run/CMakeLists.txt), run through CTest as the test command runs them: each case reports what it did in the
# shared process as gtest's report has it (not as a line the case printed for itself says), a case that failed
# there runs again alone, a shared process that crashed, hung or had a sanitizer report at its exit leaves every
# case to run alone, and a case selected on its own runs alone.
#
#   gtest_run_test.sh CMAKE CTEST GENERATOR CXX_COMPILER WORK_DIR
set -uo pipefail
cmake=$1 ctest=$2 generator=$3 cxx=$4 work=$5
fixture=$(cd "$(dirname "$0")/gtest_run" && pwd)
rm -rf "$work"
mkdir -p "$work"
b=$work/build

"$cmake" -S "$fixture" -B "$b" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" > "$work/configure.log" 2>&1 \
  && "$cmake" --build "$b" > "$work/build.log" 2>&1 \
  || { echo "FAIL: the fixture did not build"; cat "$work/configure.log" "$work/build.log"; exit 1; }

failures=0
fail() { echo "FAIL $scenario: $*"; failures=$((failures + 1)); }

# run SCENARIO [VAR=VALUE...] -- [CTEST ARG...]: one CTest run of the fixture, verbose, into $log.
run() {
  scenario=$1
  shift
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  log=$work/$scenario.log
  env "${vars[@]}" "$ctest" --test-dir "$b" -j4 -V "$@" > "$log" 2>&1
}

# expect NAME OUTCOME [LINE...]: in the last run, the test NAME ended as OUTCOME (Passed, Failed, Skipped, Crashed)
# and its output holds each LINE.
expect() {
  local name=$1 want=$2 line number got
  shift 2
  line=$(grep -E "Test +#[0-9]+: ${name//./\\.} \.+" "$log")
  [ -n "$line" ] || { fail "$name did not run"; return; }
  number=$(sed -E 's/.*Test +#([0-9]+):.*/\1/' <<< "$line")
  got=$(sed -E 's/.*\.{2,} *(\*\*\*)?([A-Za-z]+).*/\2/' <<< "$line")
  case "$line" in *"***Exception"*) got=Crashed ;; esac
  [ "$got" = "$want" ] || fail "$name ended as $got, expected $want"
  for line in "$@"; do
    grep "^$number: " "$log" | grep -qF -- "$line" || fail "$name: no line [$line]"
  done
}

# ran NAME: how many tests ran in the last run.
ran() { grep -cE 'Test +#[0-9]+: ' "$log"; }

from_shared="From the shared run of"
failed_there="Failed in the shared run of"
again_alone="The case runs again alone, in a process of its own; this result counts:"
no_result="No result for the case from the shared run of"

# The listing: every case under its own name, one shared run for each executable that shares, labels kept.
scenario=listing
listed=$("$ctest" --test-dir "$b" -N | sed -nE 's/^ *Test +#[0-9]+: //p' | sort)
cases="CrashesWhenAsked Fails FailsAfterAnotherCase ForgesItsPassLineThenFails HangsAfterAnotherCaseWhenAsked Passes
ReportsAtTheExitWhenAsked Skips"
want=$(for suite in Shared Parts Alone; do
  for c in $cases; do echo "$suite.$c"; done
  echo "Row/${suite}Table.Holds/0"
  echo "Row/${suite}Table.Holds/1"
done
echo tiny_tests.SharedRun
echo tiny_parts_tests.SharedRun)
[ "$listed" = "$(sort <<< "$want")" ] || fail "listed: $(diff <(echo "$listed") <(sort <<< "$want"))"
listed=$("$ctest" --test-dir "$b" -N -L isolated | sed -nE 's/^ *Test +#[0-9]+: //p' | sort)
[ "$listed" = "$(grep -E '^(Shared\.|Row/SharedTable\.|tiny_tests\.)' <<< "$want" | sort)" ] \
  || fail "label isolated selects other tests than the cases of tiny_tests and its shared run: $listed"

# Every executable whole: results from the shared runs, failures there run again alone.
run whole --
for suite in Shared Parts; do
  expect "$suite.Passes" Passed "$from_shared" "[       OK ] $suite.Passes"
  expect "Row/${suite}Table.Holds/1" Passed "$from_shared"
  expect "$suite.Skips" Skipped "$from_shared"
  expect "$suite.Fails" Failed "$failed_there" "$again_alone" "fails wherever it runs"
  # Its outcome is gtest's, not the line it printed for itself.
  expect "$suite.ForgesItsPassLineThenFails" Failed "$failed_there" "$again_alone" "fails after its forged line"
  # Passes alone, as it did in a process of its own: the shared run turns nothing into a failure.
  expect "$suite.FailsAfterAnotherCase" Passed "$failed_there" "another case ran before, in this process" \
    "$again_alone" "[  PASSED  ] 1 test."
done
expect tiny_tests.SharedRun Passed "tiny_tests, part 1 of 1 in one process: 6 passed, 3 failed"
expect tiny_parts_tests.SharedRun Passed "tiny_parts_tests, part 1 of 2 in one process:" \
  "tiny_parts_tests, part 2 of 2 in one process:"
expect Alone.Passes Passed "[       OK ] Alone.Passes"
expect Alone.FailsAfterAnotherCase Passed
expect Alone.ForgesItsPassLineThenFails Failed
grep -q "Alone\..*$from_shared\|tiny_alone_tests.SharedRun" "$log" && fail "tiny_alone_tests shared a process"
[ "$(ran)" = 32 ] || fail "$(ran) tests ran, expected 32"

# A case selected on its own runs alone, whatever an earlier run left behind.
run one_case -- -R '^Shared\.FailsAfterAnotherCase$'
expect Shared.FailsAfterAnotherCase Passed "No shared run of tiny_tests in this CTest run: the case runs alone."
[ "$(ran)" = 1 ] || fail "$(ran) tests ran, expected the one selected"

# A shared process that crashed, hung or had a sanitizer's report at its exit: every case runs alone, and only
# the case at fault fails.
for fault in TINY_CRASH:CrashesWhenAsked:Crashed TINY_HANG:HangsAfterAnotherCaseWhenAsked:Passed \
  TINY_EXIT_REPORT:ReportsAtTheExitWhenAsked:Failed; do
  IFS=: read -r variable culprit outcome <<< "$fault"
  run "$variable" "$variable=1" -- -L isolated
  expect tiny_tests.SharedRun Passed "did not end whole"
  expect "Shared.$culprit" "$outcome" "$no_result"
  expect Shared.Passes Passed "$no_result" "[  PASSED  ] 1 test."
  expect Shared.FailsAfterAnotherCase Passed "$no_result"
  expect Shared.Fails Failed "$no_result"
  expect Shared.ForgesItsPassLineThenFails Failed "$no_result"
  grep -q "$from_shared" "$log" && fail "a case took its result from a shared run that did not end whole"
done
grep -q "LeakSanitizer" "$work/TINY_EXIT_REPORT.log" || { scenario=TINY_EXIT_REPORT; fail "the report is not shown"; }

if [ "$failures" -ne 0 ]; then
  echo "== logs in $work"
  exit 1
fi
rm -rf "$work"
echo "all cases passed"
