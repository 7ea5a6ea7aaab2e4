// The update driver over fake drive families (fake_families.h) and the staging stand-in
// (test_support/upd_rollback_standin), in a scratch folder laid out like the extraction folder.
#include "drivesmith/drivesmith_update.h"

#include "drivesmith/tests/fake_families.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "test_support/upd_rollback_standin/upd_rollback_standin.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using drivesmith_test::CwdGuard;
using drivesmith_test::FakeDrive;
using drivesmith_test::Ids;
using drivesmith_test::kDeviceNotFoundDocument;
using drivesmith_test::kPayloadNotProperDocument;
using drivesmith_test::kUpdateHead;
using drivesmith_test::kUpdateTail;
using drivesmith_test::MakeFamilies;
using drivesmith_test::UpdateEntry;
namespace standin = upd_rollback_standin;

namespace {

// The arguments are device, sub-device, vendor and sub-vendor. This set matches the one device
// that SetUp puts into package.xml.
const SPCIInfo kSupported = Ids("a826", "221c", "144d", "1f0a");
// Differs from the supported set in the sub-device alone (221d, not 221c), so a drive with it is
// turned away on that one ID.
const SPCIInfo kUnsupported = Ids("a826", "221d", "144d", "1f0a");

class UpdateDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::reset();
        CLogger::GetInstance()->CloseHandle();
        CLogger::GetInstance()->Initialize(elsewhere / "module.log");
        zpkg_test::PackageXml package;
        package.devices.push_back(
            zpkg_test::DeviceXml("112017").pci({"A826", "221C", "144D", "1F0A"}).display("Ent NVMe 1.6TB"));
        zpkg_test::write_package_xml(module.path(), package);
    }
    void TearDown() override { CLogger::GetInstance()->CloseHandle(); }

    // Makes the payload folder hold exactly one entry, the condition for the driver to go on to
    // the drives at all.
    void writeImage() { zpkg_test::write_file(module / "payload/fw.bin", "image"); }

    // One update run as main runs it: built, Update, destroyed. The output name is absolute unless given.
    std::string run(DriveFamilies families, std::string output = "") {
        if (output.empty()) output = elsewhere / "update.xml";
        {
            // The folder is passed with a trailing slash, while the image path the tests expect
            // has a single slash before "payload".
            CDrivesmithUpdate driver(output, std::move(families), module.path() + "/");
            driver.Update();
        }
        // A relative name is looked up in the module folder and not in the caller's working
        // folder. Calling front() is valid because an empty name was replaced above.
        return zpkg_test::read_file_or_empty(output.front() == '/' ? output : module / output);
    }

    // Reads the file while the logger still has it open, so the tests depend on lines having
    // reached the file by then.
    std::string log() { return zpkg_test::read_file(elsewhere / "module.log"); }

    zpkg_test::ScratchDir module;     // the executable's folder, where the package runner extracts the payload
    zpkg_test::ScratchDir elsewhere;  // the output and the module log
    // Must stay below module, whose path it takes; it is also destroyed before that folder object.
    CwdGuard cwd{module.path()};
    std::vector<std::string> journal;
};

TEST_F(UpdateDriverTest, APayloadFolderWithoutExactlyOneEntryTouchesNoDrive) {
    // An entry ending in a slash stands for a folder to create, the others for files. The empty
    // list leaves the payload folder missing altogether, which is a different case from an empty
    // one. The last case shows that hidden files count as entries too.
    const std::vector<std::pair<const char*, std::vector<std::string>>> payloads = {
        {"no payload folder", {}},
        {"empty payload folder", {"payload/"}},
        {"two images", {"payload/fw.bin", "payload/fw2.bin"}},
        {"hidden file beside the image", {"payload/fw.bin", "payload/.fw.bin.swp"}},
    };
    for (const auto& [name, entries] : payloads) {
        // Clears the files of the previous case; when there is no such folder, remove_all simply
        // removes nothing.
        std::filesystem::remove_all(module / "payload");
        for (const auto& e : entries) {
            if (e.back() == '/') std::filesystem::create_directories(module / e);
            else zpkg_test::write_file(module / e, "x");
        }
        journal.clear();
        EXPECT_EQ(run(MakeFamilies(journal, {{"S1", kSupported}})), kPayloadNotProperDocument) << name;
        // The drive is a supported one, yet no "discover" entry appears: the payload is judged
        // before any adapter is asked for its drives, and the adapters are merely destroyed.
        EXPECT_THAT(journal, ElementsAre("~cpu", "~ravox", "~ravox12")) << name;
        EXPECT_THAT(standin::journal().calls, IsEmpty()) << name;
    }
}

// The driver counts entries without regard to their kind, so a lone folder is handed to the flash
// as the image path, with no slash at its end.
TEST_F(UpdateDriverTest, TheOneEntryIsTheImageEvenWhenItIsAFolder) {
    std::filesystem::create_directories(module / "payload/image.d");
    run(MakeFamilies(journal, {{"S1", kSupported}}));
    EXPECT_THAT(journal, ::testing::Contains("cpu: flash S1 " + module.path() + "/payload/image.d"));
}

TEST_F(UpdateDriverTest, FamiliesFlashOnlyListedDrivesAndJoinInFamilyOrder) {
    writeImage();
    const std::string image = module.path() + "/payload/fw.bin";
    // C3 reports its device as "0a826" and still matches the listed "A826", so neither a leading
    // zero nor the case of letters matters in the comparison. C2 and T1 have the unlisted
    // sub-device. R1 fails its flash, which must not keep the Ravox 12 family from running, and T2
    // is the one drive asking for a reboot.
    const std::string doc = run(MakeFamilies(journal,
                                             {{"C1", kSupported}, {"C2", kUnsupported}, {"C3", Ids("0a826", "221c", "144d", "1f0a")}},
                                             {{"R1", kSupported, /*fails=*/true}},
                                             {{"T1", kUnsupported}, {.serial = "T2", .ids = kSupported, .reboot = true}}));
    // Each family finishes its flashes before the next one is discovered. C2 and T1 are found but
    // never flashed.
    EXPECT_THAT(journal, ElementsAre("cpu: discover", "cpu: flash C1 " + image, "cpu: flash C3 " + image,
                                     "ravox: discover", "ravox: flash R1 " + image, "ravox12: discover",
                                     "ravox12: flash T2 " + image, "~cpu", "~ravox", "~ravox12"));
    // Drives that were not flashed have no entry at all, while the failed R1 has one. C3 keeps the
    // ID as the drive gave it, "0a826". T2's need alone is enough for the single RebootRequired
    // element that covers the whole document.
    EXPECT_EQ(doc,
              kUpdateHead +
                  UpdateEntry("144d", "a826", "1f0a", "221c", "Ent NVMe 1.6TB", "C1", true, "Firmware update is successful.") +
                  UpdateEntry("144d", "0a826", "1f0a", "221c", "Ent NVMe 1.6TB", "C3", true, "Firmware update is successful.") +
                  UpdateEntry("144d", "a826", "1f0a", "221c", "Ent NVMe 1.6TB", "R1", false, "ERROR: Failed to Update Firmware") +
                  UpdateEntry("144d", "a826", "1f0a", "221c", "Ent NVMe 1.6TB", "T2", true, "Firmware update is successful.") +
                  "<RebootRequired>1</RebootRequired>" + kUpdateTail);
}

TEST_F(UpdateDriverTest, WithoutAPackageListNothingIsFlashedOrReportedAsUpdated) {
    writeImage();
    for (const char* package : {"missing", "no supported device"}) {
        // Takes away the list written by SetUp. In the second round the file is already gone,
        // which remove reports by returning false and not as an error.
        std::filesystem::remove(module / "package.xml");
        // A default PackageXml has no devices, so this file exists but supports nothing.
        if (std::string(package) == "no supported device") zpkg_test::write_package_xml(module.path(), zpkg_test::PackageXml{});
        journal.clear();
        standin::reset();
        const std::string doc =
            run(MakeFamilies(journal, {{"C1", kSupported}}, {{"R1", kSupported}}, {{"T1", kSupported}}));
        EXPECT_EQ(doc, kDeviceNotFoundDocument) << package;
        // Other journal entries are allowed here; what must not appear is a flash, although all
        // three drives would be supported under the usual list.
        for (const auto& line : journal) EXPECT_THAT(line, Not(HasSubstr("flash"))) << package;
        EXPECT_THAT(standin::journal().calls, IsEmpty()) << package;
        EXPECT_FALSE(zpkg_test::exists(module / "rollback_attempt.txt")) << package;
    }
}

TEST_F(UpdateDriverTest, NoDrivesAnywhereReportsDeviceNotFoundWithoutARollbackCopy) {
    // With a proper payload in place, the document can't be the one for a bad payload, so the
    // result comes from the lack of drives.
    writeImage();
    EXPECT_EQ(run(MakeFamilies(journal, {})), kDeviceNotFoundDocument);
    EXPECT_THAT(standin::journal().calls, IsEmpty());
    EXPECT_FALSE(zpkg_test::exists(module / "rollback_attempt.txt"));
}

TEST_F(UpdateDriverTest, AMissingProcessorAdapterIsLoggedAndTheOtherFamiliesStillRun) {
    writeImage();
    DriveFamilies families = MakeFamilies(journal, {}, {{"R1", kSupported}});
    families.cpuAttached.reset();
    // Drops the entry the fake processor adapter noted when the reset above ended it.
    journal.clear();
    const std::string doc = run(std::move(families));
    EXPECT_EQ(doc, kUpdateHead +
                       UpdateEntry("144d", "a826", "1f0a", "221c", "Ent NVMe 1.6TB", "R1", true,
                                   "Firmware update is successful.") +
                       kUpdateTail);
    EXPECT_THAT(log(), HasSubstr("ERROR: CDrivesmithUpdate::updateCPUAttachedNVMeDevices no CPU attached NVMe adapter"));
}

TEST_F(UpdateDriverTest, TheRollbackCopyGetsThePayloadListAndTheFixedArguments) {
    writeImage();
    run(MakeFamilies(journal, {{"C1", kSupported}}));
    // C1 needs no power cycle, so no "regPowerCycle" stands between opening the session and the
    // copy.
    EXPECT_THAT(standin::journal().calls, ElementsAre("construct", "doRollbackAndUpdate", "destroy"));
    ASSERT_EQ(standin::journal().rollbackCalls.size(), 1u);
    const standin::RollbackCall& call = standin::journal().rollbackCalls[0];
    EXPECT_THAT(call.payloadFiles, ElementsAre(module.path() + "/payload/fw.bin"));
    EXPECT_EQ(call.componentType, std::nullopt);
    EXPECT_EQ(call.imageFilePath, std::nullopt);
    EXPECT_TRUE(call.useProcessDir);
    EXPECT_EQ(call.errorTextIn, "");
    EXPECT_FALSE(call.applyUpdate);
    // Tells an argument that was left out from one given as an empty text, which the path check
    // below could not do by itself.
    EXPECT_FALSE(call.packagePathGiven);
    EXPECT_EQ(call.packagePath, "");
    // The copy runs in the executable's folder, where the package runner looks for rollback_attempt.txt.
    EXPECT_EQ(std::filesystem::path(call.workingFolder), std::filesystem::path(module.path()));
    EXPECT_TRUE(zpkg_test::exists(module / "rollback_attempt.txt"));
    EXPECT_THAT(log(), HasSubstr("INFO: Populating the rollback partition succeeded"));
}

TEST_F(UpdateDriverTest, APowerCycleIsRegisteredExactlyWhenARecordNeedsOne) {
    writeImage();
    struct Case {
        const char* name;
        std::vector<FakeDrive> cpu, ravox;
        bool registers;
    };
    // The first case shows that wanting a reboot is not the same as needing a power cycle: C1 has
    // reboot set but not coldPowerCycle, and nothing is registered. In the second, one drive of
    // two is enough.
    const Case cases[] = {
        {"no record needs one", {{.serial = "C1", .ids = kSupported, .reboot = true}}, {}, false},
        {"an updated drive needs one", {{"C1", kSupported}, {.serial = "C2", .ids = kSupported, .reboot = true, .coldPowerCycle = true}}, {}, true},
        // The Ravox family fails as a whole; its drive's need still counts since the other family succeeded.
        {"need in a family that returned false",
         {{"C1", kSupported}},
         {{.serial = "R1", .ids = kSupported, .fails = true, .coldPowerCycle = true}, {"R2", kUnsupported}},
         true},
    };
    for (const Case& c : cases) {
        standin::reset();
        journal.clear();
        run(MakeFamilies(journal, c.cpu, c.ravox));
        // The position counts as well as the presence: the registration has to come after the
        // session is opened and before the copy starts.
        const std::vector<std::string> expected =
            c.registers ? std::vector<std::string>{"construct", "regPowerCycle", "doRollbackAndUpdate", "destroy"}
                        : std::vector<std::string>{"construct", "doRollbackAndUpdate", "destroy"};
        EXPECT_EQ(standin::journal().calls, expected) << c.name;
    }
}

TEST_F(UpdateDriverTest, StagingFailuresAreLoggedAndLeaveTheDocumentAsTheDrivesRecordedIt) {
    writeImage();
    // Built once for all the cases, because the document has to come out the same whichever
    // staging step fails: C1 was flashed successfully, and that is what it reports.
    const std::string expected =
        kUpdateHead +
        UpdateEntry("144d", "a826", "1f0a", "221c", "Ent NVMe 1.6TB", "C1", true, "Firmware update is successful.") +
        "<RebootRequired>1</RebootRequired>" + kUpdateTail;
    struct Case {
        const char* name;
        std::function<void(standin::Script&)> script;
        std::vector<std::string> calls;
        std::string logged;
    };
    // When the constructor throws there is no object, so neither a later call nor "destroy"
    // follows. In the other cases the session is opened and must also be closed. A code returned
    // by the copy (20) and one thrown from it (27) end in the same log message, and a failed
    // registration does not stop the copy.
    const std::vector<Case> cases = {
        {"session cannot be opened", [](standin::Script& s) { s.constructorThrows = 46; }, {"construct"},
         "ERROR: Populating the rollback partition is failed with error code 46"},
        {"no staging storage on this server", [](standin::Script& s) { s.doRollbackAndUpdateResult = 20; },
         {"construct", "regPowerCycle", "doRollbackAndUpdate", "destroy"},
         "ERROR: Populating the rollback partition is failed with error code 20"},
        {"staging error inside the copy", [](standin::Script& s) { s.doRollbackAndUpdateThrows = 27; },
         {"construct", "regPowerCycle", "doRollbackAndUpdate", "destroy"},
         "ERROR: Populating the rollback partition is failed with error code 27"},
        {"power cycle registration fails", [](standin::Script& s) { s.regPowerCycleResult = -1; },
         {"construct", "regPowerCycle", "doRollbackAndUpdate", "destroy"}, "cold power cycle registration failed"},
    };
    for (const Case& c : cases) {
        standin::reset();
        // The fault has to be set after the reset, which clears the one left by the previous case;
        // otherwise the 46 of the first case would still stop the second.
        c.script(standin::script());
        journal.clear();
        EXPECT_EQ(run(MakeFamilies(journal, {{.serial = "C1", .ids = kSupported, .reboot = true, .coldPowerCycle = true}})), expected) << c.name;
        EXPECT_EQ(standin::journal().calls, c.calls) << c.name;
        // Every session object must be gone by now, including when the copy left by an exception.
        EXPECT_EQ(standin::journal().liveObjects, 0) << c.name;
        // The log is opened once in SetUp and keeps growing over the cases. The check still
        // belongs to its own case because the codes 46, 20 and 27 and the registration text all
        // differ.
        EXPECT_THAT(log(), HasSubstr(c.logged)) << c.name;
    }
    EXPECT_THAT(log(), HasSubstr("staging error 46"));
}

TEST_F(UpdateDriverTest, ARelativeOutputNameLandsInTheExecutablesFolderAfterTheRollbackStep) {
    writeImage();
    // The working folder is about to become elsewhere, so the package list is put there too and is
    // found from either folder.
    std::filesystem::copy_file(module / "package.xml", elsewhere / "package.xml");
    // Moves the start of the run away from the module folder. A bare "update.xml" resolves against
    // the working folder at the time of writing, so finding it in module shows that the driver had
    // changed folder by then.
    CwdGuard other(elsewhere.path());
    run(MakeFamilies(journal, {{"C1", kSupported}}), "update.xml");
    EXPECT_TRUE(zpkg_test::exists(module / "update.xml"));
    EXPECT_FALSE(zpkg_test::exists(elsewhere / "update.xml"));
}

TEST_F(UpdateDriverTest, ErrorCodesMapToTheirMessages) {
    std::string message;
    CDrivesmithUpdate::mapErrorCodeToMessage(55, message);
    EXPECT_EQ(message, "Tessarin is disabled on your system.");
    // Code 0 gets the failure text as well, so the mapping has no message for success. On the
    // first pass message still holds the text for 55, which shows that the old content is replaced
    // and not appended to.
    for (int code : {0, 20, 46, -1}) {
        CDrivesmithUpdate::mapErrorCodeToMessage(code, message);
        EXPECT_EQ(message, "The firmware update failed") << code;
    }
}

}  // namespace
