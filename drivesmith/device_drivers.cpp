#include "drivesmith/device_drivers.h"

#include "drivesmith/drive_families.h"
#include "drivesmith/drivesmith_inventory.h"
#include "drivesmith/drivesmith_update.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

namespace {

// Each driver gets its own set of adapters; the update driver runs in the executable's own folder, where the
// package runner extracted the payload.
class CDrivesmithDriverFactory : public IDeviceDriverFactory {
public:
    std::unique_ptr<IDeviceInventory> CreateInventory(const std::string& outputFileName) override {
        return std::make_unique<CDrivesmithInventory>(outputFileName, CreateDriveFamilies());
    }
    std::unique_ptr<IDeviceExecution> CreateUpdate(const std::string& outputFileName) override {
        return std::make_unique<CDrivesmithUpdate>(outputFileName, CreateDriveFamilies(),
                                                   CPlatformLayer::getCurrentProcessDirectory());
    }
};

}  // namespace

IDeviceDriverFactory& DefaultDeviceDriverFactory() {
    static CDrivesmithDriverFactory factory;
    return factory;
}
