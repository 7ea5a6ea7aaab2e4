#!/usr/bin/env bash
# The README's demo as a test: the demo package built from this build, run against the simulated server.
#
#   e2e_demo_test.sh SOURCE_ROOT BIN_DIR WORK_DIR PART
#
# flash: the payload, and the package's device module listing the drives, updating those the package names and
# listing them again; faults: drives scripted to refuse their commit and to ask for a power cycle;
# silent: the README's demo, PKG.BIN -q, then again on the same server; silent_again: a server already at the
# package's version, -q then -q -f; silent_commit_fails, silent_power_cycle: PKG.BIN -q with a drive scripted to
# refuse its commit or to ask for an NVM subsystem reset; list_extract: PKG.BIN --list and --extract against
# zipinfo and unzip; silent_interrupted: PKG.BIN -q sent SIGTERM while the device module takes the inventory and
# SIGINT while it flashes the first drive; silent_ctrl_c: PKG.BIN -q on a terminal, Ctrl-C typed there while the device
# module flashes the first drive; readme_package: the README's packing commands as written, pasted into bash and sh
# in a clone as the main job leaves it, and the try of the package they make with scripts/demo.sh --package, with
# the real NVMe library and with the simulated server's; own_package: scripts/demo.sh --package given files that
# are no package, an executable that leaves no package log, and the interactive update on a terminal (keys typed
# ahead, its question, a Ctrl-C there); own_package_stops: scripts/demo.sh --package on a terminal, its package's
# update stopped by Ctrl-\, by SIGTERM sent to the demo and by a hang-up, and a key typed during the inventory of its
# interactive update.
# The simulated server has its management controller (test_support/bmc_node, set up by controller.txt): every IPMI
# request of the package and its device module goes through the kernel's device interface on /dev/ipmi0 to it, and
# its journal host/ipmi.log shows each request and answer.
# Exits 77 (skipped) when not root: the runs need a private namespace.
set -uo pipefail
DEMO_ROOT=$1
bin=$2
DEMO_WORK=$3
part=$4
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root for the private namespace"; exit 77; fi
. "$DEMO_ROOT/test_support/e2e_demo/demo_lib.sh"
. "$DEMO_ROOT/test_support/e2e_demo/demo_targets.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {  # WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
well_formed() { xmllint --noout "$1" 2>&1 || fail "$1 is not well-formed"; }
# "serial revision display" per Device of an inventory or update document, in document order.
devices_of() {
  local n i x
  n=$(xmllint --xpath 'count(//Device)' "$1")
  for ((i = 1; i <= n; i++)); do
    x="(//Device)[$i]"
    printf '%s' "$(xmllint --xpath "concat(substring-after($x/@enum, 'Serial Number: '), ' ', $x/Application/@version, ' ', $x/@display)" "$1")"
    if [ "$(xmllint --xpath "count($x/Application/SPStatus)" "$1")" != 0 ]; then
      printf '%s' "$(xmllint --xpath "concat(' ', $x/Application/SPStatus/@result, ' ', $x/Application/SPStatus/Message)" "$1")"
    fi
    echo
  done
}
# What every interrupted run leaves: a failure, said on the console, in closed logs and in a whole message file; no
# lock file and no temporary folder. A run on a terminal writes its console lines with carriage returns.
expect_failed_ending() {  # NAME
  local run=$w/runs/$1 logs=$w/runs/$1/root/var/log/zorv/updatepackage/log
  expect_eq "$1: exit status" 1 "$(demo_status "$1")"
  tr -d '\r' < "$run/out" | grep -F "Execution completed successfully." > /dev/null && fail "$1: the run reported a success"
  expect_eq "$1: package log ending" "Update Package finished.  Exit code = 1" \
    "$(grep -v '^$' "$logs/PKG.txt" | tail -2 | head -1)"
  expect_eq "$1: message file's last entry" "1 Critical" \
    "$(python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["ulvoMessage"][-1]["message"][-1]; print(e["messageId"], e["severity"])' "$logs/support/Ulvo_messages.json" 2>&1)"
  [ ! -e "$run/root/var/log/zorv/updatepackage/.lock" ] || fail "$1: the lock file was left"
  expect_eq "$1: left in /tmp and /opt" "" "$(ls -A "$run/root/tmp" "$run/root/opt" 2>&1 | grep -v ':$' | grep -v '^$')"
}
same_bytes() {  # WHAT EXPECTED_FILE ACTUAL_FILE
  cmp -s "$2" "$3" || fail "$1: $3 differs from $2"
}
# The controller's journal: ipmi_mark before a run, ipmi_requests MARK after it gives the run's requests
# ("PROGRAM NETFN CMD DATA..."), ipmi_answered MARK whether each got an answer with completion code 00. (They
# hold under set -e, which the runs of demo_lib.sh leave on.)
ipmi_mark() { if [ -e "$w/host/ipmi.log" ]; then wc -l < "$w/host/ipmi.log"; else echo 0; fi; }
ipmi_since() { tail -n +"$(($1 + 1))" "$w/host/ipmi.log"; }
ipmi_requests() { ipmi_since "$1" | sed -n 's/^send //p'; }
ipmi_answered() {  # WHAT MARK
  local sends answers
  sends=$(ipmi_since "$2" | grep -c '^send ' || true)
  answers=$(ipmi_since "$2" | grep -c '^answer [^ ]* [0-9A-F][0-9A-F] [0-9A-F][0-9A-F] 00' || true)
  expect_eq "$1: requests answered with completion code 00" "$sends" "$answers"
}
# The requests of one program, in order, that are among the given ones (a request line each).
ipmi_requests_of() {  # MARK PROGRAM REQUEST...
  local mark=$1 program=$2
  shift 2
  ipmi_requests "$mark" | awk -v program="$program" '$1 == program { $1 = ""; print substr($0, 2) }' \
    | { grep -xF "$(printf '%s\n' "$@")" || true; }
}

"$DEMO_ROOT/test_support/e2e_demo/copy_demo.sh" "$bin" "$DEMO_WORK" || { echo "FAIL: the demo could not be made"; exit 1; }
w=$DEMO_WORK
demo_prepare

if [ "$part" = flash ]; then
  # The payload as the package lays it out, and package.xml as UTF-16LE with its byte-order mark.
  members=$(zipinfo -1 "$w/PKG.BIN" 2> /dev/null | sort | tr '\n' ' ')
  expect_eq "payload members" "PIEConfig.xml PIEInfo.txt Version.txt l64/ l64/Drivesmith l64/libhollin.so package.xml payload/ payload/DEMO_NVME_FW_2.0.0.bin qulmtulseninstall.sh " "$members"
  unzip -p "$w/PKG.BIN" package.xml 2> /dev/null > "$w/package.xml.unpacked"
  expect_eq "package.xml byte-order mark" "fffe" "$(head -c 2 "$w/package.xml.unpacked" | od -An -tx1 | tr -d ' \n')"
  well_formed "$w/package.xml.unpacked"
  # The package's executable stripped, its debug information in the file beside it that it names, of its own build.
  # Each listing read whole before it is searched: grep -q ending at its first match would cut readelf's output
  # short, and under pipefail the SIGPIPE would decide the check.
  sections=$(readelf -S -W "$w/PKG.BIN")
  ! grep -qE ' \.(debug_|symtab)' <<< "$sections" || fail "PKG.BIN carries debug sections or symbols"
  expect_eq "PKG.BIN's debug link" "Parcelon.debug" \
    "$(readelf --string-dump=.gnu_debuglink "$w/PKG.BIN" | sed -n 's/^ *\[ *0\] *//p')"
  build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }
  expect_eq "build id of Parcelon.debug" "$(build_id "$w/PKG.BIN")" "$(build_id "$w/Parcelon.debug")"
  sections=$(readelf -S -W "$w/Parcelon.debug")
  grep -q ' \.debug_info ' <<< "$sections" || fail "Parcelon.debug holds no debug information"

  # Inventory: all three drives listed, the one the package does not name under its model number.
  demo_run_inventory before
  expect_eq "inventory exit status" 0 "$(demo_status before)"
  inv=$w/runs/before/extract/inv.xml
  well_formed "$inv"
  expect_eq "drives before the update" "DEMOA0001 1.0.0 Demo NVMe AGN 1.6TB
DEMOB0002 1.5.0 Demo NVMe CM 3.2TB
DEMOC0003 3.1.0 Drivesmith Model Number: Demo NVMe Other 960GB" "$(devices_of "$inv")"

  # Update: the two drives the package names take the image byte for byte and run it; the third keeps its own.
  demo_run_module update -u -o update.xml
  expect_eq "update exit status" 0 "$(demo_status update)"
  upd=$w/runs/update/extract/update.xml
  well_formed "$upd"
  expect_eq "update results" "DEMOA0001 1.0.0 Demo NVMe AGN 1.6TB true Firmware update is successful.
DEMOB0002 1.5.0 Demo NVMe CM 3.2TB true Firmware update is successful." "$(devices_of "$upd")"
  for drive in nvme0 nvme1; do
    same_bytes "image $drive holds" "$w/firmware.bin" "$w/scenario/received/$drive/slot2.bin"
    same_bytes "old image $drive keeps in slot 1" "$w/old-$drive.bin" "$w/scenario/received/$drive/slot1.bin"
  done
  same_bytes "image of the drive the package does not name" "$w/old-nvme2.bin" "$w/scenario/received/nvme2/slot1.bin"
  expect_eq "files of the drive the package does not name" "slot1.bin" "$(ls "$w/scenario/received/nvme2")"

  # A later process sees the server as the update left it.
  demo_run_inventory after
  expect_eq "drives after the update" "DEMOA0001 2.0.0 Demo NVMe AGN 1.6TB
DEMOB0002 2.0.0 Demo NVMe CM 3.2TB
DEMOC0003 3.1.0 Drivesmith Model Number: Demo NVMe Other 960GB" "$(devices_of "$w/runs/after/extract/inv.xml")"
fi

if [ "$part" = list_extract ]; then
  # The package's own listing and extraction agree with zipinfo and unzip (the 64-bit module files moved up).
  demo_run_package list --list
  expect_eq "--list exit status" 0 "$(demo_status list)"
  # The run's output holds standard error too: nothing else may be there.
  expect_eq "--list" "$(zipinfo -1 "$w/PKG.BIN" 2> /dev/null)" "$(cat "$w/runs/list/out")"
  rm -rf "$w/extracted"
  demo_run_package extract --extract "$w/extracted"
  expect_eq "--extract exit status" 0 "$(demo_status extract)"
  grep -qF "Successfully extracted to $w/extracted" "$w/runs/extract/out" || fail "--extract did not report its folder"
  while read -r member; do
    case $member in
      */) continue ;;
      l64/*) path=${member#l64/} ;;
      *) path=$member ;;
    esac
    unzip -p "$w/PKG.BIN" "$member" 2> /dev/null | cmp -s - "$w/extracted/$path" \
      || fail "--extract: $path differs from the package's $member"
  done < <(zipinfo -1 "$w/PKG.BIN" 2> /dev/null)
fi

if [ "$part" = faults ]; then
  # Drives scripted to fail their commit (invalid image) and to ask for an NVM subsystem reset (a power cycle).
  python3 - "$w/scenario/scenario.json" <<'PY'
import json, sys
path = sys.argv[1]
scenario = json.load(open(path))
statuses = {"nvme0": [0x107], "nvme1": [0x110]}
for c in scenario["controllers"]:
    c["commit_statuses"] = statuses.get(c["name"], [])
json.dump(scenario, open(path, "w"), indent=2)
PY
  demo_run_module faults -u -o update.xml
  expect_eq "update with failing commits, exit status" 0 "$(demo_status faults)"
  expect_eq "update results of failing commits" "DEMOA0001 1.0.0 Demo NVMe AGN 1.6TB false ERROR: Failed to Update Firmware
DEMOB0002 1.5.0 Demo NVMe CM 3.2TB true Firmware will be activated on PCIe SSD upon power cycle of the device or system. Rebooting the system will perform Tessarin's power cycle action." \
    "$(devices_of "$w/runs/faults/extract/update.xml")"
  [ ! -e "$w/scenario/received/nvme0/slot2.bin" ] || fail "a refused commit placed an image"
  same_bytes "image placed for the power cycle" "$w/firmware.bin" "$w/scenario/received/nvme1/slot2.bin"
fi

if [ "$part" = silent ]; then
  mark=$(ipmi_mark)
  demo_run_package update -q
  out=$w/runs/update/out
  logs=$w/runs/update/root/var/log/zorv/updatepackage/log
  expect_eq "silent run exit status" 0 "$(demo_status update)"
  for line in "Collecting inventory..." "Running validation..." "Executing update..." "Execution completed successfully."; do
    grep -qxF "$line" "$out" || fail "the run did not print \"$line\""
  done
  for drive in nvme0 nvme1; do
    same_bytes "image $drive holds" "$w/firmware.bin" "$w/scenario/received/$drive/slot2.bin"
  done
  same_bytes "image of the drive the package does not name" "$w/old-nvme2.bin" "$w/scenario/received/nvme2/slot1.bin"
  expect_eq "files of the drive the package does not name" "slot1.bin" "$(ls "$w/scenario/received/nvme2")"
  expect_eq "package log ending" "Update Package finished.  Exit code = 0" \
    "$(grep -v '^$' "$logs/PKG.txt" | tail -2 | head -1)"
  grep -qF "Firmware update is successful." "$logs/PKG.txt" || fail "the package log names no successful update"
  expect_eq "message file's last entry" "0 Operation completed successfully." \
    "$(python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["ulvoMessage"][-1]["message"][-1]; print(e["messageId"], e["message"])' "$logs/support/Ulvo_messages.json")"
  # The package asked the controller for the identity module's status, the lockdown and the generation, the device
  # module for the generation after its update (it keeps no rollback copy on this generation); every request was
  # answered, and the package took the answers (a server of the Tarsel generation).
  expect_eq "the package's controller requests" "30 A9 12 00 00 00
30 D0 01 29 08 00 00 00
30 BD" "$(ipmi_requests_of "$mark" PKG.BIN "30 A9 12 00 00 00" "30 D0 01 29 08 00 00 00" "30 BD" | uniq)"
  expect_eq "the device module's controller requests" "30 BD" "$(ipmi_requests_of "$mark" Drivesmith "30 BD")"
  ipmi_answered "silent run" "$mark"
  grep -qF "System is Tarsel or higher" "$logs/support/PKG.log" || fail "the package did not take the generation"
  demo_run_inventory after
  expect_eq "drives after the silent update" "DEMOA0001 2.0.0 Demo NVMe AGN 1.6TB
DEMOB0002 2.0.0 Demo NVMe CM 3.2TB
DEMOC0003 3.1.0 Drivesmith Model Number: Demo NVMe Other 960GB" "$(devices_of "$w/runs/after/extract/inv.xml")"
  # Again on the same server, as scripts/demo.sh does: its drives run the package's version now, and the run
  # says so, sends no firmware download or commit and exits 3.
  flash_commands() { grep -cE '"opcode":(16|17),' "$w/scenario/received/commands.jsonl"; }
  flashed=$(flash_commands)
  demo_run_package again -q
  expect_eq "second run on the same server, exit status" 3 "$(demo_status again)"
  grep -qxF "The version of this Update Package is the same as the currently installed version." "$w/runs/again/out" \
    || fail "the second run did not report the same version"
  expect_eq "firmware downloads and commits after the second run" "$flashed" "$(flash_commands)"
fi

if [ "$part" = silent_again ]; then
  # The server as a first run leaves it: both drives the package names run its version already.
  python3 - "$w/scenario/scenario.json" <<'PY'
import json, sys
path = sys.argv[1]
scenario = json.load(open(path))
for c in scenario["controllers"]:
    if c["name"] in ("nvme0", "nvme1"):
        c["firmware"] = "2.0.0"
        c["slots"][0] = "2.0.0"
json.dump(scenario, open(path, "w"), indent=2)
PY
  demo_run_package same -q
  expect_eq "same version, exit status" 3 "$(demo_status same)"
  grep -q '"opcode":17,' "$w/scenario/received/commands.jsonl" && fail "a run at the same version downloaded an image"
  [ ! -e "$w/scenario/received/nvme0/slot2.bin" ] || fail "a run at the same version flashed a drive"
  demo_run_package forced -q -f
  expect_eq "forced run, exit status" 0 "$(demo_status forced)"
  for drive in nvme0 nvme1; do
    same_bytes "image $drive holds after the forced run" "$w/firmware.bin" "$w/scenario/received/$drive/slot2.bin"
  done
  expect_eq "files of the drive the package does not name" "slot1.bin" "$(ls "$w/scenario/received/nvme2")"
fi

if [ "$part" = silent_commit_fails ] || [ "$part" = silent_power_cycle ]; then
  status=0x107 exit_status=1 footer="Exit Code = 1 (Failure)" message="ERROR: Failed to Update Firmware"
  if [ "$part" = silent_power_cycle ]; then
    status=0x110 exit_status=2 footer="Exit Code = 2 (Reboot required)"
    message="Firmware will be activated on PCIe SSD upon power cycle of the device or system. Rebooting the system will perform Tessarin's power cycle action."
  fi
  python3 - "$w/scenario/scenario.json" "$status" <<'PY'
import json, sys
path = sys.argv[1]
scenario = json.load(open(path))
for c in scenario["controllers"]:
    if c["name"] == "nvme0":
        c["commit_statuses"] = [int(sys.argv[2], 16)]
json.dump(scenario, open(path, "w"), indent=2)
PY
  mark=$(ipmi_mark)
  demo_run_package run -q
  logs=$w/runs/run/root/var/log/zorv/updatepackage/log
  expect_eq "$part: exit status" "$exit_status" "$(demo_status run)"
  # A drive that needs a power cycle has the device module register a pending one with the controller (state flag
  # 5); a failed commit registers nothing.
  registered=$(ipmi_requests_of "$mark" Drivesmith "30 A2 11 00 00 00 05")
  if [ "$part" = silent_power_cycle ]; then
    expect_eq "$part: pending power cycle registered" "30 A2 11 00 00 00 05" "$registered"
  else
    expect_eq "$part: pending power cycle registered" "" "$registered"
  fi
  ipmi_answered "$part" "$mark"
  grep -qxF "$message" "$logs/PKG.txt" || fail "$part: the package log does not say \"$message\""
  grep -qxF "$footer" "$logs/PKG.txt" || fail "$part: the package log does not end with \"$footer\""
  same_bytes "$part: image the other drive holds" "$w/firmware.bin" "$w/scenario/received/nvme1/slot2.bin"
  # Without -r the package never reboots the server itself.
  grep -E '^(reboot|shutdown|systemctl|init|telinit)' "$w/stubs/calls.log" && fail "$part: the run rebooted"
fi

if [ "$part" = silent_interrupted ]; then
  # interrupted_run NAME SIGNAL OPCODE WAITS: PKG.BIN -q whose device module stops at its first admin request OPCODE
  # (the simulated drive holds it at a gate); the package is sent SIGNAL there and passes it on to the module. With
  # WAITS (the request is part of a drive's flash, which nothing may cut short) the package must still be running
  # two seconds later, waiting for the module, when the gate opens and the module finishes that drive.
  interrupted_run() {
    local name=$1 signal=$2 opcode=$3 waits=$4 gate driver
    python3 - "$w/scenario/scenario.json" "$opcode" <<'PY'
import json, sys
path = sys.argv[1]
scenario = json.load(open(path))
scenario["gates"] = [int(sys.argv[2])]
json.dump(scenario, open(path, "w"), indent=2)
PY
    gate=$w/scenario/received/gate-$opcode
    rm -f "$gate.waiting" "$gate.open" "$w/$name.driver"
    # The signal is sent from a background job; the package runs in the foreground, as an administrator starts
    # it (a background job of a shell starts with SIGINT ignored, which the package then keeps ignoring).
    (
      pause_open pause
      for ((i = 0; i < 1800; i++)); do
        [ -e "$gate.waiting" ] && break
        pause "$pause" 0.1
      done
      pause_close "$pause"
      if [ ! -e "$gate.waiting" ]; then
        echo "the device module never reached request $opcode" >> "$w/$name.driver"
        touch "$gate.open"; exit 0
      fi
      pid=$(cat "$gate.waiting")
      kill "-$signal" "$pid" || echo "no package process $pid to signal" >> "$w/$name.driver"
      sleep 2
      if [ "$waits" = waits ]; then
        kill -0 "$pid" 2> /dev/null || echo "the package ended while its device module was flashing" >> "$w/$name.driver"
      fi
      touch "$gate.open"
    ) &
    driver=$!
    demo_run_package "$name" -q
    wait "$driver"
    if [ -s "$w/$name.driver" ]; then fail "$name: $(cat "$w/$name.driver")"; fi
  }
  # The package itself took the signal, and says so.
  expect_interrupted_ending() {  # NAME SIGNAL
    grep -qxF "Interrupted by SIG$2, the run ends as a failure." "$w/runs/$1/out" \
      || fail "$1: the run did not say it was interrupted"
    expect_failed_ending "$1"
  }

  # During the inventory (the first Identify): the module ends on the stop at once, and no drive is touched.
  interrupted_run inventory TERM 6 ends
  expect_interrupted_ending inventory TERM
  grep -q '"opcode":17,' "$w/scenario/received/commands.jsonl" && fail "inventory: an image was downloaded"
  for drive in nvme0 nvme1 nvme2; do
    expect_eq "inventory: files of $drive" "slot1.bin" "$(ls "$w/scenario/received/$drive")"
  done

  # During the flash (the first Firmware Image Download): the package tells the module, which finishes the drive
  # in flight, reports it and touches no other; the package reports that drive as updated and ends as interrupted.
  interrupted_run flash INT 17 waits
  expect_interrupted_ending flash INT
  same_bytes "flash: image nvme0 holds" "$w/firmware.bin" "$w/scenario/received/nvme0/slot2.bin"
  grep -q '"node":"/dev/nvme1",.*"opcode":1[67],' "$w/scenario/received/commands.jsonl" \
    && fail "flash: the module flashed the next drive after the stop"
  expect_eq "flash: files of the next drive" "slot1.bin" "$(ls "$w/scenario/received/nvme1")"
  same_bytes "flash: image of the drive the package does not name" "$w/old-nvme2.bin" \
    "$w/scenario/received/nvme2/slot1.bin"
  expect_eq "flash: drives the package log lists as updated" 1 \
    "$(grep -cxF "Firmware update is successful." "$w/runs/flash/root/var/log/zorv/updatepackage/log/PKG.txt")"
fi

if [ "$part" = silent_ctrl_c ]; then
  # PKG.BIN -q on a terminal, as an administrator starts it from a shell. The package keeps the terminal while its
  # device module runs, so Ctrl-C typed there reaches the package, which takes it as the run's stop and passes it on
  # to the module. Typed while the first drive takes its image (the simulated drive holds the module at its first
  # Firmware Image Download), it must not cut that flash short: the module reports that drive, leaves the next one
  # untouched and ends on the interrupt, and the run ends as a failure through its normal ending that still lists the
  # drive flashed as updated.
  python3 - "$w/scenario/scenario.json" <<'PY'
import json, sys
path = sys.argv[1]
scenario = json.load(open(path))
scenario["gates"] = [17]
json.dump(scenario, open(path, "w"), indent=2)
PY
  gate=$w/scenario/received/gate-17 run=$w/runs/ctrl_c
  rm -rf "$run"; mkdir -p "$run/root"
  (
    as_root_then_reclaim "$w" env HOLLIN_SIM_SCENARIO="$w/scenario" \
      "$bin/zpkg-pty-run" --interrupt-when "$gate.waiting" --timeout 600 -- \
      "$DEMO_ROOT/test_support/zpkg-isolate" --keep "$w" --stubs "$w/stubs" --setup "$w/host/setup.sh" \
      --collect "$run/root" --cwd "$w" -- ./PKG.BIN -q > "$run/out" 2>&1
    echo $? > "$run/status"
  ) &
  run_pid=$!
  pause_open pause
  for ((i = 0; i < 1800; i++)); do
    [ -e "$gate.waiting" ] && break
    pause "$pause" 0.1
  done
  pause_close "$pause"
  [ -e "$gate.waiting" ] || fail "ctrl_c: the device module never reached its first download"
  # The terminal has had its Ctrl-C by now; a module that took it at once is gone before the drive goes on.
  sleep 2
  touch "$gate.open"
  wait "$run_pid"
  expect_failed_ending ctrl_c
  same_bytes "ctrl_c: image the first drive holds" "$w/firmware.bin" "$w/scenario/received/nvme0/slot2.bin"
  grep -q '"node":"/dev/nvme1",.*"opcode":1[67],' "$w/scenario/received/commands.jsonl" \
    && fail "ctrl_c: the module flashed the next drive after the interrupt"
  expect_eq "ctrl_c: files of the next drive" "slot1.bin" "$(ls "$w/scenario/received/nvme1")"
  expect_eq "ctrl_c: drives the package log lists with their result" \
    "Device name : Demo NVMe AGN 1.6TB|Firmware update is successful." \
    "$(grep -v '^$' "$run/root/var/log/zorv/updatepackage/log/PKG.txt" | grep -A2 -F "Device name : " \
      | grep -v '^Application name ' | paste -sd '|')"
fi

# A clone's root as a new user has it once the main job has built (a stand-in for the build, which this build
# did): scripts/ of this source tree, its test_support/, and in build/bin/ only what the main job builds (the table
# of demo_targets.sh) and what configuring build/ puts there (the udev rule files); cmake a stand-in first on PATH
# that notes each call in cmake.log and builds nothing. The clone's other entries are empty: a command that wrote
# at the root would meet a source folder of the same name there (Parcelon), as in a clone.
make_clone() {  # DIR
  local clone=$1 target file entry name
  rm -rf "$clone"
  mkdir -p "$clone/build/bin" "$clone.stubs"
  cp -R "$DEMO_ROOT/scripts" "$clone/scripts"
  ln -s "$DEMO_ROOT/test_support" "$clone/test_support"
  while read -r target file; do
    mkdir -p "$(dirname "$clone/build/bin/$file")"
    ln -s "$bin/$file" "$clone/build/bin/$file"
  done < <(demo_targets_table)
  ln -s "$bin/00-secupd-zorv.rules" "$bin/98-secupdusb.rules" "$clone/build/bin/"
  for entry in "$DEMO_ROOT"/*; do
    name=$(basename "$entry")
    case $name in build* | scripts | test_support) continue ;; esac
    if [ -d "$entry" ]; then mkdir "$clone/$name"; else touch "$clone/$name"; fi
  done
  printf '#!/bin/sh\necho "cmake $*" >> "%s/cmake.log"\n' "$clone.stubs" > "$clone.stubs/cmake"
  chmod 755 "$clone.stubs/cmake"
}
# in_clone DIR COMMAND...: COMMAND run in the clone's root as its user runs it there.
in_clone() { (cd "$1" && PATH="$1.stubs:$PATH" "${@:2}"); }
# readme_block MARKER: the README's indented block of commands that holds MARKER, unindented.
readme_block() {
  awk -v marker="$1" '
    /^    / { block = block substr($0, 5) "\n"; if (index($0, marker)) found = 1; next }
    { if (found) { printf "%s", block; exit } block = "" }
    END { if (found) printf "%s", block }' "$DEMO_ROOT/README.md"
}
# The files of the package's folder on the clone's simulated server, as the run left them.
package_logs() { echo "$1/build/demo/runs/package/root/var/log/zorv/updatepackage/log"; }

if [ "$part" = readme_package ]; then
  # The README's commands of "A package for a real server" as a new user runs them once the main job has run: the
  # packing commands pasted into a shell, the package they make tried in the demo's isolation, and the try with the
  # simulated server's library.
  clone=$w/clone
  make_clone "$clone"
  # The isolation's udev rule folders are its own: on this machine's, the rule files a run installs and removes
  # would replace and then delete files of the same names. Without them no package of this part runs.
  demo_run_executable udev_folders "$w" bash -c \
    'for d in /etc/udev/rules.d /lib/udev/rules.d /run/udev/rules.d; do [ ! -d "$d" ] || mountpoint -q "$d" || echo "$d"; done'
  expect_eq "udev rule folders of this machine's in the isolation" "" "$(cat "$w/runs/udev_folders/out")"
  [ "$failures" -eq 0 ] || { echo "FAIL: the packages were not run"; exit 1; }
  # The run left set -e on; what follows judges each status itself.
  set +e
  # build/demo as the main job leaves it: the demo made above from the same files (its image among them), which
  # the first run of demo.sh --package makes anew in the clone's own folder.
  ln -s "$w" "$clone/build/demo"

  pack=$(readme_block "build/bin/parcelon-pack build-pkg/Parcelon build-pkg/PAYLOAD build-pkg/PKG.BIN")
  [ -n "$pack" ] || fail "the README has no packing commands"
  printf '%s' "$pack" > "$w/pack.sh"
  # Pasted into a shell that goes on after a failed command, they stop at it all the same: its error is the last
  # thing said, and nothing after it ran. Rows: shell|a part the clone lacks|the command that fails|a file made
  # only after it.
  for row in "bash|build/bin/libhollin.so|strip|build-pkg/Parcelon.debug" \
      "sh|build/demo/payload/payload/DEMO_NVME_FW_2.0.0.bin|cp|build-pkg/PAYLOAD/package.xml"; do
    IFS='|' read -r shell lacks command later <<< "$row"
    rm -rf "$clone/build-pkg"
    mv "$clone/$lacks" "$w/held-aside" || { fail "the clone has no $lacks to take away"; continue; }
    status=0
    in_clone "$clone" "$shell" -s < "$w/pack.sh" > "$w/pack-failed.out" 2>&1 || status=$?
    mv "$w/held-aside" "$clone/$lacks"
    [ "$status" -ne 0 ] || fail "packing without $lacks in $shell: exit status 0"
    last=$(tail -1 "$w/pack-failed.out")
    [[ "$last" == "$command"*"$lacks"* ]] \
      || fail "packing without $lacks in $shell ended with [$last], not $command's error"
    [ ! -e "$clone/$later" ] || fail "packing without $lacks in $shell went on after $command: $later was made"
    [ ! -e "$clone/build-pkg/PKG.BIN" ] || fail "packing without $lacks in $shell made a package"
  done
  rm -rf "$clone/build-pkg"
  in_clone "$clone" bash -s < "$w/pack.sh" > "$w/pack.out" 2>&1 \
    || fail "the README's packing commands failed: $(cat "$w/pack.out")"
  pkg=$clone/build-pkg/PKG.BIN
  members=$(zipinfo -1 "$pkg" 2> /dev/null | sort | tr '\n' ' ')
  expect_eq "payload members" "00-secupd-zorv.rules 98-secupdusb.rules PIEConfig.xml PIEInfo.txt Version.txt l64/ l64/Drivesmith l64/libhollin.so package.xml payload/ payload/DEMO_NVME_FW_2.0.0.bin qulmtulseninstall.sh " "$members"
  unzip -p "$pkg" package.xml 2> /dev/null > "$w/readme-package.xml"
  expect_eq "package.xml byte-order mark" "fffe" "$(head -c 2 "$w/readme-package.xml" | od -An -tx1 | tr -d ' \n')"
  well_formed "$w/readme-package.xml"
  # The real NVMe library, not the simulated server's.
  strip --strip-debug -o "$w/libhollin.stripped" "$bin/libhollin.so"
  unzip -p "$pkg" l64/libhollin.so 2> /dev/null | cmp -s - "$w/libhollin.stripped" \
    || fail "the package's libhollin.so is not the real library"
  sections=$(readelf -S -W "$pkg")
  ! grep -qE ' \.(debug_|symtab)' <<< "$sections" || fail "PKG.BIN carries debug sections or symbols"
  expect_eq "PKG.BIN's debug link" "Parcelon.debug" \
    "$(readelf --string-dump=.gnu_debuglink "$pkg" | sed -n 's/^ *\[ *0\] *//p')"
  build_id() { readelf -n "$1" 2> /dev/null | sed -n 's/^ *Build ID: //p'; }
  expect_eq "build id of build-pkg/Parcelon.debug" "$(build_id "$pkg")" "$(build_id "$clone/build-pkg/Parcelon.debug")"

  # Tried as the README says. With the real library the package finds no drive: it extracts itself and reads its
  # description, and stops after the inventory.
  status=0
  in_clone "$clone" ./scripts/demo.sh --package build-pkg/PKG.BIN > "$w/real.out" 2>&1 || status=$?
  expect_eq "the package with the real library, exit status" 1 "$status"
  grep -qxF "Inventory collection failed" "$w/real.out" \
    || fail "the package with the real library said [$(cat "$w/real.out")]"
  grep -qxF "Release ID: DEMO1" "$(package_logs "$clone")/PKG.txt" \
    || fail "the package with the real library did not read its description"
  for drive in nvme0 nvme1 nvme2; do
    expect_eq "files of $drive after the package with the real library" "slot1.bin" \
      "$(ls "$clone/build/demo/scenario/received/$drive")"
  done
  # Packed with the simulated server's library, it updates the two drives its description names.
  try=$(readme_block "build-pkg/TRY.BIN")
  [ -n "$try" ] || fail "the README has no commands for a try with the simulated library"
  printf '%s' "$try" | in_clone "$clone" bash -s > "$w/try.out" 2>&1 \
    || fail "the README's try failed: $(cat "$w/try.out")"
  grep -qxF "== exit status 0" "$w/try.out" || fail "the try printed [$(cat "$w/try.out")]"
  served=$clone/build/demo
  for drive in nvme0 nvme1; do
    same_bytes "image $drive holds" "$served/firmware.bin" "$served/scenario/received/$drive/slot2.bin"
  done
  expect_eq "files of the drive the package does not name" "slot1.bin" "$(ls "$served/scenario/received/nvme2")"

  # Packed again with one's own image in the demo's (the commands' image line changed, as the README asks): the
  # package carries that image alone, which is the one the device module flashes (with two it fails every drive).
  mkdir -p "$clone/mine"
  cp "$w/firmware.bin" "$clone/mine/MY_NVME_FW.bin"
  sed 's|build/demo/payload/payload/DEMO_NVME_FW_2.0.0.bin|mine/MY_NVME_FW.bin|' "$w/pack.sh" > "$w/pack-mine.sh"
  grep -qF mine/MY_NVME_FW.bin "$w/pack-mine.sh" || fail "the README's packing commands copy no image to replace"
  in_clone "$clone" bash -s < "$w/pack-mine.sh" > "$w/pack-mine.out" 2>&1 \
    || fail "packing again with one's own image failed: $(cat "$w/pack-mine.out")"
  expect_eq "payload/ of the package packed again with one's own image" "payload/ payload/MY_NVME_FW.bin " \
    "$(zipinfo -1 "$pkg" 2> /dev/null | grep '^payload/' | sort | tr '\n' ' ')"
fi

if [ "$part" = own_package ]; then
  # ./scripts/demo.sh --package as a new user gives it files. What carries no package payload is refused in one
  # line before anything is built or run. Rows: the file given (a path in the clone)|how it is made|why it is no
  # package (empty: what file(1) says it is).
  clone=$w/clone
  make_clone "$clone"
  printf 'echo "a text file run as root"\n' > "$clone/notes.txt"
  (cd "$w/payload" && zip -q "$w/description-less.zip" PIEConfig.xml)
  cat "$bin/Parcelon" "$w/description-less.zip" > "$clone/no-description.BIN"
  for row in "notes.txt|" "test_support/e2e_demo/qulmtulseninstall.sh|" "test_support/e2e_demo/PIEConfig.xml|" \
      "build/bin/Parcelon|it is an executable with no ZIP archive after it" \
      "no-description.BIN|its ZIP archive holds no package.xml at its top"; do
    IFS='|' read -r given why <<< "$row"
    [ -n "$why" ] || why="it is $(file -b "$clone/$given")"
    rm -f "$clone.stubs/cmake.log"
    status=0
    in_clone "$clone" ./scripts/demo.sh --package "$given" > "$w/refused.out" 2> "$w/refused.err" || status=$?
    expect_eq "$given: exit status" 2 "$status"
    expect_eq "$given: what was said" \
      "demo.sh: --package: $given is no package (an executable followed by its payload, a ZIP archive holding package.xml): $why" \
      "$(cat "$w/refused.err")"
    expect_eq "$given: printed" "" "$(cat "$w/refused.out")"
    [ ! -e "$clone/build/demo" ] || fail "$given: the simulated server was made for it"
    ! grep -q -- "--build" "$clone.stubs/cmake.log" 2> /dev/null || fail "$given: built for it"
  done

  # An executable with an archive holding package.xml runs; one that is no package of this kind leaves no log, and
  # that is said.
  (cd "$w/payload" && zip -q "$w/description.zip" package.xml)
  cat /bin/true "$w/description.zip" > "$clone/true-with-description.BIN"
  status=0
  in_clone "$clone" ./scripts/demo.sh --package true-with-description.BIN > "$w/no-log.out" 2>&1 || status=$?
  expect_eq "a run that leaves no log, exit status" 0 "$status"
  expect_eq "a run that leaves no log, its last line" \
    "== it left no package log (nothing in build/demo/runs/package/root/var/log/zorv/updatepackage/log/)" \
    "$(tail -1 "$w/no-log.out")"
  # Started from another folder, the demo names its logs' folder from there: relative to it when they lie under it,
  # else in full. Rows: the folder|the demo and the package as named from there|the logs' folder as named there.
  for row in "$clone/build|../scripts/demo.sh ../true-with-description.BIN|demo/runs/package/root/var/log/zorv/updatepackage/log/" \
      "/|$clone/scripts/demo.sh $clone/true-with-description.BIN|$clone/build/demo/runs/package/root/var/log/zorv/updatepackage/log/"; do
    IFS='|' read -r folder named logs_named <<< "$row"
    read -r demo package <<< "$named"
    status=0
    (cd "$folder" && PATH="$clone.stubs:$PATH" "$demo" --package "$package") > "$w/elsewhere.out" 2>&1 || status=$?
    expect_eq "a run from $folder, exit status" 0 "$status"
    expect_eq "a run from $folder, its last line" "== it left no package log (nothing in $logs_named)" \
      "$(tail -1 "$w/elsewhere.out")"
  done

  # The interactive update on the user's terminal: keys typed before it starts are dropped, its question shows
  # before it is answered, and a Ctrl-C typed at it neither ends the demo nor hides how the run ended. The terminal
  # holds a typed-ahead "y" line before the demo starts (the shell in front waits until it is there).
  status=0
  in_clone "$clone" "$bin/zpkg-pty-run" --input 'y\n' --interrupt-when "text:Continue? Y/N" \
    --type-when "text:^C" 'n\n' --timeout 300 -- \
    bash -c 'until read -r -t 0; do sleep 0.05; done; exec "$@"' typed-ahead \
    ./scripts/demo.sh --package "$w/PKG.BIN" -- > "$w/interactive.out" 2>&1 || status=$?
  expect_eq "interactive run, exit status" 0 "$status"
  shown=$(tr -d '\r' < "$w/interactive.out" | sed -n '/^== \.\/PKG\.BIN (/,$p')
  expect_eq "interactive run, the end of what the terminal showed" "Continue? Y/N
^Cn
n entered; user chose not to update
== Ctrl-C came while it ran
== exit status 0
== its logs and message file: build/demo/runs/package/root/var/log/zorv/updatepackage/log/" "$(tail -6 <<< "$shown")"
  ! grep -q "y entered" <<< "$shown" || fail "the keys typed before the run answered its question"
  expect_eq "interactive run, files of nvme0" "slot1.bin" "$(ls "$clone/build/demo/scenario/received/nvme0")"
fi

if [ "$part" = own_package_stops ]; then
  # ./scripts/demo.sh --package on the user's terminal, its package stopped while its update runs: by Ctrl-\ typed
  # there, by SIGTERM sent to the demo, by the terminal hung up. The demo waits for the package, holds build/'s lock
  # until the package and its isolation have ended (a second demo started meanwhile is refused) and then says how the
  # run ended, the package's own status and where its logs are, which were copied whole. The package is the demo's,
  # its update's module command a start script that notes each stop the package passes on to it and then waits for
  # the test's go before it becomes the module (which, told of the stop as it makes itself known, ends at once).
  clone=$w/clone
  make_clone "$clone"
  printf 'echo "a text file run as root"\n' > "$clone/notes.txt"
  # Made by the run: the demo makes build/demo anew before its package starts.
  marks=$clone/build/demo/marks
  # held_package FILE CALL UNTIL: the demo's package as FILE in the clone, its module command a start script that,
  # for the call with CALL among its arguments (-i the inventory, -u the update), notes each stop the package passes
  # on to it (marks/told) and that it runs (marks/held), and waits until marks/UNTIL is there before it becomes the
  # module (which, told of a stop as it makes itself known, ends at once).
  held_package() {
    local payload=$w/held-payload
    rm -rf "$payload"
    cp -R "$w/payload" "$payload"
    {
      echo '#!/bin/sh'
      echo "case \" \$* \" in *\" $2 \"*)"
      echo "  mkdir -p $marks"
      echo "  for s in INT QUIT TERM HUP; do trap \"echo \$s >> $marks/told\" \$s; done"
      echo "  : > $marks/held"
      echo "  i=0; while [ ! -e $marks/$3 ] && [ \$i -lt 3000 ]; do sleep 0.1; i=\$((i + 1)); done ;;"
      echo 'esac'
      echo 'exec ./Drivesmith "$@"'
    } > "$payload/start.sh"
    chmod 755 "$payload/start.sh"
    sed -i 's|<Startfile>Drivesmith<|<Startfile>start.sh<|; s|<Command>Drivesmith |<Command>start.sh |' \
      "$payload/PIEConfig.xml"
    "$(demo_built_file "$bin" parcelon-pack)" "$(demo_built_file "$bin" Parcelon)" "$payload" "$clone/$1" \
      > /dev/null || fail "parcelon-pack $1"
  }
  held_package STOPPED.BIN -u go
  # The processes of the clone's runs, by the scenario folder in their environment.
  run_processes() {
    grep -lzxF "HOLLIN_SIM_SCENARIO=$clone/build/demo/scenario" /proc/[0-9]*/environ 2> /dev/null \
      | while read -r file; do tr '\0' ' ' < "${file%/environ}/cmdline" 2> /dev/null; echo; done | grep -v '^$'
  }
  logs=$clone/build/demo/runs/package/root/var/log/zorv/updatepackage/log
  # Rows: the row|the signal the package takes|how the demo names it (none: the terminal is gone)|the terminal's
  # step once the update's module command runs (zpkg-pty-run).
  for row in "quit|QUIT|Ctrl-\\|--type-when file:$marks/held "$'\x1c' \
      "term|TERM|SIGTERM|--signal-when file:$marks/held TERM" \
      "hang-up|HUP||--hangup-when file:$marks/held"; do
    IFS='|' read -r name signal said step <<< "$row"
    read -r -a steps <<< "$step"
    out=$w/stops-$name.out
    rm -rf "$marks"
    in_clone "$clone" "$bin/zpkg-pty-run" "${steps[@]}" --timeout 300 -- ./scripts/demo.sh --package STOPPED.BIN \
      > "$out" 2>&1 &
    demo_job=$!
    # The package took the stop and passed it on (or the demo ended first).
    pause_open pause
    for ((i = 0; i < 1500; i++)); do
      [ -s "$marks/told" ] && break
      kill -0 "$demo_job" 2> /dev/null || break
      pause "$pause" 0.1
    done
    pause_close "$pause"
    expect_eq "$name: the stop the package passed on to its module" "$signal" "$(head -1 "$marks/told" 2> /dev/null)"
    kill -0 "$demo_job" 2> /dev/null || fail "$name: the demo ended while its package still ran"
    status=0
    in_clone "$clone" ./scripts/demo.sh --package notes.txt > "$w/second.out" 2> "$w/second.err" || status=$?
    expect_eq "$name: a second demo meanwhile, exit status" 1 "$status"
    expect_eq "$name: a second demo meanwhile, what it said" \
      "demo.sh: another demo or a test run is using build/ in this clone (it holds build/demo.lock): run it again once that one has ended" \
      "$(cat "$w/second.err")"
    kill -0 "$demo_job" 2> /dev/null || fail "$name: the demo ended while its package still ran"
    touch "$marks/go"
    status=0
    wait "$demo_job" || status=$?
    expect_eq "$name: processes of the run left when the demo ended" "" "$(run_processes)"
    expect_eq "$name: exit status (the package's)" 1 "$status"
    grep -qxF "Interrupted by SIG$signal, the run ends as a failure." "$logs/STOPPED.txt" \
      || fail "$name: the package log does not say the run was interrupted by SIG$signal"
    expect_eq "$name: package log ending" "Update Package finished.  Exit code = 1" \
      "$(grep -v '^$' "$logs/STOPPED.txt" | tail -2 | head -1)"
    grep -qF "The run was interrupted by SIG$signal and did not complete." "$logs/support/Ulvo_messages.json" \
      || fail "$name: the message file does not say the run was interrupted"
    for drive in nvme0 nvme1; do
      expect_eq "$name: files of $drive" "slot1.bin" "$(ls "$clone/build/demo/scenario/received/$drive")"
    done
    shown=$(tr -d '\r' < "$out")
    # A program the shell waited for ended on a signal: its job line.
    ! grep -E 'line [0-9]+: +[0-9]+ ' <<< "$shown" || fail "$name: a job's end was reported"
    if [ -n "$said" ]; then
      expect_eq "$name: the end of what the terminal showed" "== $said came while it ran
== exit status 1
== its logs and message file: build/demo/runs/package/root/var/log/zorv/updatepackage/log/" "$(tail -3 <<< "$shown")"
    fi
    touch "$marks/go"
    for ((i = 0; i < 600; i++)); do [ -z "$(run_processes)" ] && break; sleep 0.1; done
  done

  # A key typed while the interactive run collects its inventory answers nothing: the question waits for one typed
  # for it. The inventory's module command is held until the terminal has echoed the key.
  held_package TYPED.BIN -i typed
  rm -rf "$marks"
  status=0
  in_clone "$clone" "$bin/zpkg-pty-run" --type-when "file:$marks/held" 'y\n' \
    --touch-when 'text:y\n' "$marks/typed" --type-when "text:Continue? Y/N" 'n\n' --timeout 300 -- \
    ./scripts/demo.sh --package TYPED.BIN -- > "$w/typed.out" 2>&1 || status=$?
  expect_eq "a key typed during the inventory, exit status" 0 "$status"
  shown=$(tr -d '\r' < "$w/typed.out")
  expect_eq "a key typed during the inventory, the end of what the terminal showed" "Continue? Y/N
n
n entered; user chose not to update
== exit status 0
== its logs and message file: build/demo/runs/package/root/var/log/zorv/updatepackage/log/" "$(tail -5 <<< "$shown")"
  ! grep -q "y entered" <<< "$shown" || fail "the key typed during the inventory answered the question"
  for drive in nvme0 nvme1; do
    expect_eq "a key typed during the inventory, files of $drive" "slot1.bin" \
      "$(ls "$clone/build/demo/scenario/received/$drive")"
  done
fi

# The server's IPMI driver and usb_storage were loaded already: no run loads or unloads a kernel module.
grep -E '^(modprobe|rmmod|insmod)' "$w/stubs/calls.log" "$w/clone/build/demo/stubs/calls.log" 2> /dev/null \
  && fail "a run loaded or unloaded a kernel module"
# Every run that asked the controller reached it at its device node, and its server had nothing to report.
grep -lF "Can't open IPMI device" "$w"/runs/*/out && fail "a run found no IPMI device node"
[ ! -s "$w/host/bmc-node.log" ] || fail "the controller's server reported: $(cat "$w/host/bmc-node.log")"

if [ "$failures" -ne 0 ]; then
  for run in "$w"/runs/*; do echo "== $(basename "$run") (exit $(cat "$run/status"))"; cat "$run/out"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
