#!/usr/bin/env python3
"""Prints what the demo did, for a reader new to the project.

  summary.py WORK BEFORE_INVENTORY AFTER_INVENTORY UPDATE_RUN [LATER_RUN...]

WORK is make_demo.sh's folder; the others name runs below WORK/runs (see demo_lib.sh). The drives' update
results are UPDATE_RUN's; every run's exit status is listed."""
import os
import sys
import xml.etree.ElementTree as ET


def drives(inventory):
    """serial -> (model, revision, display name) from a device module's inv.xml."""
    found = {}
    if not os.path.exists(inventory):
        return found
    for device in ET.parse(inventory).getroot().iter("Device"):
        serial = device.get("enum", "").replace("Serial Number: ", "")
        app = device.find("Application")
        model = app.get("display", "").replace("Drivesmith Model Number: ", "") if app is not None else ""
        revision = app.get("version", "") if app is not None else ""
        found[serial] = (model, revision, device.get("display", ""))
    return found


def results(package_log):
    """device name -> message, from the "Device name : " blocks of a package log (the run's own update.xml goes
    with its temporary folder)."""
    got = {}
    if not os.path.exists(package_log):
        return got
    with open(package_log, errors="replace") as f:
        lines = [line.strip() for line in f if line.strip()]
    for i, line in enumerate(lines):
        if line.startswith("Device name : "):
            rest = [l for l in lines[i + 1:i + 3] if not l.startswith("Application name")]
            if rest:
                got[line[len("Device name : "):]] = rest[0]
    return got


def package_log(runs, run):
    return os.path.join(runs, run, "root", "var", "log", "zorv", "updatepackage", "log", "PKG.txt")


def main():
    work, before_run, after_run, updates = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    runs = os.path.join(work, "runs")
    before = drives(os.path.join(runs, before_run, "extract", "inv.xml"))
    after = drives(os.path.join(runs, after_run, "extract", "inv.xml"))
    outcome = results(package_log(runs, updates[0]))

    print("Drives on the simulated server (serial, model, firmware revision before -> after, update result):")
    if not before:
        print("  none read: the inventory before the update listed no drive (%s)"
              % os.path.join(runs, before_run, "out"))
    for serial in sorted(before):
        model, revision, name = before[serial]
        listed = not name.startswith("Drivesmith Model Number")
        new = after.get(serial, ("", "?", ""))[1]
        message = outcome.get(name) if listed else "not updated: the package does not list this model"
        print("  %-10s %-22s %-6s -> %-6s %s" % (serial, model, revision, new, message or "no update result"))
    if before and not after:
        print("  (?: the inventory after the update listed no drive (%s))" % os.path.join(runs, after_run, "out"))
    for run in updates:
        folder = os.path.join(runs, run)
        with open(os.path.join(folder, "status")) as f:
            status = f.read().strip()
        print("Run '%s': exit status %s" % (run, status))
        print("  what it printed:    %s" % os.path.join(folder, "out"))
        logs = os.path.dirname(package_log(runs, run))
        print("  package logs:       %s" % logs)
        print("  message file:       %s" % os.path.join(logs, "support", "Ulvo_messages.json"))
    print("Simulated drives (what each holds, every request they received): %s" % os.path.join(work, "scenario"))
    print("Simulated management controller (every request it received and its answer): %s"
          % os.path.join(work, "host", "ipmi.log"))


if __name__ == "__main__":
    main()
