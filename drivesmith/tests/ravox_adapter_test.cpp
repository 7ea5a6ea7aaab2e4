// Discovery of drives behind Ravox controllers, through the inventory run of the production Drivesmith.
#include "drivesmith/tests/ravox_fixture.h"
#include "test_support/merrow_standin/merrow_standin.h"

#include <cstdio>
#include <ostream>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using namespace ravox_test;

const std::string kEmptyInventory = drivesmith_test::kEmptyInventoryDocument;

std::string inventory(const std::string& entries) { return kHead + "<SVMInventory lang=\"en\">" + entries + "</SVMInventory>"; }

TEST_F(RavoxDrives, InventoryListsTheNvmeDriveThatAnswersIdentifyAfterTheProcessorAttachedOnes) {
    // A processor-attached drive through the NVMe access library.
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    zpkg_test::StandinDrive cpuDrive;
    cpuDrive.vendorId = 0x1c5c, cpuDrive.deviceId = 0x2849, cpuDrive.subsystemVendorId = 0x1028;
    cpuDrive.subsystemDeviceId = 0x1fa6, cpuDrive.serial = "CPU0001", cpuDrive.model = "Cpu Drive";
    cpuDrive.revision = "1.0";
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", {0, {cpuDrive}});

    // Behind the controller: an NVMe drive, a SAS drive, and an NVMe drive whose Identify fails.
    zpkg_test::SlDrive sas = nvme_drive(9, "SAS0009");
    sas.media = 0x10;
    scenario.controllers = {controller_with({nvme_drive(8, "RVX0008"), sas, nvme_drive(10, "RVX0010")})};
    scenario.faults.push_back({.type = 6, .cmd = 4, .dev = 10, .code = 0x8011});

    auto r = run({"-i", "-o", "inv.xml"}, {std::string(zpkg_test::kMerrowStandinDirEnv) + "=" + dir.path()});
    ASSERT_TRUE(RanCleanly(r));
    // The package names the Ravox drive's identifiers with a marketing name; its display is still its model.
    EXPECT_EQ(document("inv.xml"),
              inventory("<Device  vendorID=\"1c5c\" deviceID=\"2849\" subVendorID=\"1028\" subDeviceID=\"1fa6\"  "
                        "display=\"Drivesmith Model Number: Cpu Drive\" enum = \"Serial Number: CPU0001\" ><Application "
                        "componentType=\"FRMW\"  version=\"1.0\"  display=\"Drivesmith Model Number: Cpu Drive\"/>"
                        "</Device>" +
                        inventory_entry("RVX0008")));
    EXPECT_THAT(texts(), ElementsAre("load", "SL_INIT_LIB ctrl=0x0 opt=1", "PD_LIST ctrl=0x0",
                                     "SL_GET_PD_INFO ctrl=0x0 dev=8", "SL_NVME_ENCAP_PASSTHRU ctrl=0x0 dev=8",
                                     "SL_GET_PD_INFO ctrl=0x0 dev=9", "SL_GET_PD_INFO ctrl=0x0 dev=10",
                                     "SL_NVME_ENCAP_PASSTHRU ctrl=0x0 dev=10", "LIB_EXIT ctrl=0x0", "unload"));
}

// ---- which drives are NVMe, and their texts

struct DriveCase {
    const char* name;
    uint8_t media;
    std::string serial;     // as the drive's Identify data holds it (blank-padded to 20)
    std::string enumSerial; // as the inventory shows it; empty: the drive is not listed
};

void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

class DriveKinds : public RavoxDrives, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(DriveKinds, OnlyInformationByte189WithHighNibble5MarksAnNvmeDrive) {
    const DriveCase& c = GetParam();
    zpkg_test::SlDrive drive = nvme_drive(8, c.serial);
    drive.media = c.media;
    scenario.controllers = {controller_with({drive})};
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("inv.xml"), c.enumSerial.empty() ? kEmptyInventory : inventory(inventory_entry(c.enumSerial)));
}

INSTANTIATE_TEST_SUITE_P(
    Media, DriveKinds,
    ::testing::Values(DriveCase{"Nvme50", 0x50, "RVX0008", "RVX0008"},
                      DriveCase{"Nvme5F", 0x5F, "RVX0008", "RVX0008"},
                      DriveCase{"Not40", 0x40, "RVX0008", ""},
                      DriveCase{"Not60", 0x60, "RVX0008", ""},
                      DriveCase{"BlankPaddedSerialIsTrimmed", 0x50, "  RVX0008", "RVX0008"},
                      // Trimmed before its NULs are removed: the blanks before them stay.
                      DriveCase{"BlanksBeforeNulsStay", 0x50, std::string("RVX8  \0\0\0", 9), "RVX8  "}),
    [](const auto& info) { return info.param.name; });

// ---- a drive that fails the Identify the library delivered

struct IdentifyStatusCase {
    const char* name;
    uint16_t status;  // the completion's status field
};

void PrintTo(const IdentifyStatusCase& c, std::ostream* os) { *os << c.name; }

class FailedIdentify : public RavoxDrives, public ::testing::WithParamInterface<IdentifyStatusCase> {};

TEST_P(FailedIdentify, LeavesTheDriveOutAlthoughTheLibraryReturnedZero) {
    scenario.controllers = {controller_with({nvme_drive(8, "RVX0008"), nvme_drive(10, "RVX0010")})};
    scenario.faults.push_back({.type = 6, .cmd = 4, .dev = 10, .code = 0, .nvmeStatus = GetParam().status});
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("inv.xml"), inventory(inventory_entry("RVX0008")));
    char line[128];
    std::snprintf(line, sizeof line, "Identify controller failed in the drive, NVMe status = 0x%x", GetParam().status);
    const std::string log = document("debug_inv.log");
    EXPECT_THAT(log, ::testing::HasSubstr(line));
    EXPECT_THAT(log, ::testing::HasSubstr("Identify controller command failed for device 10"));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FailedIdentify,
    ::testing::Values(IdentifyStatusCase{"InvalidField", 0x0002},
                      IdentifyStatusCase{"InvalidFieldDoNotRetry", 0x4002},
                      IdentifyStatusCase{"CommandSpecificType", 0x0101},
                      IdentifyStatusCase{"PathRelatedType", 0x0300}),
    [](const auto& info) { return info.param.name; });

// ---- controllers and libraries that give nothing

TEST_F(RavoxDrives, WithoutTheLibraryNoRavoxDriveIsListedAndTheRunSucceeds) {
    std::filesystem::remove(pkg + "/libstorelib.so");
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("inv.xml"), kEmptyInventory);
}

TEST_F(RavoxDrives, AFailingInitialisationOrDriveQueryListsNothing) {
    for (const zpkg_test::SlFault& fault : {zpkg_test::SlFault{.type = 0, .cmd = 0, .code = 0x8001},
                                            zpkg_test::SlFault{.type = 1, .cmd = 4, .code = 0x8001},
                                            zpkg_test::SlFault{.type = 2, .cmd = 0, .code = 32778}}) {
        scenario.faults = {fault};
        auto r = run({"-i", "-o", "inv.xml"});
        ASSERT_TRUE(RanCleanly(r));
        EXPECT_EQ(document("inv.xml"), kEmptyInventory) << int(fault.type) << "," << int(fault.cmd);
        EXPECT_THAT(texts(), Not(Contains(::testing::StartsWith("SL_NVME_ENCAP_PASSTHRU"))));
        std::filesystem::remove(dir / "storelib_calls.jsonl");
    }
}

TEST_F(RavoxDrives, AControllerListWithNoControllerAsksForNoDrive) {
    scenario.controllers.clear();
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("inv.xml"), kEmptyInventory);
    EXPECT_THAT(texts(), ElementsAre("load", "SL_INIT_LIB ctrl=0x0 opt=1", "LIB_EXIT ctrl=0x0", "unload"));
}

// ---- counts the library reports are bounded by the buffers they index

TEST_F(RavoxDrives, ADriveCountOfTenThousandReadsOnlyTheEntriesTheListHolds) {
    scenario.controllers[0].reportedDriveCount = 10000;
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("inv.xml"), inventory(inventory_entry("RVX0008")));
    // 256 entries fit into the list: the real drive and 255 empty ones, which are no drive.
    size_t queries = 0;
    for (const std::string& text : texts()) queries += text.starts_with("SL_GET_PD_INFO");
    EXPECT_EQ(queries, 256u);
}

TEST_F(RavoxDrives, AControllerCountOfTenThousandWalksTheSixtyFourListedIds) {
    scenario.controllers[0].drives.clear();
    scenario.reportedCtrlCount = 10000;
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("inv.xml"), kEmptyInventory);
    size_t lists = 0;
    for (const std::string& text : texts()) lists += text.starts_with("PD_LIST");
    EXPECT_EQ(lists, 64u);
}

TEST_F(RavoxDrives, AFailedIdentifyWithAnOversizedCompletionLengthDumpsOnlyTheCompletionEntry) {
    scenario.faults.push_back({.type = 6, .cmd = 4, .dev = 8, .code = 0x8011, .completionLength = 60000});
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("inv.xml"), kEmptyInventory);
    std::string completion;
    for (int i = 0; i < 16; ++i) completion += "cc ";
    EXPECT_THAT(document("debug_inv.log"),
                ::testing::HasSubstr("Dumping NVME Command Completion queue " + completion + "\n"));
}

}  // namespace
