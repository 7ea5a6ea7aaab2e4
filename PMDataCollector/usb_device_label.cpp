#include "PMDataCollector/staging_disk_search.h"
#include "PMDataCollector/usb_device.h"

bool USBDevice::GetDeviceWithLabel(std::string& device) {
    // The lists are this object's and kept across attempts (sg_devices grows with each one, entries of `devices`
    // are overwritten), as the search expects of its caller.
    return SearchStagingDisks(sg_unavailable != 0, sg_devices, devices, label, device);
}
