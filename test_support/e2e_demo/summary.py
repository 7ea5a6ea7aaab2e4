#!/usr/bin/env python3
"""Prints what the demo did, for a reader new to the project.

  summary.py WORK BEFORE_INVENTORY AFTER_INVENTORY [UPDATE_RUN...]

WORK is make_demo.sh's folder; the others name runs below WORK/runs (see demo_lib.sh)."""
import os
import sys
import xml.etree.ElementTree as ET


def drives(inventory):
    """serial -> (model, revision, name the package gives it) from a device module's inv.xml."""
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


def find(root, name):
    for folder, _, files in sorted(os.walk(root)):
        if name in files:
            return os.path.join(folder, name)
    return None


def results(update_xml):
    """serial -> (result, message) from an update.xml."""
    got = {}
    if update_xml is None:
        return got
    for device in ET.parse(update_xml).getroot().iter("Device"):
        serial = device.get("enum", "").replace("Serial Number: ", "")
        status = device.find("Application/SPStatus")
        if status is None:
            continue
        message = status.find("Message")
        ok = status.get("result") == "true"
        got[serial] = ("updated" if ok else "failed", message.text if message is not None else "")
    return got


def main():
    work, before_run, after_run, updates = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    runs = os.path.join(work, "runs")
    before = drives(os.path.join(runs, before_run, "extract", "inv.xml"))
    after = drives(os.path.join(runs, after_run, "extract", "inv.xml"))
    outcome = {}
    for run in updates:
        outcome.update(results(find(os.path.join(runs, run), "update.xml")))

    print("Drives on the simulated server (serial, model, firmware revision before -> after, update result):")
    for serial in sorted(before):
        model, revision, name = before[serial]
        listed = "" if name.startswith("Drivesmith Model Number") else " (listed in the package as %s)" % name
        new = after.get(serial, ("", "?", ""))[1]
        result, message = outcome.get(serial, ("not updated", "the package does not list this model"
                                               if not listed else "no update ran"))
        print("  %-10s %-24s %-6s -> %-6s %s: %s%s" % (serial, model, revision, new, result, message, listed))
    for run in updates:
        folder = os.path.join(runs, run)
        with open(os.path.join(folder, "status")) as f:
            status = f.read().strip()
        print("Run '%s': exit status %s" % (run, status))
        print("  what it printed:    %s" % os.path.join(folder, "out"))
        logs = os.path.join(folder, "root", "var", "log", "zorv", "updatepackage", "log")
        print("  package logs:       %s" % logs)
        for document in ("inv.xml", "update.xml", "validation.xml", "sp_inv.xml"):
            path = find(folder, document)
            if path:
                print("  %-19s %s" % (document + ":", path))
    print("Simulated drives (what each holds, every request they received): %s" % os.path.join(work, "scenario"))


if __name__ == "__main__":
    main()
