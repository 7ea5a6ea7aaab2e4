#pragma once

#include "test_support/working_dir.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace drivesmith_test {

// The usage text as a user sees it, kept here independently of the program's own copy.
inline const std::string kUsage =
    "\nUsage: -h\n\tProvides detailed help information\n\nUsage: -i [-o <output filename>] [-debug]\n"
    "\tProvides inventory information of all identified devices.\n\t-o Specifies the output filename.\n"
    "\t-d Specifies to create a debug log file.\n\n"
    "Usage: -u [-s <image folder>] [-f] [-o <output filename>] [-debug [filename]]\n" +
    std::string(75, '=') + "\n";

// Restores the process's working folder when a test that changed it ends.
using CwdGuard = zpkg_test::WorkingDirGuard;

// Names of the entries of a folder, sorted.
inline std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// An argv built from texts, with the program name first.
class Argv {
public:
    explicit Argv(std::vector<std::string> args) : texts_(std::move(args)) {
        texts_.insert(texts_.begin(), "./Drivesmith");
        for (auto& t : texts_) ptrs_.push_back(t.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> ptrs_;
};

}  // namespace drivesmith_test

namespace drivesmith_test {

// Pieces of the update document, written out independently of the writer.
inline const std::string kUpdateHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMExecution lang=\"en\">";
inline const std::string kUpdateTail = "</SVMExecution>";
inline const std::string kDeviceNotFoundDocument =
    kUpdateHead + "<SPStatus result = \"false\" ><Message id=\"1\" >Device not found</Message></SPStatus>" + kUpdateTail;
inline const std::string kPayloadNotProperDocument =
    kUpdateHead + "<SPStatus result = \"false\" ><Message id=\"0\" >Payload directory is not proper.</Message></SPStatus>" +
    kUpdateTail;
inline const std::string kEmptyInventoryDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\"></SVMInventory>";

// One PCI drive of the update document; ids in the order vendor, device, sub-vendor, sub-device as written.
inline std::string UpdateEntry(const std::string& vendor, const std::string& device, const std::string& subVendor,
                               const std::string& subDevice, const std::string& display, const std::string& serial,
                               bool success, const std::string& message) {
    return "<Device  vendorID=\"" + vendor + "\" deviceID=\"" + device + "\" subVendorID=\"" + subVendor +
           "\" subDeviceID=\"" + subDevice + "\" display=\"" + display + "\" enum = \"Serial Number: " + serial +
           "\" ><Application componentType=\"FRMW\" version=\"1.0\" display=\"Model " + serial +
           "\" ><SPStatus result = \"" + (success ? "true" : "false") + "\" ><Message id=\"0\" >" + message +
           "</Message></SPStatus></Application></Device>";
}

// Per-drive messages of a processor-attached update, as the package runner reads them.
inline const std::string kUpdateSuccessful = "Firmware update is successful.";
inline const std::string kUpdatePowerCycle =
    "Firmware will be activated on PCIe SSD upon power cycle of the device or system. Rebooting the system will "
    "perform Tessarin's power cycle action.";
inline const std::string kUpdateMaxTimeViolation =
    "Error: Failed to update the firmware since firmware activation requires maximum time violation.";
inline const std::string kUpdateSanitizing =
    "ERROR: Failed to update drive firmware while drive is undergoing santize operation. Please retry the firmware "
    "update again after sometime.";
inline const std::string kUpdateFailed = "ERROR: Failed to Update Firmware";

}  // namespace drivesmith_test
