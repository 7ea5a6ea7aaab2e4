/*
 * Decides whether two dependency records describe the same dependency, by plain, case-sensitive
 * comparison of their identifying fields.
 */
#include "yrsa_YrsaBaseUtils/swcomponent/package_records.h"

namespace swcomponent {

// Parent data, release id, context, platforms and operating systems do not count here; a caller
// for whom the parent matters has to compare parentComponentID itself.
bool SDependencyInfo::sameRecordAs(const SDependencyInfo& other) const {
    return componentType == other.componentType && componentID == other.componentID &&
           dependencyType == other.dependencyType && version == other.version && display == other.display &&
           detail == other.detail && filePath == other.filePath &&
           pciInfo.componentID == other.pciInfo.componentID && pciInfo.deviceID == other.pciInfo.deviceID &&
           pciInfo.subDeviceID == other.pciInfo.subDeviceID && pciInfo.vendorID == other.pciInfo.vendorID &&
           pciInfo.subVendorID == other.pciInfo.subVendorID;
}

}  // namespace swcomponent
