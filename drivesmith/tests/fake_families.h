#pragma once

// Drive families made of scripted drives, behaving as the adapters do: discovery fills the records through
// setBasicDeviceInfo, an update filters with FilterSupportedDeviceInfo before it flashes anything, and every
// step is written to a shared journal ("cpu: flash S1 /path", "~ravox"), so tests see which drives were flashed.

#include "drivesmith/drive_families.h"
#include "drivesmith/nvme_common_utils.h"

#include <memory>
#include <string>
#include <vector>

namespace drivesmith_test {

struct FakeDrive {
    std::string serial;   // enumeration id "Serial Number: <serial>"
    SPCIInfo ids;         // only the four ids are used
    bool fails = false;   // the flash fails: status 1
    bool reboot = false;  // a successful flash needs a reboot
    bool coldPowerCycle = false;  // the drive needs a cold power cycle (recorded whether the flash failed or not)
};

// PCI ids as a drive reports them: device, sub-device, vendor, sub-vendor.
inline SPCIInfo Ids(std::string device, std::string subDevice, std::string vendor, std::string subVendor) {
    return SPCIInfo{"", std::move(device), std::move(subDevice), std::move(vendor), std::move(subVendor), ""};
}

class FakeFamily : public ICpuAttachedFamily, public IRaidDriveFamily {
public:
    FakeFamily(std::string tag, std::vector<FakeDrive> drives, std::vector<std::string>& journal)
        : tag_(std::move(tag)), drives_(std::move(drives)), journal_(journal) {}
    ~FakeFamily() override { journal_.push_back("~" + tag_); }

    bool DiscoverNVMeDevices(DeviceList& devices) override { return discover(devices); }
    bool UpdateNVMeDevices(DeviceList& devices, std::string imagePath) override {
        return update(devices, imagePath);
    }
    bool DiscoverRAIDNVMeDevices(DeviceList& devices) override { return discover(devices); }
    bool UpdateRAIDNVMeDevices(DeviceList& devices, std::string imagePath) override {
        discover(devices);
        return update(devices, imagePath);
    }

private:
    bool discover(DeviceList& devices) {
        journal_.push_back(tag_ + ": discover");
        for (const FakeDrive& drive : drives_) {
            auto* record = new CDeviceInfo();
            record->setPCIInfo(drive.ids);
            record->setEnumId("Serial Number: " + drive.serial);
            record->setVersion("1.0");
            record->setStatus(0);
            record->setErrorMsg("Success");
            setBasicDeviceInfo(record, "Model " + drive.serial, "FRMW");
            devices.push_back(record);
        }
        return !drives_.empty();
    }

    const FakeDrive* find(const CDeviceInfo* record) const {
        for (const FakeDrive& drive : drives_)
            if (record->getEnumId() == "Serial Number: " + drive.serial) return &drive;
        return nullptr;
    }

    bool update(DeviceList& devices, const std::string& imagePath) {
        if (!FilterSupportedDeviceInfo(devices)) {
            journal_.push_back(tag_ + ": no supported drive");
            return false;
        }
        bool any = false;
        for (CDeviceInfo* record : devices) {
            const FakeDrive* drive = find(record);
            journal_.push_back(tag_ + ": flash " + drive->serial + " " + imagePath);
            record->setColdPowerCycleRequired(drive->coldPowerCycle);
            if (drive->fails) {
                record->setStatus(1);
                record->setErrorMsg("ERROR: Failed to Update Firmware");
                continue;
            }
            record->setRebootRequired(drive->reboot);
            record->setErrorMsg("Firmware update is successful.");
            any = true;
        }
        return any;
    }

    std::string tag_;
    std::vector<FakeDrive> drives_;
    std::vector<std::string>& journal_;
};

// A set of three fake families sharing one journal.
inline DriveFamilies MakeFamilies(std::vector<std::string>& journal, std::vector<FakeDrive> cpu,
                                  std::vector<FakeDrive> ravox = {}, std::vector<FakeDrive> ravox12 = {}) {
    DriveFamilies families;
    families.cpuAttached = std::make_unique<FakeFamily>("cpu", std::move(cpu), journal);
    families.ravox = std::make_unique<FakeFamily>("ravox", std::move(ravox), journal);
    families.ravox12 = std::make_unique<FakeFamily>("ravox12", std::move(ravox12), journal);
    return families;
}

}  // namespace drivesmith_test
