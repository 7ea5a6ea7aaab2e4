// The three drive families of the production Drivesmith in one package folder: a processor-attached drive of the
// simulated NVMe host (through the test variant of libhollin), a drive behind a Ravox controller (stand-in storelib)
// and a drive behind a Ravox 12 controller (stand-in storelib8). An inventory run and then an update run, as the
// package runner starts them.
#include "drivesmith/tests/ravox12_fixture.h"
#include "test_support/isolated_run.h"
#include "test_support/nvme_sim/nvme_sim.h"
#include "test_support/storelib_standin/storelib_standin.h"

#include <map>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string kBin = zpkg_test::kBinDir;
const std::string kStandins = zpkg_test::kStandinDir;
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kSuccess = drivesmith_test::kUpdateSuccessful;

const std::string kCpuIds = "vendorID=\"1c5c\" deviceID=\"2849\" subVendorID=\"1028\" subDeviceID=\"1fa6\"";
const std::string kRavoxIds = "vendorID=\"144d\" deviceID=\"a824\" subVendorID=\"1028\" subDeviceID=\"2113\"";

// 12,000 bytes: a whole number of dwords for the NVMe drive, and three WRITE BUFFER chunks with a short last one.
std::string image_bytes() {
    std::string image(12000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 11 + 3) % 241);
    return image;
}

class ThreeFamilies : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(kBin + "/Drivesmith", pkg + "/Drivesmith");
        std::filesystem::copy_file(kBin + "/nvme_sim/libhollin.so", pkg + "/libhollin.so");
        std::filesystem::copy_file(kStandins + "/storelib_standin/libstorelib.so", pkg + "/libstorelib.so");
        std::filesystem::copy_file(kStandins + "/storelib8_standin/libstorelib8.so", pkg + "/libstorelib8.so");
        zpkg_test::write_script(pkg + "/qulmtulseninstall.sh", "exit 0\n");
        zpkg_test::write_file(pkg + "/payload/fw.bin", image);

        nvme_sim::Controller cpu;
        cpu.name = "nvme0";
        cpu.address = "0000:3b:00.0";
        cpu.vendor_id = 0x1c5c, cpu.device_id = 0x2849, cpu.subsystem_vendor_id = 0x1028, cpu.subsystem_device_id = 0x1fa6;
        cpu.serial = "CPU0001";
        cpu.model = "Ent NVMe A";
        cpu.firmware = "1.0.0";
        cpu.frmw = 0x16;  // activation without reset
        nvme_sim::Simulator& sim = nvme_sim::simulator();
        sim.reset(simulation);
        sim.add_controller(cpu);
        sim.save_scenario();

        zpkg_test::SlController ravox;
        zpkg_test::SlDrive ravoxDrive;
        ravoxDrive.deviceId = 8;
        ravoxDrive.serial = "RVX0008";
        ravoxDrive.model = "Ravox NVMe 3.2TB";
        ravoxDrive.firmware = "2.0.1";
        ravox.drives = {ravoxDrive};
        zpkg_test::write_storelib_scenario(dir.path(), "libstorelib.so", {{ravox}, std::nullopt, {}});

        zpkg_test::write_storelib8_scenario(dir.path(), {.controllers = {{.drives = {ravox12_test::nvme_drive(8, "R12SN0008")}}}});

        zpkg_test::PackageXml package;
        package.vendorVersion = "3.1.0";
        package.devices = {
            zpkg_test::DeviceXml("112017").pci({"2849", "1FA6", "1C5C", "1028"}).display("Ent NVMe AGN 1.6TB"),
            zpkg_test::DeviceXml("112018").pci({"A824", "2113", "144D", "1028"}).display("Ent NVMe CM 3.2TB"),
            ravox12_test::package_entry()};
        zpkg_test::write_package_xml(pkg, package);
    }

    sysio::SpawnResult run(std::vector<std::string> args) {
        args.insert(args.begin(), "./Drivesmith");
        return sysio::spawn(args, {.working_dir = pkg,
                                   .env_set = {"LD_LIBRARY_PATH=" + pkg, zpkg_test::stubbed_path_setting(dir / "host_stubs"),
                                               std::string(nvme_sim::kScenarioEnv) + "=" + simulation,
                                               std::string(zpkg_test::kStorelibStandinDirEnv) + "=" + dir.path(),
                                               std::string(zpkg_test::kStorelib8StandinDirEnv) + "=" + dir.path()},
                                   .timeout = std::chrono::seconds(120)});
    }

    // What the simulated drive stored in its firmware slots.
    std::vector<std::string> cpu_slots() const {
        std::vector<std::string> stored;
        const std::string received = simulation + "/received/nvme0";
        if (!std::filesystem::exists(received)) return stored;
        for (const auto& file : std::filesystem::directory_iterator(received)) {
            if (file.path().filename().string().starts_with("slot")) stored.push_back(zpkg_test::read_file(file.path()));
        }
        return stored;
    }

    zpkg_test::ScratchDir dir;
    const std::string pkg = dir.mkdir("pkg");
    const std::string simulation = dir.mkdir("simulation");
    const std::string image = image_bytes();
};

TEST_F(ThreeFamilies, InventoryThenUpdateListProcessorAttachedThenRavoxThenRavox12) {
    auto inventoryRun = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(ravox12_test::RanCleanly(inventoryRun));
    EXPECT_EQ(zpkg_test::read_file(pkg + "/inv.xml"),
              kHead + "<SVMInventory lang=\"en\">" + "<Device  " + kCpuIds +
                  "  display=\"Ent NVMe AGN 1.6TB\" enum = \"Serial Number: CPU0001\" ><Application "
                  "componentType=\"FRMW\"  version=\"1.0.0\"  display=\"Drivesmith Model Number: Ent NVMe A\"/>"
                  "</Device>" +
                  "<Device  " + kRavoxIds +
                  "  display=\"Ravox NVMe 3.2TB\" enum = \"Serial Number: RVX0008\" ><Application "
                  "componentType=\"FRMW\"  version=\"2.0.1\"  display=\"Ravox NVMe 3.2TB\"/></Device>" +
                  ravox12_test::inventory_entry("R12SN0008") + "</SVMInventory>");

    auto updateRun = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(ravox12_test::RanCleanly(updateRun));
    const std::string update = zpkg_test::read_file(pkg + "/update.xml");
    EXPECT_EQ(update,
              kHead + "<SVMExecution lang=\"en\">" + "<Device  " + kCpuIds +
                  " display=\"Ent NVMe AGN 1.6TB\" enum = \"Serial Number: CPU0001\" ><Application "
                  "componentType=\"FRMW\" version=\"1.0.0\" display=\"Drivesmith Model Number: Ent NVMe A\" >"
                  "<SPStatus result = \"true\" ><Message id=\"0\" >" + kSuccess +
                  "</Message></SPStatus></Application></Device>" + "<Device  " + kRavoxIds +
                  " display=\"Ravox NVMe 3.2TB\" enum = \"Serial Number: RVX0008\" ><Application "
                  "componentType=\"FRMW\" version=\"2.0.1\" display=\"Ravox NVMe 3.2TB\" ><SPStatus result = "
                  "\"true\" ><Message id=\"0\" >" + kSuccess + "</Message></SPStatus></Application></Device>" +
                  ravox12_test::update_entry("R12SN0008", true, kSuccess) +
                  "<RebootRequired>1</RebootRequired></SVMExecution>");
    auto lint = sysio::spawn({"xmllint", "--noout", pkg + "/update.xml"}, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(lint.exit_code(), 0) << lint.err;

    // Each family's drive holds the payload image, whole.
    EXPECT_THAT(cpu_slots(), ElementsAre(image));
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 8), image);
    EXPECT_EQ(zpkg_test::storelib8_image(dir.path(), 0, 8), image);
    // Every record storelib8 received, in both runs, followed the library's layout.
    EXPECT_THAT(zpkg_test::storelib8_texts(dir.path()), Not(Contains(StartsWith("INVALID"))));
}

}  // namespace
