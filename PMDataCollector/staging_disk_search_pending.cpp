// The staging-disk search of a package executable built before the shared search is part of it: the scan cannot
// run, so every attempt of getDevicePath logs "GetDevice Failed. Re-trying" and the collector ends its staging
// session without a copy (the update permissions then stay as they are, every update allowed).
#include "PMDataCollector/staging_disk_search.h"
#include "PMDataCollector/usb_device_log.h"

bool SearchStagingDisks(bool /*skipSg*/, std::vector<std::string>& /*sgList*/,
                        std::map<std::string, SGDeviceEntry>& /*devices*/, const std::string& /*label*/,
                        std::string& /*device*/) {
    USB_LOG("GetDeviceWithLabel: the staging-disk search is not part of this build");
    return false;
}
