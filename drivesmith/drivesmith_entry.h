#pragma once

#include "drivesmith/device_drivers.h"

// The whole Drivesmith run: command line, module log, inventory then update. Returns the process exit status:
// 1 for a rejected command line, 0 otherwise (the per-drive results travel in the result document).
int RunDrivesmith(int argc, char* argv[], IDeviceDriverFactory& drivers);
