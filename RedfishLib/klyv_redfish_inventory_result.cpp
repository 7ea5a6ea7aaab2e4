/*
 * Collects the device records of an inventory in one list and deletes them together with the
 * result.
 */
#include "RedfishLib/klyv_redfish_inventory_result.h"

#include <new>

KlyvImplRedfishInventoryResult::~KlyvImplRedfishInventoryResult() {
    for (IKlyvDeviceInfo* device : mDevices) delete device;
}

void KlyvImplRedfishInventoryResult::SetDeviceList(const std::vector<IKlyvDeviceInfo*>& devices) {
    // A pointer may be appended only once, since the destructor deletes each entry.
    mDevices.insert(mDevices.end(), devices.begin(), devices.end());
}

void KlyvImplRedfishInventoryResult::AddDevice(const KlyvImplDeviceInfo& device) {
    mDevices.push_back(new (std::nothrow) KlyvImplDeviceInfo(device));
}
