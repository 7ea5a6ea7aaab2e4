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
# module flashes the first drive; readme_package: the README's packing commands as written, and the try of the
# package they make in the demo's isolation, with the real NVMe library and with the simulated server's.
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

"$DEMO_ROOT/test_support/e2e_demo/make_demo.sh" "$bin" "$DEMO_WORK" || { echo "FAIL: make_demo.sh"; exit 1; }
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
      for ((i = 0; i < 1800; i++)); do
        [ -e "$gate.waiting" ] && break
        sleep 0.1
      done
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
  for ((i = 0; i < 1800; i++)); do
    [ -e "$gate.waiting" ] && break
    sleep 0.1
  done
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

if [ "$part" = readme_package ]; then
  # The README's commands of "A package for a real server", as written, run from a clone's root whose build/bin is
  # this build's and whose build/demo is the demo made above: the package, then the try in the demo's isolation.
  # readme_block MARKER: the README's indented block of commands that holds MARKER, unindented.
  readme_block() {
    awk -v marker="$1" '
      /^    / { block = block substr($0, 5) "\n"; if (index($0, marker)) found = 1; next }
      { if (found) { printf "%s", block; exit } block = "" }
      END { if (found) printf "%s", block }' "$DEMO_ROOT/README.md"
  }
  clone=$w/clone
  mkdir -p "$clone/build"
  ln -s "$bin" "$clone/build/bin"
  ln -s "$w" "$clone/build/demo"
  ln -s "$DEMO_ROOT/test_support" "$clone/test_support"
  # The clone's other entries, empty: a command that wrote at the root would meet a source folder of the same name
  # there (Parcelon), as in a clone.
  for entry in "$DEMO_ROOT"/*; do
    name=$(basename "$entry")
    case $name in build* | test_support) continue ;; esac
    if [ -d "$entry" ]; then mkdir "$clone/$name"; else touch "$clone/$name"; fi
  done
  pack=$(readme_block "build/bin/parcelon-pack build-pkg/Parcelon build-pkg/PAYLOAD build-pkg/PKG.BIN")
  [ -n "$pack" ] || fail "the README has no packing commands"
  # As a POSIX shell runs them, each command judged.
  (cd "$clone" && sh -e -c "$pack") > "$w/readme-pack.out" 2>&1 \
    || fail "the README's packing commands failed: $(cat "$w/readme-pack.out")"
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

  # The try, as scripts/demo.sh --package runs it: the package under its own name in a folder of its own.
  own() {  # NAME FILE: runs FILE as NAME with -q
    mkdir -p "$w/own-$1"
    cp "$2" "$w/own-$1/"
    demo_run_executable "$1" "$w/own-$1" "./$(basename "$2")" -q
  }
  # The isolation's udev rule folders are its own: on this machine's, the rule files a run installs and removes
  # would replace and then delete files of the same names. Without them no package of this part runs.
  demo_run_executable udev_folders "$w" bash -c \
    'for d in /etc/udev/rules.d /lib/udev/rules.d /run/udev/rules.d; do [ ! -d "$d" ] || mountpoint -q "$d" || echo "$d"; done'
  expect_eq "udev rule folders of this machine's in the isolation" "" "$(cat "$w/runs/udev_folders/out")"
  [ "$failures" -eq 0 ] || { echo "FAIL: the packages were not run"; exit 1; }
  # With the real library the package finds no drive: it extracts itself and reads its description, and stops
  # after the inventory.
  own real "$pkg"
  expect_eq "the package with the real library, exit status" 1 "$(demo_status real)"
  grep -qxF "Inventory collection failed" "$w/runs/real/out" || fail "the package with the real library said [$(cat "$w/runs/real/out")]"
  grep -qxF "Release ID: DEMO1" "$w/runs/real/root/var/log/zorv/updatepackage/log/PKG.txt" \
    || fail "the package with the real library did not read its description"
  for drive in nvme0 nvme1 nvme2; do
    expect_eq "files of $drive after the package with the real library" "slot1.bin" "$(ls "$w/scenario/received/$drive")"
  done
  # Packed with the simulated server's library, it updates the two drives its description names.
  try=$(readme_block "build-pkg/TRY.BIN" | grep -v '^\./scripts/demo\.sh ')
  [ -n "$try" ] || fail "the README has no commands for a try with the simulated library"
  (cd "$clone" && sh -e -c "$try") > "$w/readme-try.out" 2>&1 || fail "the README's try commands failed: $(cat "$w/readme-try.out")"
  own simulated "$clone/build-pkg/TRY.BIN"
  expect_eq "the package with the simulated library, exit status" 0 "$(demo_status simulated)"
  for drive in nvme0 nvme1; do
    same_bytes "image $drive holds" "$w/firmware.bin" "$w/scenario/received/$drive/slot2.bin"
  done
  expect_eq "files of the drive the package does not name" "slot1.bin" "$(ls "$w/scenario/received/nvme2")"
fi

# The server's IPMI driver and usb_storage were loaded already: no run loads or unloads a kernel module.
grep -E '^(modprobe|rmmod|insmod)' "$w/stubs/calls.log" && fail "a run loaded or unloaded a kernel module"
# Every run that asked the controller reached it at its device node, and its server had nothing to report.
grep -lF "Can't open IPMI device" "$w"/runs/*/out && fail "a run found no IPMI device node"
[ ! -s "$w/host/bmc-node.log" ] || fail "the controller's server reported: $(cat "$w/host/bmc-node.log")"

if [ "$failures" -ne 0 ]; then
  for run in "$w"/runs/*; do echo "== $(basename "$run") (exit $(cat "$run/status"))"; cat "$run/out"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
