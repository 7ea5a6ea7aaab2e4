// Black-box checks of the built libraries: what a host that loads them by path relies on.
#include "test_support/fs_helpers.h"
#include "test_support/nvme_sim/nvme_sim.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <string>

namespace {

// Both builds carry the same file name and differ in their folder, so a host can be pointed at
// either by path alone.
const std::string kProduction = std::string(zpkg_test::kBinDir) + "/libhollin.so";
const std::string kSimulated = std::string(zpkg_test::kBinDir) + "/nvme_sim/libhollin.so";

// Every function of the library's interface.
const std::set<std::string> kInterface = {
    "NVMEDiscoverDrives", "NVMEDeleteDrives", "NVMEGetDriveInfo", "NVMEGetDriverInfo", "NVMEGetDriveDeviceName",
    "NVMEGetDriveCharDeviceName", "NVMEGetLogPage", "NVMEDeleteLogPage", "NVMEGetTelemetryLogPage",
    "NVMESetStopFlag", "nvme_get_telemetry_log", "NVMEUpdateFirmware", "NVMEEraseDrive", "NVMESanitizeErase",
    "NVMEShutdownDrive", "NVMEGetMountStatus", "NVMEGetRawIOStatus", "MapSubDevIdToFormFactor", "path_criteria",
    "is_valid_bdf", "pcie_config_read", "get_pci_info", "populate_bay_slot_from_dsm_label", "get_phy_slot",
    "get_identify_data", "get_namespace_data", "parse_completion_status_field", "print_last_command",
    "get_nvme_drive_spec_version", "do_flush", "get_inactive_slot", "set_device_path_A", "get_mpsmin_val",
    "set_device_path_B", "get_os_mdts", "activate_firmware", "download_firmware_chunkwise", "download_firmware",
    "do_umount", "do_refresh_drive", "turn_off_pci_power", "IsFileHandleOpen", "check_mount", "check_open_rawio"};

// Runs a program to its end and returns its standard output. A failed start or a non-zero exit is
// recorded as a test failure without stopping the test, so the caller still goes on with whatever
// output there was. Entries of env have the form NAME=value.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    sysio::SpawnOptions options;
    options.env_set = env;
    options.timeout = std::chrono::seconds(60);
    sysio::SpawnResult result = sysio::spawn(argv, options);
    EXPECT_TRUE(result.started) << argv[0];
    EXPECT_EQ(result.exit_code(), 0) << argv[0] << ": " << result.err;
    return result.out;
}

std::set<std::string> exported(const std::string& library) {
    std::set<std::string> names;
    // Defined symbols print as address, kind and name, which is what the three-token loop below
    // depends on. An undefined symbol has no address and would shift the tokens of the lines after
    // it.
    std::istringstream lines(run({"nm", "-D", "--defined-only", library}));
    std::string address, kind, name;
    while (lines >> address >> kind >> name) names.insert(name);
    return names;
}

std::vector<std::string> needed(const std::string& library) {
    std::vector<std::string> out;
    for (const std::string& line : zpkg_test::lines_of(run({"readelf", "-d", library}))) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        // A matching line ends like "Shared library: [libc.so.6]"; the substring starts one past
        // the opening bracket and drops both brackets, leaving libc.so.6.
        size_t open = line.find('['), close = line.find(']');
        out.push_back(line.substr(open + 1, close - open - 1));
    }
    return out;
}

TEST(LibraryExports, ExactlyTheInterfaceNamesAndNoCppSymbols) {
    // Checks the list itself: a name entered twice would collapse in the set and make the count
    // fall short.
    ASSERT_EQ(kInterface.size(), 44u);
    for (const std::string& library : {kProduction, kSimulated}) {
        SCOPED_TRACE(library);
        std::set<std::string> names = exported(library);
        EXPECT_EQ(names, kInterface);
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix that mangled C++ names carry on Linux.
        for (const std::string& name : names) EXPECT_NE(name.rfind("_Z", 0), 0u) << name;
    }
}

TEST(LibraryExports, ProductionLibraryNeedsOnlyLibc) {
#ifdef HOLLIN_SANITIZER_BUILD
    // The sanitizer runtimes are needed in that build by design; the plain build holds the real check.
    for (const std::string& name : needed(kProduction))
        EXPECT_TRUE(name == "libc.so.6" || name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0) << name;
#else
    EXPECT_EQ(needed(kProduction), std::vector<std::string>{"libc.so.6"});
#endif
}

TEST(LibraryExports, OnlyTheTestVariantKnowsTheScenarioVariable) {
    // The deliverable cannot be redirected to the simulator: the switch does not exist in it.
    EXPECT_EQ(zpkg_test::read_file(kProduction).find(nvme_sim::kScenarioEnv), std::string::npos);
    // The counterpart to the check above: it shows that the variable's name really is found as
    // plain text in a library that uses it, so its absence from the other one means something.
    EXPECT_NE(zpkg_test::read_file(kSimulated).find(nvme_sim::kScenarioEnv), std::string::npos);
}

TEST(LibraryRecords, CProgramSeesTheRecordLayout) {
    // Offsets include the padding a C compiler inserts. In the drive record, bdf starts at 8 and
    // takes 6 bytes, yet the next field starts at 16; in the mount record, inUse at 16 is followed
    // by 4 bytes of tail padding, giving 24. A changed field type or order shows up here before it
    // breaks callers built against the old layout.
    const std::string expected =
        "struct _NVME_ZORV_BDF size 6 align 2\n"
        "  domain 0\n  bus 2\n  device 3\n  function 4\n"
        "struct _NVME_DISCOVERED_DRIVE size 88 align 4\n"
        "  subsystemVendorId 0\n  subsystemDeviceId 2\n  vendorId 4\n  deviceId 6\n  bdf 8\n  field16 16\n"
        "  specVersionMinor 20\n  specVersionMajor 22\n  field24 24\n  modelNumber 28\n  serialNumber 68\n"
        "struct _NVME_DRIVE_INFO size 88 align 8\n"
        "  firmwareRevision 0\n  capacity 8\n  eraseSupport 16\n  telemetrySupport 20\n  maxLinkSpeed 24\n"
        "  maxLinkWidth 28\n  currentLinkSpeed 32\n  negotiatedLinkWidth 36\n  formFactor 40\n  slotLabel 44\n"
        "struct _NVME_DRIVER_INFO size 288 align 1\n"
        "  name 0\n  version 256\n"
        "struct _NVME_MOUNT_STATUS size 24 align 8\n"
        "  mounted 0\n  mountPoint 8\n  inUse 16\n"
        "MapSubDevIdToFormFactor 0x1FA6 -> 0 2\n"
        "NVMEGetDriveInfo null record -> 0x200000F2\n";
    EXPECT_EQ(run({std::string(zpkg_test::kBinDir) + "/hollin_abi_probe"}), expected);
}

// The test variant, loaded by path by a separate process, serves the scenario a test wrote and leaves what it
// received in the scenario folder: the set-up later black-box runs of the device module use.
TEST(SimulatedLibrary, ServesAScenarioToAnotherProcessAndRecordsItsCommands) {
    zpkg_test::ScratchDir dir;
    nvme_sim::Simulator& sim = nvme_sim::simulator();
    sim.reset(dir.path());
    nvme_sim::Controller a;
    a.name = "nvme0";
    a.address = "0000:3b:00.0";
    a.serial = "S3EWNX0K";
    a.firmware = "GDC7302Q";
    a.namespaces[0].nsze = 2000;
    a.active_slot = 2;
    sim.add_controller(a);
    // Copied after the first controller is fully set up, so the second one differs only in the
    // fields assigned below.
    nvme_sim::Controller b = a;
    b.name = "nvme1";
    b.address = "0000:5e:00.0";
    b.serial = "BROKEN";
    sim.add_controller(b);
    // Opcode 0x06 with a low cdw10 of 1 is Identify Controller. Failing it for nvme1 makes
    // discovery drop that drive, hence the count of 1 expected further down.
    sim.add_fault({.node = "nvme1", .opcode = 0x06, .cdw10_low = 1, .status = 0x4002});
    // The client is a separate process and sees nothing of this simulator object, so the scenario
    // has to be on disk before it starts.
    sim.save_scenario();

    const std::string out = run({std::string(zpkg_test::kBinDir) + "/hollin_sim_client", kSimulated},
                                {std::string(nvme_sim::kScenarioEnv) + "=" + dir.path()});
    // The serial number is padded with blanks to the 20 characters of its NVMe field, and the
    // capacity is 2000 blocks of 512 bytes, 1024000. The afi value follows the active slot set
    // above.
    EXPECT_EQ(out,
              "discover 0 count 1\n"
              "0000:3b:00.0 1c5c:2849 sn=S3EWNX0K             fr=GDC7302Q info=0 capacity=1024000 slots=0:512 "
              "afi=2\n");

    // Discovery (identify of both controllers), drive information (identify controller and namespace), slot log.
    std::vector<nlohmann::json> commands;
    for (const std::string& line : zpkg_test::lines_of(zpkg_test::read_file(dir / "received/commands.jsonl")))
        commands.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0]["node"], "/dev/nvme0");
    EXPECT_EQ(commands[0]["opcode"], 6);
    EXPECT_EQ(commands[1]["node"], "/dev/nvme1");
    EXPECT_EQ(commands[1]["result"], 0x4002);
    EXPECT_EQ(commands[2]["cdw10"], 1);
    EXPECT_EQ(commands[3]["cdw10"], 0);
    EXPECT_EQ(commands[3]["nsid"], 1);
    EXPECT_EQ(commands[4]["opcode"], 2);
    // The low byte selects log page 3, the firmware slot log. The upper half is a zero-based count
    // of dwords: 127 stands for 128 dwords, the 512 bytes that the client printed.
    EXPECT_EQ(commands[4]["cdw10"], 0x03 | 127 << 16);
    EXPECT_EQ(commands[4]["nsid"], 0xFFFFFFFFu);
}

// What a black-box update run relies on: per-drive commit results scripted in the scenario, the images each drive
// received kept byte for byte, and the host tools the library ran.
TEST(SimulatedLibrary, ScriptedCommitResultsAndReceivedImagesAcrossTheProcessBoundary) {
    zpkg_test::ScratchDir dir;
    nvme_sim::Simulator& sim = nvme_sim::simulator();
    sim.reset(dir.path());
    nvme_sim::Controller a;
    a.name = "nvme0";
    a.address = "0000:3b:00.0";
    // In binary 0001 0110: bit 0 clear leaves slot 1 writable, bits 1 to 3 give three slots, and
    // bit 4 announces activation without a reset.
    a.frmw = 0x16;  // activation without reset
    sim.add_controller(a);
    nvme_sim::Controller b = a;
    b.name = "nvme1";
    b.address = "0000:5e:00.0";
    // Scripted for the second drive alone, so the two drives have to report different results,
    // update=1 and update=2 below.
    b.commit_statuses = {0x110};
    sim.add_controller(b);
    sim.set_mounts("/dev/nvme1n1p1 /srv/a\\040b ext4 rw 0 0\n");
    sim.add_program({.program = "fuser", .output = "77"});
    sim.save_scenario();
    std::string image(10001, '\0');
    // 10001 bytes is not a multiple of four, so the transfer needs three bytes of padding. The
    // pattern repeats every 253 bytes, which does not line up with power-of-two chunks, so a
    // swapped or repeated chunk would change the stored image.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i % 253);
    zpkg_test::write_file(dir / "fw.bin", image);

    const std::string out =
        run({std::string(zpkg_test::kBinDir) + "/hollin_sim_client", kSimulated, "update", dir / "fw.bin"},
            {std::string(nvme_sim::kScenarioEnv) + "=" + dir.path()});
    EXPECT_NE(out.find("  update=1 mount=0 mounted=0 point= in_use=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  update=2 mount=0 mounted=1 point=/srv/a b in_use=1\n"), std::string::npos) << out;
    const std::string padded = image + std::string(3, '\0');
    EXPECT_EQ(zpkg_test::read_file(dir / "received/nvme0/slot2.bin"), padded);
    EXPECT_EQ(zpkg_test::read_file(dir / "received/nvme1/slot2.bin"), padded);
    // A single line is expected because the in-use check runs for the mounted drive and is skipped
    // for the other. The blank arrives decoded, inside one argument.
    EXPECT_EQ(zpkg_test::read_file(dir / "received/programs.jsonl"),
              "{\"argv\":[\"fuser\",\"-m\",\"/srv/a b\"],\"exit_status\":0,\"started\":true}\n");
}

TEST(SimulatedLibrary, WithoutAScenarioItServesNoDrive) {
    // Without the scenario variable, discovery still succeeds and reports zero drives instead of
    // an error.
    const std::string out = run({std::string(zpkg_test::kBinDir) + "/hollin_sim_client", kSimulated});
    EXPECT_EQ(out, "discover 0 count 0\n");
}

}  // namespace
