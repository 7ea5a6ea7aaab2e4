/*
 * Asks the drive families for their drives one after another and turns the joined records into the
 * inventory document. Each family fills a list of its own, which CollectFamily appends to
 * m_devices even when the family throws, so the destructor can delete the records. A recorded stop
 * is looked for between families and before the document; a missing adapter is logged and costs
 * only that family's records.
 */
#include "drivesmith/drivesmith_inventory.h"

#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/module_log.h"
#include "drivesmith/nvme_common_utils.h"
#include "yrsa_YrsaBaseUtils/device/inventory_xml_writer.h"

#include <new>

CDrivesmithInventory::CDrivesmithInventory(std::string outputFileName, DriveFamilies families)
    : m_families(std::move(families)), m_strOutputFileName(std::move(outputFileName)) {}

CDrivesmithInventory::~CDrivesmithInventory() {
    // Spelled out because the members' own destruction would run the other way round, from ravox12
    // back to cpuAttached.
    m_families.cpuAttached.reset();
    m_families.ravox.reset();
    m_families.ravox12.reset();
    for (CDeviceInfo* device : m_devices) delete device;
}

std::vector<CDeviceInfo*> CDrivesmithInventory::GetInventory() {
    getDeviceInventory();
    // The run ends on the stop: a document cut short would list some drives as if they were all.
    if (SkipForStop("the inventory document")) return m_devices;
    std::unique_ptr<IDeviceXMLWriter> writer(new (std::nothrow) CInventoryXMLWriter());
    generateXML(writer, m_devices, m_strOutputFileName);
    return m_devices;
}

void CDrivesmithInventory::getDeviceInventory() {
    // The step returns nothing, so the lambda supplies the bool CollectFamily needs; none of the
    // three results is used, and a family without drives does not hold up the next.
    CollectFamily(m_devices, [this](DeviceList& list) {
        getCpuAttachedNVMEInventory(list);
        return true;
    });
    if (SkipForStop("the Ravox inventory")) return;
    CollectFamily(m_devices, [this](DeviceList& list) { return getRavoxRaidNVMEInventory(list); });
    if (SkipForStop("the Ravox 12 inventory")) return;
    CollectFamily(m_devices, [this](DeviceList& list) { return getRAVOX12NVMEInventory(list); });
}

void CDrivesmithInventory::getCpuAttachedNVMEInventory(DeviceList& devices) {
    if (!m_families.cpuAttached) {
        ModuleLog("ERROR: CDrivesmithInventory::getCpuAttachedNVMEInventory no CPU attached NVMe adapter");
        return;
    }
    if (m_families.cpuAttached->DiscoverNVMeDevices(devices)) {
        ModuleLog("INFO: CDrivesmithInventory::getCpuAttachedNVMEInventory CPU attached NVMe devices found");
    } else {
        ModuleLog("WARNING: CDrivesmithInventory::getCpuAttachedNVMEInventory no CPU attached NVMe device found");
    }
}

// False covers both a missing adapter and a family without drives; the error line marks the first
// case.
bool CDrivesmithInventory::getRavoxRaidNVMEInventory(DeviceList& devices) {
    if (!m_families.ravox) {
        ModuleLog("ERROR: CDrivesmithInventory::getRavoxRaidNVMEInventory no Ravox adapter");
        return false;
    }
    return m_families.ravox->DiscoverRAIDNVMeDevices(devices);
}

bool CDrivesmithInventory::getRAVOX12NVMEInventory(DeviceList& devices) {
    if (!m_families.ravox12) {
        ModuleLog("ERROR: CDrivesmithInventory::getRAVOX12NVMEInventory no Ravox 12 adapter");
        return false;
    }
    return m_families.ravox12->DiscoverRAIDNVMeDevices(devices);
}
