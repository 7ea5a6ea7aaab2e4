// The three drive families of the production Drivesmith in one package folder: a processor-attached drive of the
// simulated NVMe host (through the test variant of libhollin), a drive behind a Ravox controller (stand-in storelib)
// and a drive behind a Ravox 12 controller (stand-in storelib8). An inventory run and then an update run, as the
// package runner starts them.
#include "drivesmith/tests/ravox12_fixture.h"
#include "test_support/isolated_run.h"
#include "test_support/nvme_sim/nvme_sim.h"
#include "test_support/storelib_standin/storelib_standin.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <algorithm>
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
        zpkg_test::write_script(pkg + "/qulmtulseninstall.sh", "echo \"$1\" >> '" + dir / "zarn_calls" + "'\n");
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
        secondCpu = cpu;
        secondCpu.name = "nvme1";
        secondCpu.address = "0000:5e:00.0";
        secondCpu.serial = "CPU0002";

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
        sysio::SpawnOptions options{
            .working_dir = pkg,
            .env_set = {"LD_LIBRARY_PATH=" + pkg, zpkg_test::stubbed_path_setting(dir / "host_stubs"),
                        std::string(nvme_sim::kScenarioEnv) + "=" + simulation,
                        std::string(zpkg_test::kStorelibStandinDirEnv) + "=" + dir.path(),
                        std::string(zpkg_test::kStorelib8StandinDirEnv) + "=" + dir.path()},
            .timeout = std::chrono::seconds(120),
            .on_start = [this](int pid) { modulePid = pid; }};
        if (recordFolder)
            options.env_set.push_back(std::string(sysio::kMainProcessFolderName) + "=" + recordFolderPath);
        return sysio::spawn(args, options);
    }

    // The module runs as a package runs it, keeping its record (sysio/main_process.h).
    void in_a_package() {
        recordFolder.reset(sysio::make_main_process_folder(dir.path(), recordFolderPath));
        ASSERT_TRUE(recordFolder);
    }
    std::optional<sysio::MainRecord> module_record() const {
        return sysio::read_main_record(recordFolder.get(), modulePid);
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
    nvme_sim::Controller secondCpu;  // a second drive of the first one's kind, for the cases that add it
    std::string recordFolderPath;
    sysio::UniqueFd recordFolder;
    pid_t modulePid = 0;
};

// The update document's entry for a drive of each family.
std::string cpu_entry(const std::string& serial, bool success, const std::string& message) {
    return "<Device  " + kCpuIds + " display=\"Ent NVMe AGN 1.6TB\" enum = \"Serial Number: " + serial +
           "\" ><Application componentType=\"FRMW\" version=\"1.0.0\" display=\"Drivesmith Model Number: Ent NVMe "
           "A\" ><SPStatus result = \"" + (success ? "true" : "false") + "\" ><Message id=\"0\" >" + message +
           "</Message></SPStatus></Application></Device>";
}
std::string ravox_entry(bool success, const std::string& message) {
    return "<Device  " + kRavoxIds +
           " display=\"Ravox NVMe 3.2TB\" enum = \"Serial Number: RVX0008\" ><Application componentType=\"FRMW\" "
           "version=\"2.0.1\" display=\"Ravox NVMe 3.2TB\" ><SPStatus result = \"" + (success ? "true" : "false") +
           "\" ><Message id=\"0\" >" + message + "</Message></SPStatus></Application></Device>";
}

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

namespace {

// A vendor library that lets a C++ exception out of its C entry point in a family that comes after the processor-
// attached drives took their image (at the second WRITE BUFFER chunk of the Ravox drive, through storelib, or of the
// Ravox 12 drive, through storelib8): that drive fails and its library gets no further call, the other families go
// on, every drive that took its image is reported as updated (in the document and in the record), the component is
// still removed, and the run fails, the library and the exception named in its last line on standard error.
struct ThrowingLibraryCase {
    const char* name;
    bool storelib8;  // else storelib
};

void PrintTo(const ThrowingLibraryCase& c, std::ostream* os) { *os << c.name; }

class ThrowingLibrary : public ThreeFamilies, public ::testing::WithParamInterface<ThrowingLibraryCase> {};

TEST_P(ThrowingLibrary, TheDrivesThatTookTheirImageAreReportedAndTheRunFails) {
    const ThrowingLibraryCase& c = GetParam();
    nvme_sim::Simulator& sim = nvme_sim::simulator();
    sim.add_controller(secondCpu);
    sim.save_scenario();
    const std::string thrown = c.storelib8 ? "storelib8 engine fault" : "storelib engine fault";
    if (c.storelib8) {
        zpkg_test::Sl8Fault fault{.cmd = 0x0200, .cdbMode = 0x0E, .nth = 2};
        fault.throws = thrown;
        zpkg_test::write_storelib8_scenario(
            dir.path(), {.controllers = {{.drives = {ravox12_test::nvme_drive(8, "R12SN0008")}}}, .faults = {fault}});
    } else {
        zpkg_test::SlController ravox;
        zpkg_test::SlDrive ravoxDrive;
        ravoxDrive.deviceId = 8;
        ravoxDrive.serial = "RVX0008";
        ravoxDrive.model = "Ravox NVMe 3.2TB";
        ravoxDrive.firmware = "2.0.1";
        ravox.drives = {ravoxDrive};
        zpkg_test::SlFault fault{.type = 6, .cmd = 0, .nth = 2};
        fault.throws = thrown;
        zpkg_test::write_storelib_scenario(dir.path(), "libstorelib.so", {{ravox}, std::nullopt, {fault}});
    }
    in_a_package();
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");

    const sysio::SpawnResult r = run({"-u", "-o", "update.xml"});
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    const std::vector<std::string> err = zpkg_test::lines_of(r.err);
    ASSERT_FALSE(err.empty());
    const std::string library = c.storelib8 ? pkg + "/libstorelib8.so let an exception out of ProcessLibCommand8"
                                            : "./libstorelib.so let an exception out of ProcessLibCommand";
    EXPECT_EQ(err.back(), "Drivesmith: " + library + ": " + thrown + "; the library was not used any further");

    const std::string failed = "ERROR: Failed to Update Firmware";
    EXPECT_EQ(zpkg_test::read_file_or_empty(pkg + "/update.xml"),
              kHead + "<SVMExecution lang=\"en\">" + cpu_entry("CPU0001", true, kSuccess) +
                  cpu_entry("CPU0002", true, kSuccess) +
                  ravox_entry(c.storelib8, c.storelib8 ? kSuccess : failed) +
                  ravox12_test::update_entry("R12SN0008", !c.storelib8, c.storelib8 ? failed : kSuccess) +
                  // Only the Ravox drive needs a reboot: the others activate without one.
                  (c.storelib8 ? "<RebootRequired>1</RebootRequired>" : "") + "</SVMExecution>");
    EXPECT_THAT(zpkg_test::lines_of(zpkg_test::read_file_or_empty(dir / "zarn_calls")),
                ElementsAre("install", "uninstall"));
    // Nothing went into the library after its exception (but its unloading at the module's exit).
    const std::vector<std::string> texts =
        c.storelib8 ? zpkg_test::storelib8_texts(dir.path()) : zpkg_test::storelib_texts(dir.path());
    const auto threw = std::find_if(texts.begin(), texts.end(),
                                    [](const std::string& text) { return text.ends_with(" throws"); });
    ASSERT_NE(threw, texts.end());
    for (auto later = std::next(threw); later != texts.end(); ++later) EXPECT_EQ(*later, "unload");
    // And that unloading is the process's end, not the talker's: its code made the exception.
    const std::vector<std::string> log =
        drivesmith_test::log_messages(zpkg_test::read_file_or_empty(pkg + "/debug_update.log"));
    EXPECT_THAT(log, Contains(c.storelib8 ? "CUnifiedSL8Talker::UnLoadLibraryHelper: " + pkg +
                                                "/libstorelib8.so let an exception out and stays loaded"
                                          : std::string("QulmStoreLibTalker::ExitLibrary: storelib stays loaded")));
    EXPECT_THAT(log, Not(Contains(c.storelib8 ? "QulmStoreLibTalker::ExitLibrary: Freeing storelib dll"
                                              : "QulmStoreLibTalker::ExitLibrary: unloading storelib")));

    using Reset = sysio::RecordedDrive::Reset;
    const sysio::RecordedDrive cpuDrive{"Ent NVMe AGN 1.6TB", "Drivesmith Model Number: Ent NVMe A", "1.0.0",
                                        Reset::None};
    std::vector<sysio::RecordedDrive> recorded = {cpuDrive, cpuDrive};
    if (c.storelib8)
        recorded.push_back({"Ravox NVMe 3.2TB", "Ravox NVMe 3.2TB", "2.0.1", Reset::Reboot});
    else  // At its activation, before the check that finds it running the new image (which the document follows).
        recorded.push_back({ravox12_test::kMarketingName, ravox12_test::kModel, "3.0.0", Reset::Reboot});
    const std::optional<sysio::MainRecord> record = module_record();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->drives, recorded);
    EXPECT_EQ(record->end_status, 1 << 8);
}

INSTANTIATE_TEST_SUITE_P(Libraries, ThrowingLibrary,
                         ::testing::Values(ThrowingLibraryCase{"Storelib", false},
                                           ThrowingLibraryCase{"Storelib8", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
