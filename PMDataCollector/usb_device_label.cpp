// PLACEHOLDER (not committed): replaced by the search over the shared staging-disk library.
#include "PMDataCollector/usb_device.h"

bool USBDevice::GetDeviceWithLabel(std::string& device) {
    (void)device;
    return true;
}
