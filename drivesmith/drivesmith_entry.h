#pragma once

#include "drivesmith/device_drivers.h"

// The whole Drivesmith run: command line, module log, inventory then update. Returns the process exit status:
// 1 for a rejected command line, 0 otherwise (the per-drive results travel in the result document). A signal that
// asked the module to end while a drive was flashed ends the process on that signal once the run is complete
// (flash_signal_hold.h); one that came at any other moment ended it at once.
int RunDrivesmith(int argc, char* argv[], IDeviceDriverFactory& drivers);
