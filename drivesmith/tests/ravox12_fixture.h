#pragma once

// Drives behind Ravox 12 controllers: a folder laid out like the package's extraction folder, with the stand-in
// storelib8 library simulating the controllers, a UTF-16LE package.xml and one image in payload/. The stand-in's
// journal and reassembled images land in the scratch folder. Cases run the adapter in this process (waits are
// recorded, never slept) or the production Drivesmith in the folder.

#include "drivesmith/tests/module_log_lines.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/isolated_run.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "test_support/storelib8_standin/storelib8_standin.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace ravox12_test {

inline const std::string kBin = zpkg_test::kBinDir;
inline const std::string kStandins = zpkg_test::kStandinDir;
inline const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
inline const std::string kIds = "vendorID=\"1c5c\" deviceID=\"2425\" subVendorID=\"1028\" subDeviceID=\"2144\"";
inline const std::string kMarketingName = "Ent NVMe R12 1.9TB";
inline const std::string kModel = "Ravox12 NVMe 1.9TB";

inline zpkg_test::DeviceXml package_entry() {
    return zpkg_test::DeviceXml("113020").pci({"2425", "2144", "1C5C", "1028"}).display(kMarketingName);
}

// A usable NVMe drive whose PCI identifiers the package lists, running "3.0.0" and the package's version once
// activated.
inline zpkg_test::Sl8Drive nvme_drive(uint16_t deviceId, const std::string& serial) {
    zpkg_test::Sl8Drive drive;
    drive.deviceId = deviceId;
    drive.serial = serial;
    drive.model = kModel;
    drive.firmware = "3.0.0";
    drive.firmwareAfterActivation = "3.1.0";
    return drive;
}

inline std::string inventory_entry(const std::string& serial, const std::string& version = "3.0.0") {
    return "<Device  " + kIds + "  display=\"" + kMarketingName + "\" enum = \"Serial Number: " + serial +
           "\" ><Application componentType=\"FRMW\"  version=\"" + version + "\"  display=\"" + kModel +
           "\"/></Device>";
}
inline std::string inventory(const std::string& entries) {
    return kHead + "<SVMInventory lang=\"en\">" + entries + "</SVMInventory>";
}

inline std::string update_entry(const std::string& serial, bool success, const std::string& message) {
    return "<Device  " + kIds + " display=\"" + kMarketingName + "\" enum = \"Serial Number: " + serial +
           "\" ><Application componentType=\"FRMW\" version=\"3.0.0\" display=\"" + kModel +
           "\" ><SPStatus result = \"" + (success ? "true" : "false") + "\" ><Message id=\"0\" >" + message +
           "</Message></SPStatus></Application></Device>";
}
inline std::string update_document(const std::string& entries, bool rebootRequired) {
    return kHead + "<SVMExecution lang=\"en\">" + entries +
           (rebootRequired ? "<RebootRequired>1</RebootRequired>" : "") + "</SVMExecution>";
}

// An image whose every 4096-byte chunk starts with its own number, so a chunk stored at a wrong offset shows.
inline std::string image_of(size_t size) {
    std::string image(size, '\0');
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 31 + 7) % 253);
    for (size_t offset = 0; offset < size; offset += 4096) {
        const uint32_t chunk = static_cast<uint32_t>(offset / 4096);
        for (size_t b = 0; b < 4 && offset + b < size; ++b) image[offset + b] = static_cast<char>(chunk >> (8 * b));
    }
    return image;
}

// The WRITE BUFFER chunk of a drive at `offset` with `length` bytes, as the controller receives it.
inline std::string chunk(uint32_t ctrlId, uint32_t deviceId, uint32_t offset, uint32_t length) {
    char text[96];
    std::snprintf(text, sizeof text, "SCSI ctrl=%u dev=%u cdb=3b0e00%06x%06x00 dir=1 len=%u", ctrlId, deviceId,
                  offset, length, length);
    return text;
}
inline std::string activation(uint32_t ctrlId, uint32_t deviceId) {
    return "SCSI ctrl=" + std::to_string(ctrlId) + " dev=" + std::to_string(deviceId) +
           " cdb=3b0f0000000000000000 dir=1 len=0";
}
inline std::string reference(uint32_t deviceId) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", 0x00A00000u + deviceId);
    return text;
}

class Ravox12Drives : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(kStandins + "/storelib8_standin/libstorelib8.so", pkg + "/libstorelib8.so");
        package.devices = {package_entry()};
        package.vendorVersion = "3.1.0";
        scenario.controllers = {{.drives = {nvme_drive(8, "R12SN0008")}}};
    }

    // Writes the scenario, package.xml and the image.
    void prepare() {
        zpkg_test::write_storelib8_scenario(dir.path(), scenario);
        zpkg_test::write_package_xml(pkg, package);
        zpkg_test::write_file(imagePath, image);
    }

    // Runs Drivesmith in the package folder as the package runner starts it.
    sysio::SpawnResult run(std::vector<std::string> args) {
        std::filesystem::copy_file(kBin + "/Drivesmith", pkg + "/Drivesmith",
                                   std::filesystem::copy_options::overwrite_existing);
        prepare();
        args.insert(args.begin(), "./Drivesmith");
        return sysio::spawn(args, {.working_dir = pkg,
                                   .env_set = {"LD_LIBRARY_PATH=" + pkg, zpkg_test::stubbed_path_setting(dir / "host_stubs"),
                                               std::string(zpkg_test::kStorelib8StandinDirEnv) + "=" + dir.path()},
                                   .timeout = std::chrono::seconds(120)});
    }

    std::string document(const std::string& name) const { return zpkg_test::read_file(pkg + "/" + name); }
    // The journal after the library's own "load", up to its "unload".
    std::vector<std::string> sent() const {
        std::vector<std::string> kept;
        for (const std::string& text : zpkg_test::storelib8_texts(dir.path())) {
            if (text != "load" && text != "unload") kept.push_back(text);
        }
        return kept;
    }
    std::vector<std::string> sent_starting(const std::string& prefix) const {
        std::vector<std::string> kept;
        for (const std::string& text : sent()) {
            if (text.starts_with(prefix)) kept.push_back(text);
        }
        return kept;
    }

    zpkg_test::ScratchDir dir;
    const std::string pkg = dir.mkdir("pkg");
    const std::string imagePath = pkg + "/payload/fw.bin";
    zpkg_test::Storelib8Scenario scenario;
    zpkg_test::PackageXml package;
    std::string image = image_of(4097);
};

// A run that ended as the package runner expects, with the sanitizer's report in the message when it did not.
inline ::testing::AssertionResult RanCleanly(const sysio::SpawnResult& r) {
    if (r.exit_code() == 0 && r.err.find("Sanitizer") == std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit " << r.exit_code() << "\n" << r.err;
}

}  // namespace ravox12_test
