#pragma once

// Drives behind Ravox controllers end to end: the production Drivesmith in a folder laid out like the package's
// extraction folder, with the stand-in storelib library simulating the controllers, a stub install script for
// the hardware-access component, a UTF-16LE package.xml and one image in payload/. The stand-in's journal and
// reassembled images land in the scratch folder.

#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/isolated_run.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "test_support/storelib_standin/storelib_standin.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace ravox_test {

inline const std::string kBin = zpkg_test::kBinDir;
inline const std::string kStandins = zpkg_test::kStandinDir;
inline const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
inline const std::string kIds = "vendorID=\"144d\" deviceID=\"a824\" subVendorID=\"1028\" subDeviceID=\"2113\"";

// The drive every case starts from: NVMe, in logical drive 1, whose PCI identifiers the package lists.
inline zpkg_test::SlDrive nvme_drive(uint16_t deviceId, const std::string& serial) {
    zpkg_test::SlDrive drive;
    drive.deviceId = deviceId;
    drive.serial = serial;
    drive.model = "Ravox NVMe 3.2TB";
    drive.firmware = "2.0.1";
    drive.logicalDrives = std::vector<uint8_t>{1};
    return drive;
}

inline zpkg_test::SlController controller_with(std::vector<zpkg_test::SlDrive> drives) {
    zpkg_test::SlController controller;
    controller.drives = std::move(drives);
    controller.logicalDrives.push_back({.target = 1});
    return controller;
}

inline zpkg_test::DeviceXml package_entry() {
    return zpkg_test::DeviceXml("112018").pci({"A824", "2113", "144D", "1028"}).display("Ent NVMe CM 3.2TB");
}

inline std::string inventory_entry(const std::string& serial, const std::string& display = "Ravox NVMe 3.2TB") {
    return "<Device  " + kIds + "  display=\"" + display + "\" enum = \"Serial Number: " + serial +
           "\" ><Application componentType=\"FRMW\"  version=\"2.0.1\"  display=\"Ravox NVMe 3.2TB\"/></Device>";
}

inline std::string update_entry(const std::string& serial, bool success, const std::string& message) {
    return "<Device  " + kIds + " display=\"Ravox NVMe 3.2TB\" enum = \"Serial Number: " + serial +
           "\" ><Application componentType=\"FRMW\" version=\"2.0.1\" display=\"Ravox NVMe 3.2TB\" ><SPStatus "
           "result = \"" +
           (success ? "true" : "false") + "\" ><Message id=\"0\" >" + message + "</Message></SPStatus></Application></Device>";
}

inline std::string update_document(const std::string& entries, bool rebootRequired) {
    return kHead + "<SVMExecution lang=\"en\">" + entries +
           (rebootRequired ? "<RebootRequired>1</RebootRequired>" : "") + "</SVMExecution>";
}

// An image whose every 4096-byte chunk starts with its own number, so a chunk stored at a wrong offset shows.
inline std::string image_of(size_t size) {
    std::string pattern(4096, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 13) % 251);
    std::string image(size, '\0');
    for (size_t offset = 0; offset < size; offset += pattern.size()) {
        const size_t length = std::min(pattern.size(), size - offset);
        std::memcpy(image.data() + offset, pattern.data(), length);
        const uint32_t chunk = static_cast<uint32_t>(offset / pattern.size());
        for (size_t b = 0; b < 4 && b < length; ++b) image[offset + b] = static_cast<char>(chunk >> (8 * b));
    }
    return image;
}

class RavoxDrives : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(kBin + "/Drivesmith", pkg + "/Drivesmith");
        std::filesystem::copy_file(kStandins + "/storelib_standin/libstorelib.so", pkg + "/libstorelib.so");
        zpkg_test::write_script(pkg + "/qulmtulseninstall.sh", "exit 0\n");
        package.devices = {package_entry()};
        scenario.controllers = {controller_with({nvme_drive(8, "RVX0008")})};
    }

    // Writes the scenario, package.xml and the image, then runs Drivesmith in the package folder as the package
    // runner starts it. Extra environment entries come after the stand-in's.
    sysio::SpawnResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        zpkg_test::write_storelib_scenario(dir.path(), "libstorelib.so", scenario);
        zpkg_test::write_package_xml(pkg, package);
        zpkg_test::write_file(pkg + "/payload/fw.bin", image);
        args.insert(args.begin(), "./Drivesmith");
        env.insert(env.begin(), {"LD_LIBRARY_PATH=" + pkg, zpkg_test::stubbed_path_setting(dir / "host_stubs"),
                                 std::string(zpkg_test::kStorelibStandinDirEnv) + "=" + dir.path()});
        return sysio::spawn(args, {.working_dir = pkg, .env_set = env, .timeout = std::chrono::seconds(120)});
    }

    std::string document(const std::string& name) const { return zpkg_test::read_file(pkg + "/" + name); }
    std::vector<std::string> texts() const { return zpkg_test::storelib_texts(dir.path()); }
    // The journal texts that start with one of `prefixes`, in order.
    std::vector<std::string> texts_starting(const std::vector<std::string>& prefixes) const {
        std::vector<std::string> kept;
        for (const std::string& text : texts()) {
            for (const std::string& prefix : prefixes) {
                if (text.starts_with(prefix)) {
                    kept.push_back(text);
                    break;
                }
            }
        }
        return kept;
    }

    zpkg_test::ScratchDir dir;
    const std::string pkg = dir.mkdir("pkg");
    zpkg_test::StorelibScenario scenario;
    zpkg_test::PackageXml package;
    std::string image = image_of(4097);
};

// A run that ended as the package runner expects, with the sanitizer's report in the message when it did not.
inline ::testing::AssertionResult RanCleanly(const sysio::SpawnResult& r) {
    if (r.exit_code() == 0 && r.err.find("Sanitizer") == std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit " << r.exit_code() << "\n" << r.err;
}

}  // namespace ravox_test
