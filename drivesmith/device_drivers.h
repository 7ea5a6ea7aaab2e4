#pragma once

#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include <memory>
#include <string>
#include <vector>

// The inventory run ("-i"): finds the drives and writes the inventory document to the output file (standard
// output when the name is empty). The returned records stay owned by the driver.
class IDeviceInventory {
public:
    virtual ~IDeviceInventory() = default;
    virtual std::vector<CDeviceInfo*> GetInventory() = 0;
};

// The update run ("-u"): flashes the package's image into the supported drives and writes the update document.
class IDeviceExecution {
public:
    virtual ~IDeviceExecution() = default;
    virtual std::vector<CDeviceInfo*> Update() = 0;
};

// Builds the drivers for one run. A null driver means this build has no such driver.
class IDeviceDriverFactory {
public:
    virtual ~IDeviceDriverFactory() = default;
    virtual std::unique_ptr<IDeviceInventory> CreateInventory(const std::string& outputFileName) = 0;
    virtual std::unique_ptr<IDeviceExecution> CreateUpdate(const std::string& outputFileName) = 0;
};

// The drivers of the Drivesmith executable.
IDeviceDriverFactory& DefaultDeviceDriverFactory();
