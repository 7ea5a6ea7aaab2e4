#!/usr/bin/env bash
# Installs what is missing, builds the whole project with AddressSanitizer/UBSan and runs every test there, builds
# the deliverables plainly (as they ship) with the tests that run them from outside and the end-to-end tests and
# runs those, then builds the tests of the threaded parts with ThreadSanitizer and runs them.
# Needs root or sudo: the black-box tests run the package in private namespaces. Run as another user, it builds
# as that user and only installing packages and running the tests go through sudo (scripts/lib/privilege.sh);
# each build folder is given back to the user after its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/privilege.sh
require_root_or_sudo test.sh "it installs packages and runs black-box tests in private namespaces"

# The demo's lock, taken before anything is installed or built. CI runs this script alone on a fresh checkout, where
# nothing holds it.
. scripts/lib/build_lock.sh
take_build_lock test.sh "a demo or another test run"

# The rest of the script, run below with descriptor 9 closed.
all_stages() {

# One line per stage with its duration, so that a slow stage shows in the log.
run_start=$SECONDS
stage() {  # NAME COMMAND [ARG...]
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  local took=$((SECONDS - start))
  printf '== stage %-44s %3dm%02ds%s\n' "$name" $((took / 60)) $((took % 60)) \
    "$([ "$status" -eq 0 ] || echo " FAILED (status $status)")"
  return "$status"
}

stage "dependencies" ./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
# Tests that spend their time waiting (child programs, namespaces, time-outs) rather than computing share the cores
# with more jobs than there are cores. The end-to-end tests (label e2e) run in the same CTest run as the others of
# their build: they fill the cores while its last long tests end.
test_jobs=$((jobs * 2))
tsan_options="halt_on_error=1 ${TSAN_OPTIONS:-}"
build() {  # DIR TARGET CMAKE_OPTION...
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DZPKG_WERROR=ON "$@" > /dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
}
# The tests run as root (private namespaces); each build folder is given back to the invoking user afterwards.
# sudo clears the environment, so the sanitizer options go in by name.
run_tests() { as_root_then_reclaim "$1" env TSAN_OPTIONS="$tsan_options" ctest --test-dir "$1" --output-on-failure "${@:2}"; }
all_tests() { run_tests "$1" -j "$test_jobs" "${@:2}"; }

# The sanitizer builds keep line tables only: a report names the function, file and line either way, and full
# debug information was a fifth of their build time. They optimise for debugging (-Og): unoptimised, every
# temporary went through memory and had its own instrumented loads and stores, which the compiler then took up to
# twice as long to build (GoogleTest's templates above all). What the program does with memory is checked as
# before, and the tests run faster.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1")

# Builds that run beside tests, at the lowest priority (the tests get the cores back the moment they want them, so
# that their waits and time-outs are what they were), each in a process group of its own (job control on while it
# starts) so that whatever ends this script ends all of them; their output kept in a log and shown when they are
# waited for.
background_groups=()
trap 'for group in "${background_groups[@]}"; do kill -- -"$group" 2> /dev/null || true; done' EXIT
in_background() {  # LOG COMMAND [ARG...]: starts it; its process group in $background
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  set -m
  (renice -n 19 -p "$BASHPID" > /dev/null && "$@") > "$log" 2>&1 &
  background=$!
  set +m
  background_groups+=("$background")
}
wait_background() {  # GROUP LOG: its output, and its status as this script's when it failed
  local status=0 group kept=()
  wait "$1" || status=$?
  # Ended and reaped: its number may be another's by the time this script exits.
  for group in "${background_groups[@]}"; do [ "$group" = "$1" ] || kept+=("$group"); done
  background_groups=("${kept[@]}")
  cat "$2"
  [ "$status" -eq 0 ] || exit "$status"
}

# The whole tree, every test, with AddressSanitizer and UBSan.
stage "asan: build, everything" build build-asan all -DZPKG_SANITIZE=address "${sanitizer_flags[@]}" -DZPKG_TESTS=all

# The plain build, as the package ships: the deliverables, the tests that run them from outside and the end-to-end
# tests (ZPKG_TESTS=deliverables), not a second copy of every unit test.
# Line tables only here too: the code the compiler makes is the same, and full debug information was a third of
# the time this build spends on the deliverables.
# It runs beside the AddressSanitizer tests, which leave a core idle a seventh of the time (waiting on their
# programs' pauses and time-outs).
plain_build() {
  build build zpkg_deliverable_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DZPKG_TESTS=deliverables
}
in_background build/build.log stage "plain: build, deliverables and their tests" plain_build
plain_build_group=$background
# The table of stops (e2e_stops_*) checks the stop protocol of the package as it ships, not memory errors: it runs
# in the plain build only.
stage "asan: tests" all_tests build-asan -E '^e2e_stops_'
wait_background "$plain_build_group" build/build.log

# The tests of the parts that run on several threads (label threaded), with ThreadSanitizer. Its build runs beside
# the tests of the deliverables, which mostly wait (on the package's and the module's own pauses and time-outs).
tsan_build() {
  build build-tsan zpkg_threaded_tests -DZPKG_SANITIZE=thread "${sanitizer_flags[@]}" -DZPKG_TESTS=threaded
}
in_background build-tsan/build.log stage "tsan: build, threaded parts" tsan_build
tsan_build_group=$background
stage "plain: tests of the deliverables, end to end among them" all_tests build
wait_background "$tsan_build_group" build-tsan/build.log
stage "tsan: tests" all_tests build-tsan

took=$((SECONDS - run_start))
printf '== all stages passed in %dm%02ds\n' $((took / 60)) $((took % 60))
}
all_stages 9>&-
