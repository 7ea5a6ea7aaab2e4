#include "drivesmith/device_drivers.h"

namespace {

// The inventory and update drivers plug in here. Until they do, the module writes no result document, so the
// package runner sees the run as failed rather than reading an empty inventory as "no drives".
class CDrivesmithDriverFactory : public IDeviceDriverFactory {
public:
    std::unique_ptr<IDeviceInventory> CreateInventory(const std::string&) override { return nullptr; }
    std::unique_ptr<IDeviceExecution> CreateUpdate(const std::string&) override { return nullptr; }
};

}  // namespace

IDeviceDriverFactory& DefaultDeviceDriverFactory() {
    static CDrivesmithDriverFactory factory;
    return factory;
}
