#pragma once

// The diagnostic line of the staging-device code: "<source file>:<line> <text>" on the standard error stream.
#include "PMDataCollector/usb_device.h"

#define USB_LOG(text) USBDevice::LogLine(__FILE__, __LINE__, (text))
