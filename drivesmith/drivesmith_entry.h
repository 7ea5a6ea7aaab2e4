#pragma once

#include "drivesmith/device_drivers.h"

// The whole Drivesmith run: command line, module log, inventory then update. Returns the process exit status:
// 1 for a rejected command line and for a result document that could not be written whole (after the end steps,
// with the line "Drivesmith: the result document could not be written: <file name or standard output>: <error
// text>" on standard error), 0 otherwise (the per-drive results travel in the result document). A signal that
// asked the module to end is recorded and ends the process on that signal once the work it leaves to do is done
// (flash_signal_hold.h): before any drive's flash the rest of the run is skipped; from the first flash on the
// drives handled are reported and the end steps run.
int RunDrivesmith(int argc, char* argv[], IDeviceDriverFactory& drivers);
