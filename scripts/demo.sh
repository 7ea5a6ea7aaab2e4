#!/usr/bin/env bash
# Installs what is missing, builds the package, its device module, the NVMe library over a simulated server and the
# real one, and the simulated server's management controller, packs a demo package with parcelon-pack and runs it
# silently (-q) against three simulated NVMe drives and the controller, in a private namespace, then once more on the
# same server, and prints a summary: the drives found, their firmware revision before and after, the update result of
# each, both runs' exit statuses and where the logs and documents are. Exits 0 when the update succeeded and the
# second run found nothing to do (exit status 3); otherwise with the update's exit status, or 1 (also when another
# demo or the tests are using build/ in the clone); 2 for an option it does not know (-h or --help prints its usage).
# With --package FILE [--] [ARG...] it runs FILE, a package of the user's own, in the demo package's place: once, in
# the same namespace against the simulated server made anew, with the arguments given (-q when none, none after a
# lone --), its output shown as it comes, and exits with its exit status. A file that carries no package payload
# is refused (status 2) before anything is built or run. A stop (Ctrl-C, Ctrl-\, SIGTERM, a hang-up) ends the demo
# once the step under way has ended, saying where; a run of the package takes it as its own stop and is waited for.
#
# Run it as yourself: building and packing run as you, and only installing packages and the runs in the private
# namespace go through sudo, whose leavings in build/demo are given back to you.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/demo.sh [-h | --help]
       scripts/demo.sh --package FILE [--] [ARG...]
Builds the package, its device module, the NVMe library over a simulated server and the real one, the simulated
server's management controller and parcelon-pack into build/bin/, packs the demo package build/demo/PKG.BIN,
runs it silently (-q) in a private namespace against three simulated NVMe drives, then once more on the same
server, and prints a summary. One demo at a time in a clone. Exits 0 when the update succeeded and the second
run found the drives at the package's version (exit status 3).
With --package, runs FILE, a package of your own (an executable with its payload, a ZIP archive holding
package.xml, behind it), in the demo package's place: once, in the same private namespace against the simulated
server made anew, with the arguments given (-q when none; none at all after a lone --, the interactive
update). Its output shows as it comes, so that its questions can be answered (keys typed before it starts are
dropped); then its exit status and where its logs are. A stop (Ctrl-C, Ctrl-\, SIGTERM, a hang-up) reaches the
package, which takes it as its own; the demo waits for it all the same. Exits with its exit status; 2, running
nothing, for a file that carries no package payload.
USAGE
}
# Only the main job itself runs, or a package of the user's: an option it does not know runs nothing (a first
# build takes minutes).
own_package="" own_given="" own_args=()
if [ $# -gt 0 ]; then
  if [ $# -eq 1 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; then
    usage
    exit 0
  fi
  if [ "$1" = --package ]; then
    if [ $# -lt 2 ]; then
      echo "demo.sh: --package needs the package file to run" >&2
      usage >&2
      exit 2
    fi
    if [ ! -f "$2" ]; then
      echo "demo.sh: --package: no package file at $2" >&2
      exit 2
    fi
    # Named from the caller's folder; the script works from the clone's root.
    own_package=$(realpath -- "$2") own_given=$2
    own_args=("${@:3}")
    if [ ${#own_args[@]} -eq 0 ]; then
      own_args=(-q)
    elif [ "${own_args[0]}" = -- ]; then
      own_args=("${own_args[@]:1}")
    fi
  else
    echo "demo.sh: unknown option or argument: $*" >&2
    usage >&2
    exit 2
  fi
fi

# Paths the demo prints are the caller's to use: from the folder the demo was started in.
caller_dir=$PWD
cd "$(dirname "$0")/.."
. scripts/lib/privilege.sh
. test_support/e2e_demo/demo_targets.sh

require_root_or_sudo demo.sh "it installs packages and runs the package in a private namespace"

# A build folder from an older demo that ran wholly as root: neither CMake nor the runs could write it.
if [ "$(id -u)" -ne 0 ] && [ -d build ] && [ -n "$(find build ! -user "$(id -u)" -print -quit)" ]; then
  echo "demo.sh: build/ holds files of another user (from a run as root?): take them back with" \
       "'sudo chown -R $(id -un): build' and run it again" >&2
  exit 1
fi

# One demo at a time in a clone: two rebuild under each other and make build/demo, the simulated server with it,
# anew in the middle of each other's runs; and none while the tests (scripts/test.sh, which takes the same lock)
# build in build/. The lock is taken before anything is installed, built or touched, and held by this script's own
# process until it ends: the demo runs with descriptor 9 closed (bash keeps its copy close-on-exec), so no program
# it starts holds the lock, and nothing a build or a run leaves behind keeps later demos out.
. scripts/lib/build_lock.sh
take_build_lock demo.sh "another demo or a test run"

# shown_path PATH: PATH (under the clone's root) as the caller names it: relative to the folder the demo was started
# in when it lies there (but for the root folder), else absolute.
shown_path() {
  if [ "$caller_dir" = / ]; then realpath -m -- "$1"; else realpath -m --relative-base="$caller_dir" -- "$1"; fi
}

# stop_name SIGNAL: the stop as the user made it.
stop_name() {
  case $1 in
    INT) echo "Ctrl-C" ;;
    QUIT) echo 'Ctrl-\' ;;
    HUP) echo "a hang-up" ;;
    *) echo "SIG$1" ;;
  esac
}

# stopped_by SIGNAL: a stop (Ctrl-C, Ctrl-\, SIGTERM, a hang-up) ends the demo, saying which step it stopped (a
# shell that ends on SIGINT runs its EXIT trap with status 0, which says nothing). It is taken once the step under way
# has ended, so that nothing of the demo runs on once its lock is free: a key typed at the terminal reaches that
# step's programs too, and a run of the package is told of SIGTERM and a hang-up sent to the demo.
stopped_by() {
  if [ -n "$run_stop" ]; then
    [ "$run_stop" != waiting ] || run_stop=$1
    return
  fi
  local code printed=""
  case $1 in INT) code=130 ;; QUIT) code=131 ;; TERM) code=143 ;; *) code=129 ;; esac
  [ -z "$step_output" ] || [ ! -e "$step_output" ] || printed="; what it printed: $(shown_path "$step_output")"
  if [ -n "$step" ]; then
    echo "demo.sh: stopped by $(stop_name "$1") while $step (exit status $code$printed)" >&2 || true
  fi
  step=""
  exit "$code"
}
stop_traps() { local signal; for signal in INT QUIT TERM HUP; do trap "stopped_by $signal" "$signal"; done; }
# package_run COMMAND...: a run of the package (or its device module) in the main job. A stop meanwhile is taken once
# the run has ended: it reaches this script where the run's output goes (a file), and the demo says so on its own.
run_stop=""
package_run() {
  local noted
  run_stop=waiting
  "$@"
  noted=$run_stop run_stop=""
  [ "$noted" = waiting ] || stopped_by "$noted"
}

demo() {
  # What the demo was doing when a command failed, said last so that it is not lost above the command's output;
  # and where a run of the package it was doing keeps what that printed.
  step="" step_output=""
  trap 'code=$?; [ "$code" -eq 0 ] || [ -z "$step" ] \
    || echo "demo.sh: stopped while $step (exit status $code)" >&2' EXIT
  stop_traps

  step="installing the build dependencies"
  ./scripts/install-deps.sh
  # Judged with the tools just installed, before minutes of building: the package runs as root.
  if [ -n "$own_package" ]; then
    step=""
    refuse_unless_package "$own_package" "$own_given"
  fi
  step="configuring build/"
  # The same build folder and options as scripts/test.sh, so neither command undoes the other's build.
  cmake -S . -B build -G Ninja -DZPKG_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  mapfile -t targets < <(demo_targets)
  step="building ${targets[*]}"
  echo "== building the package, its device module, the NVMe library (the real one and the simulated server's), the"
  echo "   simulated server's management controller and parcelon-pack"
  echo "   (the first time with everything they link: ten minutes or more)"
  cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

  DEMO_ROOT=$PWD
  DEMO_WORK=$PWD/build/demo
  . test_support/e2e_demo/demo_lib.sh

  if [ -n "$own_package" ]; then
    run_own_package
    return
  fi

  step="packing build/demo/PKG.BIN"
  echo "== packing build/demo/PKG.BIN: Parcelon + payload (Drivesmith, libhollin.so on the simulated server,"
  echo "   package.xml, PIEConfig.xml, release notes, version text, firmware image 2.0.0)"
  test_support/e2e_demo/make_demo.sh build/bin "$DEMO_WORK"
  demo_prepare
  unzip -l "$DEMO_WORK/PKG.BIN" 2> /dev/null | tail -n +2

  # A stop during a run ends the demo once the run has ended (the package takes a key typed at the terminal as its
  # own stop); the demo then says where what the run printed is.
  step="running the inventory before the update" step_output=build/demo/runs/before/out
  echo "== the simulated server's drives, as the package's device module lists them (Drivesmith -i)"
  package_run demo_run_inventory before
  cat "$DEMO_WORK/runs/before/extract/inv.xml"; echo

  step="running ./PKG.BIN -q" step_output=build/demo/runs/update/out
  echo "== ./PKG.BIN -q (silent update, in a private namespace with its own /dev, /var/log, /opt and /tmp)"
  package_run demo_run_package update -q
  cat "$DEMO_WORK/runs/update/out"
  status=$(demo_status update)
  echo "== exit status $status"
  step="running the inventory after the update" step_output=build/demo/runs/after/out
  package_run demo_run_inventory after

  step="running ./PKG.BIN -q again" step_output=build/demo/runs/again/out
  echo "== ./PKG.BIN -q again, on the same simulated server"
  package_run demo_run_package again -q
  cat "$DEMO_WORK/runs/again/out"
  step="summing the runs up" step_output=""
  again=$(demo_status again)
  echo "== exit status $again"

  echo "== summary"
  python3 test_support/e2e_demo/summary.py "$DEMO_WORK" before after update again
  step=""
  if [ "$status" -ne 0 ]; then
    echo "demo.sh: the update exited $status (what it printed: $(shown_path build/demo/runs/update/out))" >&2
    exit "$status"
  fi
  if [ "$again" -ne 3 ]; then
    echo "demo.sh: the second run exited $again, where a server at the package's version answers 3" >&2
    exit 1
  fi
}

# refuse_unless_package FILE NAME: returns when FILE (given as NAME) carries a package payload as parcelon-pack lays
# it out (an executable, then a ZIP archive holding package.xml at its top); otherwise says why in one line and exits
# 2. The package runs as root: a text file would be run line by line by the shell, and the payload's install script
# or PIEConfig.xml picked by mistake would end with a status that reads as the package's.
refuse_unless_package() {
  local file=$1 name=$2 kind members listed=0 why=""
  if [ "$(head -c 4 -- "$file" | od -An -tx1 | tr -d ' \n')" != 7f454c46 ]; then
    kind=$(file -b -- "$file" 2> /dev/null) || kind="a file that cannot be read"
    why="it is $kind"
  else
    # zipinfo warns (status 1) of the executable in front of the archive; 9 and above: no archive it can read.
    members=$(zipinfo -1 -- "$file" 2> /dev/null) || listed=$?
    if [ "$listed" -gt 1 ]; then
      why="it is an executable with no ZIP archive after it"
    elif ! grep -qxF package.xml <<< "$members"; then
      why="its ZIP archive holds no package.xml at its top"
    fi
  fi
  [ -n "$why" ] || return 0
  echo "demo.sh: --package: $name is no package (an executable followed by its payload, a ZIP archive holding" \
       "package.xml): $why" >&2
  exit 2
}

# The user's package in the demo package's place, against the simulated server made anew. The namespace keeps it
# off this machine's logs, drives, management controller, udev rules and kernel modules, and the tools that would
# reboot the machine do nothing there (demo_lib.sh). It runs on this script's own terminal and streams, so that its
# output shows as it comes and its questions can be answered.
run_own_package() {
  local name held=build/demo.package status logs own_stop=""
  name=$(basename -- "$own_package")
  # Held aside first: the simulated server is made anew in build/demo, where the file may lie.
  step="copying $own_package"
  cp -- "$own_package" "$held"
  step="making the simulated server in build/demo"
  test_support/e2e_demo/make_demo.sh build/bin "$DEMO_WORK" > /dev/null
  demo_prepare
  mkdir -p "$DEMO_WORK/package"
  mv -- "$held" "$DEMO_WORK/package/$name"
  chmod 755 "$DEMO_WORK/package/$name"

  step="running $name"
  echo "== ./$name${own_args[*]:+ ${own_args[*]}} (in a private namespace with its own /dev, /var/log, /opt and /tmp,"
  echo "   against the simulated server: three NVMe drives, seen only through the simulated server's NVMe library)"
  if [ -t 0 ]; then
    # Keys typed during the build would answer the package's first question unseen.
    python3 -c 'import sys, termios; termios.tcflush(sys.stdin.fileno(), termios.TCIFLUSH)' || true
  fi
  # A stop (Ctrl-C or Ctrl-\ typed at the terminal, SIGTERM or a hang-up sent to this script, passed on by the run's
  # helper) reaches the package, which ends its run properly (or, in an interactive run, goes on after a Ctrl-C):
  # this script waits for it, its isolation and what the run left to be collected, and holds build/'s lock until
  # then; then it says how the run ended. (A name of its own: the trap runs where the run's helper passes the stop
  # on, among that helper's variables.)
  local signal
  for signal in INT QUIT TERM HUP; do trap "own_stop=\${own_stop:-$signal}" "$signal"; done
  demo_run_live package "$DEMO_WORK/package" "./$name" "${own_args[@]}"
  status=$(demo_status package)
  step=""
  # Said as far as the terminal is still there: after a hang-up nothing reaches it, and the status is still the
  # package's.
  {
    [ -z "$own_stop" ] || echo "== $(stop_name "$own_stop") came while it ran"
    echo "== exit status $status"
    logs=$(shown_path build/demo/runs/package/root/var/log/zorv/updatepackage/log)/
    if [ -n "$(find "$DEMO_WORK/runs/package/root/var/log/zorv/updatepackage/log" -maxdepth 1 -type f -print -quit \
        2> /dev/null)" ]; then
      echo "== its logs and message file: $logs"
    else
      echo "== it left no package log (nothing in $logs)"
    fi
  } 2> /dev/null || true
  exit "$status"
}

demo 9>&-
