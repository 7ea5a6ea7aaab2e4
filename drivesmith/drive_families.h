#pragma once

#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include <memory>
#include <string>
#include <vector>

// The drive families the drivers ask for drives, in the order their records reach the documents: drives attached
// to the processor's PCIe lanes, then drives behind Ravox controllers, then drives behind Ravox 12 controllers.
// Each family is an adapter behind one of the interfaces below.
//
// Rules every adapter keeps:
// - Records are created with new and appended to the list handed in; from then on the list (and the driver that
//   owns it) owns them. A record an adapter takes out of the list again is deleted by whoever takes it out.
// - Discovery fills each record through setBasicDeviceInfo (nvme_common_utils.h) after storing its PCI
//   identifiers, and sets its status (0 found, 1 failed), version and enumeration id.
// - An update never touches a drive before the list went through FilterSupportedDeviceInfo: a drive that
//   package.xml does not list is never flashed, and is no longer in the list, so it is not reported either.
// - An update records per drive the status (0 updated, 1 failed), the message, and whether a reboot or a cold
//   power cycle is needed; it returns true when at least one drive was updated. A drive left in the list whose
//   status still says 0 is reported as updated, so an adapter sets 1 on every drive it tried and failed.
// - Failures are results and record fields; an exception that leaves an adapter ends the driver's run.

using DeviceList = std::vector<CDeviceInfo*>;

// Runs one family on a fresh list and appends the records it left there to `into`, also when the family throws,
// so that every record a family created has an owner. Returns the family's result.
template <class Fill>
bool CollectFamily(DeviceList& into, Fill&& fill) {
    DeviceList family;
    struct Join {
        DeviceList& into;
        DeviceList& family;
        ~Join() {
            try {
                into.insert(into.end(), family.begin(), family.end());
            } catch (...) {
                for (CDeviceInfo* device : family) delete device;
            }
        }
    } join{into, family};
    return fill(family);
}

// Drives attached to the processor's PCIe lanes, through the NVMe access library.
class ICpuAttachedFamily {
public:
    // Ends the adapter. The processor-attached adapter is one process-wide instance: destroying this object ends
    // that instance (library unloaded, hardware-access component uninstalled), so that a driver built later in
    // the same run starts with a fresh one.
    virtual ~ICpuAttachedFamily() = default;

    // Appends one record per drive found; true when at least one was appended.
    virtual bool DiscoverNVMeDevices(DeviceList& devices) = 0;

    // Flashes the image into the drives of `devices`, which DiscoverNVMeDevices filled just before (the update
    // driver calls this only when it found drives). Filters first (see the rules above).
    virtual bool UpdateNVMeDevices(DeviceList& devices, std::string imagePath) = 0;
};

// Drives behind the RAID controllers of one family (Ravox, or Ravox 12), through the controller vendor's library.
class IRaidDriveFamily {
public:
    virtual ~IRaidDriveFamily() = default;

    // Appends one record per drive found behind every controller of the family; true when at least one was
    // appended.
    virtual bool DiscoverRAIDNVMeDevices(DeviceList& devices) = 0;

    // Discovers the family's drives itself into the (empty) list, filters them, flashes the image into those
    // left and records their results.
    virtual bool UpdateRAIDNVMeDevices(DeviceList& devices, std::string imagePath) = 0;
};

// One driver's set of adapters. A null processor-attached adapter means it could not be created; the drivers
// then log an error and still ask the other families.
struct DriveFamilies {
    std::unique_ptr<ICpuAttachedFamily> cpuAttached;
    std::unique_ptr<IRaidDriveFamily> ravox;
    std::unique_ptr<IRaidDriveFamily> ravox12;
};

// The adapters of this Drivesmith build, fresh for each driver.
DriveFamilies CreateDriveFamilies();
