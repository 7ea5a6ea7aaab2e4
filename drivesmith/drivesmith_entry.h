#pragma once

#include "drivesmith/device_drivers.h"

// The whole Drivesmith run: command line, module log, inventory then update. Returns the process exit status:
// 1 for a rejected command line, for a vendor library that let an exception out (after the end steps, with the
// line library_entry.h names on standard error) and for a result document that could not be written whole (after
// the end steps, with the line "Drivesmith: the result document could not be written: <file name or standard
// output>: <error text>" on standard error, the last), 0 otherwise (the per-drive results travel in the result
// document). A signal that asked the module to end is recorded and ends the process on that signal once the work
// it leaves to do is done (flash_signal_hold.h): before any drive's flash the rest of the run is skipped; from the
// first flash on the drives handled are reported and the end steps run.
// Within a package's run (sysio/main_process.h) the module keeps its record as it goes: made known with the mode its
// parsed command line asks for ("inventory", "update", both, or none for a version check, the usage or a rejected
// command line), each helper it starts (command_runner.h), each drive as it takes its image (RecordImageTaken), and,
// the very last thing, its own end: "end exit <status>" as it returns, or "end signal <n>" right before it ends on a
// recorded stop.
int RunDrivesmith(int argc, char* argv[], IDeviceDriverFactory& drivers);
