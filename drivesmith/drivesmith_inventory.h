#pragma once

#include "drivesmith/device_drivers.h"
#include "drivesmith/drive_families.h"

#include <string>

// The inventory run ("-i"): every drive the families see, processor-attached first, then Ravox, then Ravox 12,
// unfiltered, written as the inventory document.
class CDrivesmithInventory : public IDeviceInventory {
public:
    CDrivesmithInventory(std::string outputFileName, DriveFamilies families);
    // Ends the processor-attached adapter, then the Ravox adapters, then deletes every record.
    ~CDrivesmithInventory() override;

    CDrivesmithInventory(const CDrivesmithInventory&) = delete;
    CDrivesmithInventory& operator=(const CDrivesmithInventory&) = delete;

    // One inventory run and its document. The returned pointers stay owned by the driver.
    std::vector<CDeviceInfo*> GetInventory() override;

    void getDeviceInventory();
    void getCpuAttachedNVMEInventory(DeviceList& devices);
    void getSwRaidNVMEInventory() {}
    bool getRavoxRaidNVMEInventory(DeviceList& devices);
    bool getRAVOX12NVMEInventory(DeviceList& devices);

private:
    DriveFamilies m_families;
    DeviceList m_devices;
    std::string m_strOutputFileName;
};
