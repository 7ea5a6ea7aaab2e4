#include "drivesmith/drive_families.h"

#include "drivesmith/cpu_attached_nvme_adapter.h"
#include "drivesmith/module_log.h"
#include "drivesmith/ravox_adapter.h"

namespace {

// A family whose adapter is not part of this build: it sees no drives, so it adds no record to either document
// and never reports an update.
class CFamilyWithoutAdapter : public ICpuAttachedFamily, public IRaidDriveFamily {
public:
    explicit CFamilyWithoutAdapter(std::string family) : m_strFamily(std::move(family)) {}

    bool DiscoverNVMeDevices(DeviceList&) override { return none(); }
    bool UpdateNVMeDevices(DeviceList&, std::string) override { return none(); }
    bool DiscoverRAIDNVMeDevices(DeviceList&) override { return none(); }
    bool UpdateRAIDNVMeDevices(DeviceList&, std::string) override { return none(); }

private:
    bool none() const {
        ModuleLog("INFO: No adapter for " + m_strFamily + " drives in this build; no drive of that family is seen");
        return false;
    }

    std::string m_strFamily;
};

}  // namespace

DriveFamilies CreateDriveFamilies() {
    DriveFamilies families;
    families.cpuAttached = CreateCpuAttachedFamily();
    families.ravox = CreateRavoxFamily();
    families.ravox12 = std::make_unique<CFamilyWithoutAdapter>("Ravox 12");
    return families;
}
