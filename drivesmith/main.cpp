/*
 * Exits with what RunDrivesmith returns when given the default driver factory.
 */
#include "drivesmith/device_drivers.h"
#include "drivesmith/drivesmith_entry.h"

int main(int argc, char* argv[]) { return RunDrivesmith(argc, argv, DefaultDeviceDriverFactory()); }
