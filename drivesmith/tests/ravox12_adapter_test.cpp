// Drives behind Ravox 12 controllers through the production Drivesmith: which drives the inventory lists and in
// what order, what the controller receives, and what update.xml tells the package runner.
#include "drivesmith/tests/ravox12_fixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using namespace ravox12_test;
using zpkg_test::Sl8Drive;

const std::string kEmptyInventory = drivesmith_test::kEmptyInventoryDocument;

TEST_F(Ravox12Drives, InventoryListsTheUsableNvmeDrivesOfEveryControllerInBitmapOrder) {
    Sl8Drive notNvme = nvme_drive(9, "R12SN0009");
    // This drive and the unusable one drop out after their PD_INFO: the expected calls hold that
    // query for devices 9 and 10 but no Identify.
    notNvme.interfaceType = 2;
    Sl8Drive unusable = nvme_drive(10, "R12SN0010");
    unusable.dynamicState = 0x02;
    // Passes the PD_INFO stage like a good drive and drops out only because the fault below fails
    // its Identify.
    Sl8Drive silent = nvme_drive(11, "R12SN0011");
    // Controller 0 lists its drives out of order; the bitmap gives them in ascending device id.
    scenario.controllers = {{.drives = {silent, nvme_drive(40, "R12SN0040"), notNvme, nvme_drive(8, "R12SN0008"),
                                        unusable}},
                            {.drives = {nvme_drive(3, "R12SN1003")}}};
    scenario.faults.push_back({.cmd = 0x0203, .dev = 11, .code = 0x8011});
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    // Controllers come first and device ids second, so drive 3 of controller 1 follows drive 40 of
    // controller 0.
    EXPECT_EQ(document("inv.xml"), inventory(inventory_entry("R12SN0008") + inventory_entry("R12SN0040") +
                                             inventory_entry("R12SN1003")));
    // Controller 0, with a drive at id 40, is asked for its bitmap again with 12 bytes, while 8
    // are enough for controller 1, whose highest id is 3. The PD_INFO queries of both controllers
    // are finished before the first Identify, and the failed Identify of device 11 is not
    // repeated.
    EXPECT_THAT(sent(),
                ElementsAre("SL8_INIT_LIB", "DCMD PD_BITMAP ctrl=0 size=8", "DCMD PD_BITMAP ctrl=0 size=12",
                            "DCMD PD_BITMAP ctrl=1 size=8", "DCMD PD_INFO ctrl=0 dev=8 sizes=56,16,64",
                            "DCMD PD_INFO ctrl=0 dev=9 sizes=56,16,64", "DCMD PD_INFO ctrl=0 dev=10 sizes=56,16,64",
                            "DCMD PD_INFO ctrl=0 dev=11 sizes=56,16,64", "DCMD PD_INFO ctrl=0 dev=40 sizes=56,16,64",
                            "DCMD PD_INFO ctrl=1 dev=3 sizes=56,16,64", "NVME_IDENTIFY ctrl=0 dev=8",
                            "NVME_IDENTIFY ctrl=0 dev=11", "NVME_IDENTIFY ctrl=0 dev=40", "NVME_IDENTIFY ctrl=1 dev=3"));
}

TEST_F(Ravox12Drives, ADriveThePackageDoesNotNameShowsItsModel) {
    package.devices = {zpkg_test::DeviceXml("113021").pci({"1111", "2222", "3333", "4444"}).display("Other")};
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    // The expected entry is the usual one with the marketing name exchanged for the model. If the
    // name were not in it, find would return npos and replace would throw, so an unchanged entry
    // cannot slip through.
    std::string entry = inventory_entry("R12SN0008");
    entry.replace(entry.find(kMarketingName), kMarketingName.size(), kModel);
    EXPECT_EQ(document("inv.xml"), inventory(entry));
}

TEST_F(Ravox12Drives, IdentifyTextsAreTrimmedAndCarryNoNulCharacter) {
    // The length of 10 is needed because a plain literal would end at the NUL: two spaces, R12,
    // the NUL, SN8 and one space. The result R12SN8 shows that the NUL is taken out and the text
    // after it kept.
    scenario.controllers[0].drives[0].serial = std::string("  R12\0SN8 ", 10);
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("inv.xml"), inventory(inventory_entry("R12SN8")));
}

// ---- a drive that fails the Identify the library delivered

struct FailedIdentifyCase {
    const char* name;
    zpkg_test::Sl8Fault fault;  // on drive 11, returned with code 0 and SLStatus 0
    std::string logged;
};

void PrintTo(const FailedIdentifyCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test beside the one the fixture already has.
class FailedIdentify : public Ravox12Drives, public ::testing::WithParamInterface<FailedIdentifyCase> {};

TEST_P(FailedIdentify, LeavesTheDriveOutOfInventoryAndUpdate) {
    // Drive 8 stays healthy, so both runs have something to list and flash and the gap is due to
    // drive 11 alone.
    scenario.controllers[0].drives.push_back(nvme_drive(11, "R12SN0011"));
    scenario.faults.push_back(GetParam().fault);
    // The file is empty, so only its presence can matter. It is put in place before the runs whose
    // debug logs are read here.
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    auto inventoryRun = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(inventoryRun));
    EXPECT_EQ(document("inv.xml"), inventory(inventory_entry("R12SN0008")));
    const std::string log = document("debug_inv.log");
    EXPECT_THAT(log, HasSubstr(GetParam().logged));
    EXPECT_THAT(log, HasSubstr("populateDeviceVector: identify cmd failed"));

    // The update is a run of its own and discovers the drives again, so it has to leave the failed
    // one out by itself.
    auto updateRun = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(updateRun));
    EXPECT_EQ(document("update.xml"),
              update_document(update_entry("R12SN0008", true, drivesmith_test::kUpdateSuccessful), false));
    // Only frames with a cdb are ruled out, since discovery still sends this drive its PD_INFO and
    // Identify.
    EXPECT_THAT(sent(), Not(Contains(HasSubstr("dev=11 cdb="))));
}

// The library call itself succeeds in these rows, so the failure has to be read from the drive's
// response. The status is logged whole: 0x4002 keeps its high bit and is not cut down to 0x2.
INSTANTIATE_TEST_SUITE_P(
    Drive, FailedIdentify,
    ::testing::Values(
        FailedIdentifyCase{"CompletionWithInvalidField",
                           {.cmd = 0x0203, .dev = 11, .nvmeStatus = 0x0002},
                           "Identify controller failed in the drive, NVMe status = 0x2"},
        FailedIdentifyCase{"CompletionWithDoNotRetry",
                           {.cmd = 0x0203, .dev = 11, .nvmeStatus = 0x4002},
                           "Identify controller failed in the drive, NVMe status = 0x4002"},
        // Four bytes of error response hold no completion entry that could tell a success.
        FailedIdentifyCase{"ErrorResponseShorterThanACompletion",
                           {.cmd = 0x0203, .dev = 11},
                           "Identify controller failed in the drive, NVMe status = unknown"}),
    [](const auto& info) { return info.param.name; });

// ---- the reboot decision, as update.xml carries it

struct RebootCase {
    const char* name;
    std::string package;  // vendorVersion of package.xml
    std::string running;  // the revision the drive reports once activated
    bool reboot;
};

void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.name; }

class RebootDecision : public Ravox12Drives, public ::testing::WithParamInterface<RebootCase> {};

TEST_P(RebootDecision, ComparesNumbersAsNumbersAndAnyOtherRevisionAsText) {
    package.vendorVersion = GetParam().package;
    // Takes effect once the image is activated, so it is the revision that the check after the
    // flash reads back.
    scenario.controllers[0].drives[0].firmwareAfterActivation = GetParam().running;
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    // The flash succeeds in each row and the drive's entry stays the same; the version comparison
    // changes only the reboot flag of the document.
    EXPECT_EQ(document("update.xml"),
              update_document(update_entry("R12SN0008", true, drivesmith_test::kUpdateSuccessful), GetParam().reboot));
    EXPECT_THAT(document("debug_update.log"),
                HasSubstr(GetParam().reboot ? "UpdateRavox12RAIDNVMeDevices: Version check failed, setting reboot "
                                              "required flag"
                                            : "UpdateRavox12RAIDNVMeDevices: Reboot not required"));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, RebootDecision,
    ::testing::Values(RebootCase{"OldRevisionStillRunning", "GPJA0B3Q", "GPJA0B2Q", true},
                      RebootCase{"PackageRevisionRunning", "GPJA0B3Q", "GPJA0B3Q", false},
                      RebootCase{"NumberAgainstRevisionText", "3.1.0", "GPJA0B3Q", true},
                      RebootCase{"NumbersEqualAsFour", "3.1.0.0", "3.1", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Ravox12Drives, WithoutTheLibraryNoRavox12DriveIsListedAndTheRunSucceeds) {
    // Removed before the run, so the load itself fails. That costs the drives behind these
    // controllers but not the run, which still ends cleanly.
    std::filesystem::remove(pkg + "/libstorelib8.so");
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("inv.xml"), kEmptyInventory);
    // The message says storelib8.dll here too, although the file taken away is libstorelib8.so; a
    // search of the log has to use the former.
    EXPECT_THAT(document("debug_inv.log"), HasSubstr("enumerateRavox12NVMEDevices: storelib8.dll load failed"));
}

TEST_F(Ravox12Drives, AFailedControllerCountOrBitmapListsNothing) {
    // Two of the faults come back in the code and one in slStatus with the code left unset, so a
    // check of just one of the two would let a failure pass as an answer.
    for (const zpkg_test::Sl8Fault& fault : {zpkg_test::Sl8Fault{.cmd = 0x0000, .code = 0x8001},
                                            zpkg_test::Sl8Fault{.cmd = 0x0202, .opcode = 0x00010000, .slStatus = 2},
                                            zpkg_test::Sl8Fault{.cmd = 0x0202, .opcode = 0x02010000, .code = 9}}) {
        // Assigned, not appended, so that a single fault is in force on each pass.
        scenario.faults = {fault};
        auto r = run({"-i", "-o", "inv.xml"});
        ASSERT_TRUE(RanCleanly(r));
        EXPECT_EQ(document("inv.xml"), kEmptyInventory) << fault.cmd;
        // No Identify at all shows that discovery ended at the failed step and did not go on with
        // a partial list.
        EXPECT_THAT(sent(), Not(Contains(StartsWith("NVME_IDENTIFY"))));
        // The calls of this pass must not still be there when the next one is examined.
        std::filesystem::remove(dir / "storelib8_calls.jsonl");
    }
}

TEST_F(Ravox12Drives, AnUnusableDriveIsInNeitherDocumentAndNeverFlashed) {
    Sl8Drive unusable = nvme_drive(9, "R12SN0009");
    // Another state than the 0x02 of the inventory test; both count as unusable.
    unusable.dynamicState = 0x01;
    scenario.controllers[0].drives.push_back(unusable);
    auto inventoryRun = run({"-i", "-o", "inv.xml"});
    ASSERT_TRUE(RanCleanly(inventoryRun));
    EXPECT_EQ(document("inv.xml"), inventory(inventory_entry("R12SN0008")));

    auto updateRun = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(updateRun));
    EXPECT_EQ(document("update.xml"),
              update_document(update_entry("R12SN0008", true, drivesmith_test::kUpdateSuccessful), false));
    EXPECT_THAT(sent(), Not(Contains(HasSubstr("dev=9 cdb="))));
    // An empty optional says that the controller stored nothing for drive 9, while drive 8 holds
    // the full image.
    EXPECT_EQ(zpkg_test::storelib8_image(dir.path(), 0, 9), std::nullopt);
    EXPECT_EQ(zpkg_test::storelib8_image(dir.path(), 0, 8), image);
}

TEST_F(Ravox12Drives, UpdateReportsEachDriveAndCompletesTheDownloadEvenAfterAWriteFailure) {
    // Drive 8 takes the image; drive 9 refuses its second chunk.
    scenario.controllers[0].drives.push_back(nvme_drive(9, "R12SN0009"));
    // With nth = 2 the first chunk of drive 9, 4096 bytes, gets through and the second, the one
    // byte at offset 4096, is refused.
    scenario.faults.push_back({.cmd = 0x0200, .cdbOpcode = 0x3B, .cdbMode = 0x0E, .dev = 9, .nth = 2, .scsiStatus = 2});
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    // One failed drive does not fail the run: the failure shows in that drive's entry only, beside
    // the success of the other.
    EXPECT_EQ(document("update.xml"),
              update_document(update_entry("R12SN0008", true, drivesmith_test::kUpdateSuccessful) +
                                  update_entry("R12SN0009", false, drivesmith_test::kUpdateFailed),
                              false));
    // Downloads do not overlap: drive 8 is completed before drive 9 is prepared. Drive 9 gets its
    // complete in spite of the failed write, since the controller would otherwise not be told that
    // the download is over.
    EXPECT_THAT(sent_starting("DCMD FW_DOWNLOAD"),
                ElementsAre("DCMD FW_DOWNLOAD_PREPARE ctrl=0 ref=" + reference(8) + " timeout=30",
                            "DCMD FW_DOWNLOAD_COMPLETE ctrl=0 ref=" + reference(8),
                            "DCMD FW_DOWNLOAD_PREPARE ctrl=0 ref=" + reference(9) + " timeout=30",
                            "DCMD FW_DOWNLOAD_COMPLETE ctrl=0 ref=" + reference(9)));
    // The list ends with the refused chunk, so there is neither a second try nor an activation of
    // a partial image.
    EXPECT_THAT(sent_starting("SCSI ctrl=0 dev=9"), ElementsAre(chunk(0, 9, 0, 4096), chunk(0, 9, 4096, 1)));
    EXPECT_EQ(zpkg_test::storelib8_image(dir.path(), 0, 8), image);
}

TEST_F(Ravox12Drives, AnUpdateWithoutAnyRavox12DriveReportsNoDevice) {
    scenario.controllers.clear();
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    // An inventory without drives is an empty list, but an update without drives has its own
    // document saying that no device was found.
    EXPECT_EQ(document("update.xml"), drivesmith_test::kDeviceNotFoundDocument);
    // With no controller to ask, the initialisation is the only call.
    EXPECT_THAT(sent(), ElementsAre("SL8_INIT_LIB"));
}

}  // namespace
