// The update of drives behind Ravox 12 controllers, with the adapter in this process so that the activation wait
// is recorded rather than slept: the frames the controller received, the image it reassembled, the wait, and what
// each drive's record says afterwards.
#include "drivesmith/ravox12_adapter.h"
#include "drivesmith/tests/module_log_lines.h"
#include "drivesmith/tests/ravox12_fixture.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using namespace ravox12_test;
using zpkg_test::Sl8Drive;
using zpkg_test::Sl8Fault;
using zpkg_test::SleepRecorder;
using zpkg_test::Storelib8Scenario;

const std::string kSuccess = drivesmith_test::kUpdateSuccessful;
const std::string kUpdateFailed = drivesmith_test::kUpdateFailed;
// A failed activation has a text of its own, so a record tells whether the image could not be
// written or was written but not activated.
const std::string kActivateFailed = "ERROR: Failed to activate Firmware";

// The adapter over the package folder, as the update driver holds it.
class Ravox12Update : public Ravox12Drives {
protected:
    // The adapter runs in this process, so what a child would start with has to be set up and
    // reset here: the environment variable naming the scratch folder, the single logger object and
    // the recorded waits. Waits of an earlier test would otherwise be added to the sums checked by
    // Timing.
    void SetUp() override {
        Ravox12Drives::SetUp();
        SleepRecorder::reset();
        ::setenv(zpkg_test::kStorelib8StandinDirEnv, dir.path().c_str(), 1);
        CLogger::GetInstance()->CloseHandle();
        CLogger::GetInstance()->Initialize(dir / "module.log");
    }
    // The adapter adds heap records to the list and does not free those it leaves there, so they
    // are deleted here. The variable is taken away so that it does not point later tests at a
    // folder that is gone.
    void TearDown() override {
        for (CDeviceInfo* device : devices) delete device;
        CLogger::GetInstance()->CloseHandle();
        ::unsetenv(zpkg_test::kStorelib8StandinDirEnv);
    }

    // True when at least one drive was updated, even if another record failed. Changes to the
    // scenario, the package or the image must be made before this call, because prepare() puts
    // them in place.
    bool update() {
        prepare();
        // The supported devices are looked up in the working folder, so it has to be the package
        // folder for as long as the adapter is in use. Declared before the adapter, the guard also
        // outlives it.
        drivesmith_test::CwdGuard cwd(pkg);
        RAVOX12_ATTACHED::NVMERavox12Adapter adapter;
        std::string path = imagePath;
        return adapter.UpdateRavox12RAIDNVMeDevices(devices, path);
    }

    std::vector<std::string> messages() const {
        return drivesmith_test::log_messages(zpkg_test::read_file_or_empty(dir / "module.log"));
    }
    // An EXPECT does not stop the test, but at(0) throws on an empty list, so the test ends there
    // instead of reading past the end.
    CDeviceInfo& only() {
        EXPECT_EQ(devices.size(), 1u);
        return *devices.at(0);
    }

    std::vector<CDeviceInfo*> devices;
};

TEST_F(Ravox12Update, TheControllerReceivesPrepareChunksActivationAndCompleteInThisOrder) {
    ASSERT_TRUE(update());
    // The whole list is compared, so an extra call anywhere also fails. The image used here has
    // 4097 bytes and goes out as 4096 and 1; the activation follows the last byte and comes before
    // the complete.
    EXPECT_THAT(sent(), ElementsAre("SL8_INIT_LIB", "DCMD PD_BITMAP ctrl=0 size=8",
                                    "DCMD PD_INFO ctrl=0 dev=8 sizes=56,16,64", "NVME_IDENTIFY ctrl=0 dev=8",
                                    "DCMD FW_DOWNLOAD_PREPARE ctrl=0 ref=" + reference(8) + " timeout=30",
                                    chunk(0, 8, 0, 4096), chunk(0, 8, 4096, 1), activation(0, 8),
                                    "DCMD FW_DOWNLOAD_COMPLETE ctrl=0 ref=" + reference(8),
                                    // The reboot check reads the running revision again.
                                    "NVME_IDENTIFY ctrl=0 dev=8"));
    EXPECT_EQ(zpkg_test::storelib8_image(dir.path(), 0, 8), image);
    EXPECT_EQ(only().getStatus(), 0);
    EXPECT_EQ(only().getErrorMsg(), kSuccess);
    // The running revision read by the second Identify is the package's, so no reboot is left to
    // ask for.
    EXPECT_FALSE(only().getRebootRequired());
    // The message is matched in full, with the two spaces before the number.
    EXPECT_THAT(messages(), Contains("UpdateRavox12RAIDNVMeDevices: No of drives succesfully updated =  1"));
}

// ---- per-drive outcomes

struct OutcomeCase {
    const char* name;
    // Parameters are made before a fixture exists, so a change to the scenario is kept as a
    // function and applied in the test body.
    std::function<void(Storelib8Scenario&)> set;
    bool result;
    int status;
    std::string message;
    bool reboot;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class Outcomes : public Ravox12Update, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, EachDriveEndsWithItsStatusMessageAndRebootNeed) {
    const OutcomeCase& c = GetParam();
    // Has to come before update(), which hands the scenario over.
    c.set(scenario);
    EXPECT_EQ(update(), c.result);
    EXPECT_EQ(only().getStatus(), c.status);
    EXPECT_EQ(only().getErrorMsg(), c.message);
    EXPECT_EQ(only().getRebootRequired(), c.reboot);
    EXPECT_FALSE(only().getColdPowerCycleRequired());
    // Whatever happened, the controller was told the download is over.
    EXPECT_EQ(sent_starting("DCMD FW_DOWNLOAD").back(), "DCMD FW_DOWNLOAD_COMPLETE ctrl=0 ref=" + reference(8));
}

// A reference into the scenario, good only until its list of drives is changed.
Sl8Drive& drive(Storelib8Scenario& s) { return s.controllers[0].drives[0]; }
// The fault is captured by value because the returned function runs long after the argument is
// gone.
std::function<void(Storelib8Scenario&)> fault(Sl8Fault f) {
    return [f](Storelib8Scenario& s) { s.faults.push_back(f); };
}

// A refused prepare or complete does not count against the drive; a failed chunk or activation
// does, with status 1 and no reboot. The first Identify belongs to discovery, so nth = 2 hits the
// version check, and a version that cannot be read asks for a reboot. In the NVMe FRMW field, bit
// 4 reports activation without a reset; 0x0E has it clear, so that drive needs a reboot too.
INSTANTIATE_TEST_SUITE_P(
    Drive, Outcomes,
    ::testing::Values(
        OutcomeCase{"RunsThePackageVersionAfterActivation", [](Storelib8Scenario&) {}, true, 0, kSuccess, false},
        OutcomeCase{"RunsAnotherVersionAfterActivation",
                    [](Storelib8Scenario& s) { drive(s).firmwareAfterActivation = "3.0.9"; }, true, 0, kSuccess, true},
        OutcomeCase{"ReadsNoVersionAfterActivation", fault({.cmd = 0x0203, .nth = 2, .code = 0x8011}), true, 0,
                    kSuccess, true},
        OutcomeCase{"CannotActivateWithoutReset", [](Storelib8Scenario& s) { drive(s).frmw = 0x0E; }, true, 0, kSuccess,
                    true},
        OutcomeCase{"PrepareRefused", fault({.cmd = 0x0202, .opcode = 0x020F0100, .fwStatus = 0x0C}), true, 0,
                    kSuccess, false},
        OutcomeCase{"CompleteRefused", fault({.cmd = 0x0202, .opcode = 0x020F0200, .slStatus = 1}), true, 0, kSuccess,
                    false},
        OutcomeCase{"ActivationFailsInTheLibrary", fault({.cmd = 0x0200, .cdbMode = 0x0F, .code = 0x8001}), false, 1,
                    kActivateFailed, false},
        OutcomeCase{"ActivationEndsWithCheckCondition", fault({.cmd = 0x0200, .cdbMode = 0x0F, .scsiStatus = 2}),
                    false, 1, kActivateFailed, false},
        OutcomeCase{"SecondChunkFailsInTheLibrary", fault({.cmd = 0x0200, .cdbMode = 0x0E, .nth = 2, .slStatus = 5}),
                    false, 1, kUpdateFailed, false},
        OutcomeCase{"FirstChunkEndsWithCheckCondition", fault({.cmd = 0x0200, .cdbMode = 0x0E, .scsiStatus = 2}),
                    false, 1, kUpdateFailed, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Ravox12Update, AFailedChunkEndsTheDownloadWithoutActivation) {
    scenario.faults.push_back({.cmd = 0x0200, .cdbMode = 0x0E, .nth = 1, .code = 0x8001});
    EXPECT_FALSE(update());
    // Just the failing frame: the second chunk and the activation are both held back, so a partial
    // image is never made active.
    EXPECT_THAT(sent_starting("SCSI"), ElementsAre(chunk(0, 8, 0, 4096)));
    // Two levels report the failure: writeBuffer says what went wrong, and its caller adds the
    // controller and the device.
    EXPECT_THAT(messages(), Contains("writeBuffer: non-zero storelib status"));
    EXPECT_THAT(messages(), Contains("UpdateRavox12RAIDNVMeDevices: Writebuffer failed for CtrlId = 0 deviceId = 8"));
}

// ---- the image

struct ImageCase {
    const char* name;
    size_t size;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;  // offset, length
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class Images : public Ravox12Update, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(Images, GoInChunksOf4096BytesAndAreReassembledByTheController) {
    const ImageCase& c = GetParam();
    // Replaced before update(), because prepare() writes the image file that the adapter opens.
    image = image_of(c.size);
    ASSERT_TRUE(update());
    std::vector<std::string> expected;
    for (const auto& [offset, length] : c.chunks) expected.push_back(chunk(0, 8, offset, length));
    expected.push_back(activation(0, 8));
    EXPECT_EQ(sent_starting("SCSI"), expected);
    // An empty file sends no chunk and leaves no stored image to compare, but the activation still
    // goes out and the drive is reported as updated.
    if (c.size > 0) {
        EXPECT_EQ(zpkg_test::storelib8_image(dir.path(), 0, 8), image);
    }
    EXPECT_EQ(only().getErrorMsg(), kSuccess);
}

// Offsets rise by 4096 and the last chunk takes what is left: 4097 bytes go as 4096 at offset 0
// and 1 at offset 4096. A size that divides evenly, such as 3 * 4096, is not followed by an empty
// chunk.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Images,
    ::testing::Values(ImageCase{"Empty", 0, {}}, ImageCase{"OneByte", 1, {{0, 1}}},
                      ImageCase{"OneChunk", 4096, {{0, 4096}}},
                      ImageCase{"ThreeWholeChunks", 3 * 4096, {{0, 4096}, {4096, 4096}, {8192, 4096}}},
                      ImageCase{"OneByteMore", 4097, {{0, 4096}, {4096, 1}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Ravox12Update, AnImageOverSixteenMiBIsRefusedBeforeAnythingIsWritten) {
    // 16 << 20 is 16777216 bytes, and this image has one more.
    image = image_of((16u << 20) + 1);
    EXPECT_FALSE(update());
    EXPECT_THAT(sent_starting("SCSI"), IsEmpty());
    EXPECT_EQ(zpkg_test::storelib8_image(dir.path(), 0, 8), std::nullopt);
    EXPECT_EQ(only().getErrorMsg(), kUpdateFailed);
    // The refusal concerns the image alone; the controller is still told that the download is
    // over.
    EXPECT_EQ(sent_starting("DCMD FW_DOWNLOAD").back(), "DCMD FW_DOWNLOAD_COMPLETE ctrl=0 ref=" + reference(8));
}

TEST_F(Ravox12Update, AMissingImageFailsTheDrive) {
    // Follows the steps of update() by hand, because the image has to vanish after prepare() has
    // written it and before the adapter opens it.
    prepare();
    std::filesystem::remove(imagePath);
    drivesmith_test::CwdGuard cwd(pkg);
    RAVOX12_ATTACHED::NVMERavox12Adapter adapter;
    std::string path = imagePath;
    EXPECT_FALSE(adapter.UpdateRavox12RAIDNVMeDevices(devices, path));
    EXPECT_EQ(only().getErrorMsg(), kUpdateFailed);
    EXPECT_THAT(messages(), Contains("writeBuffer: fopen() returned null pointer"));
}

// ---- the prepare time-out and the activation wait

struct TimingCase {
    const char* name;
    // In tenths of a second, the unit NVMe uses for this field: 155 is 15.5 seconds.
    std::vector<uint16_t> mtfa;  // one drive each, in bitmap order
    // In seconds, one for each drive in the same order as mtfa.
    std::vector<uint32_t> timeouts;
    uint64_t waitedMs;  // the one wait after the last drive, taken a second at a time so that a stop ends it
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class Timing : public Ravox12Update, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(Timing, ThePrepareTimeOutFollowsEachDriveAndOneWaitFollowsTheLastDrive) {
    const TimingCase& c = GetParam();
    scenario.controllers[0].drives.clear();
    for (size_t i = 0; i < c.mtfa.size(); ++i) {
        // Ids count up from 8, so that the frames expected below can be found through reference(8
        // + i).
        Sl8Drive d = nvme_drive(static_cast<uint16_t>(8 + i), "R12SN000" + std::to_string(8 + i));
        d.mtfa = c.mtfa[i];
        scenario.controllers[0].drives.push_back(d);
    }
    ASSERT_TRUE(update());
    std::vector<std::string> prepares;
    std::vector<std::string> logged;
    for (size_t i = 0; i < c.timeouts.size(); ++i) {
        prepares.push_back("DCMD FW_DOWNLOAD_PREPARE ctrl=0 ref=" + reference(static_cast<uint32_t>(8 + i)) +
                           " timeout=" + std::to_string(c.timeouts[i]));
        logged.push_back("UpdateRavox12RAIDNVMeDevices: setting PDFWDownloadPrepare timeout to " +
                         std::to_string(c.timeouts[i]));
    }
    EXPECT_EQ(sent_starting("DCMD FW_DOWNLOAD_PREPARE"), prepares);
    // Only the time-out lines are picked out, so their number and order can be compared as a whole
    // among the other messages.
    std::vector<std::string> timeoutLines;
    for (const std::string& m : messages()) {
        if (m.starts_with("UpdateRavox12RAIDNVMeDevices: setting")) timeoutLines.push_back(m);
    }
    EXPECT_EQ(timeoutLines, logged);
    const std::vector<uint64_t> waits = SleepRecorder::waits_ms();
    // The total and the size of the steps are checked apart: 15000 ms must come as fifteen waits
    // of 1000. Each also holds for an empty list, which is what the rows without a wait need.
    EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), uint64_t{0}), c.waitedMs);
    EXPECT_THAT(waits, Each(1000u));
}

INSTANTIATE_TEST_SUITE_P(
    Mtfa, Timing,
    ::testing::Values(TimingCase{"Zero", {0}, {30}, 0},
                      TimingCase{"Nine", {9}, {30}, 0},
                      TimingCase{"FifteenAndAHalfSeconds", {155}, {30}, 15000},
                      TimingCase{"ThirtySeconds", {300}, {40}, 30000},
                      TimingCase{"FiftySeconds", {500}, {60}, 50000},
                      TimingCase{"Largest", {65535}, {60}, 6553000},
                      TimingCase{"TwoDrivesWaitForTheLastOne", {300, 100}, {40, 30}, 10000}),
    [](const auto& info) { return info.param.name; });

TEST(Ravox12PrepareTimeout, IsTheActivationTimePlusTenSecondsWithinThirtyAndSixtySeconds) {
    // Results are in milliseconds, mtfa * 100 + 10000 before the limits: 199 gives 29900 and is
    // raised to 30000, 201 gives 30100, 499 gives 59900. From 500 on the upper limit holds.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 30000},   {199, 30000}, {200, 30000}, {201, 30100},
                                                   {300, 40000}, {499, 59900}, {500, 60000}, {65535, 60000}};
    for (const auto& [mtfa, timeout] : cases) {
        RAVOX12_ATTACHED::ravoxDeviceHandle handle;
        handle.maxActivationTime = mtfa;
        EXPECT_EQ(RAVOX12_ATTACHED::NVMERavox12Adapter::getPDFWDownloadPrepareTimeout(handle), timeout) << mtfa;
    }
}

// ---- a signal during the update

// Ctrl-C typed at the terminal, a hang-up or a stop reaches the module's whole process group while the library is
// at work. From the controller's download prepare to its complete, the module holds the signal: the drive gets
// its whole image and its activation and the controller leaves its download state; the module (run as the program
// it is) then touches no further drive, skips the activation wait, reports the drive it flashed (the version check
// decides its reboot), runs its end steps and only then ends on the signal. During discovery it ends at once and
// writes no document.
struct InterruptCase {
    const char* name;
    zpkg_test::Sl8Interrupt interrupt;
    // False for a signal that arrives in discovery, where no download is open and nothing holds it
    // back.
    bool flashed;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

// Built on the fixture that runs the module as a program: the signal ends the process that
// receives it, which must not be the one running the tests.
class SignalsBehindRavox12 : public Ravox12Drives, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(SignalsBehindRavox12, TheModuleEndsOnTheSignalWithTheDriveWholeOrUntouched) {
    const InterruptCase& c = GetParam();
    // A second good drive, so that stopping after the first one can be seen: it would be flashed
    // next if the signal were forgotten.
    scenario.controllers[0].drives.push_back(nvme_drive(9, "R12SN0009"));
    scenario.interrupts = {c.interrupt};
    image = image_of(3 * 4096);
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    auto r = run({"-u", "-o", "update.xml"});
    // The program has to die of the signal itself, so that its caller sees an interrupted run and
    // not an ordinary exit. The exit code and error output are printed when it does not.
    ASSERT_EQ(r.term_signal(), c.interrupt.signal) << "exit " << r.exit_code() << "\n" << r.err;
    // A memory error during the shutdown would show up in the error output even when the final
    // signal is the right one.
    EXPECT_THAT(r.err, Not(HasSubstr("Sanitizer")));

    std::vector<std::string> flash;
    // Discovery traffic is left out, so the list holds only what belongs to a flash.
    for (const std::string& text : sent()) {
        if (text.starts_with("SCSI") || text.starts_with("DCMD FW_DOWNLOAD")) flash.push_back(text);
    }
    const std::vector<std::string> log =
        drivesmith_test::log_messages(zpkg_test::read_file_or_empty(pkg + "/debug_update.log"));
    if (c.flashed) {
        const std::optional<std::string> stored = zpkg_test::storelib8_image(dir.path(), 0, 8);
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 12288 bytes
        // of image.
        EXPECT_TRUE(stored == image) << "the drive holds " << (stored ? stored->size() : 0) << " of "
                                     << image.size() << " bytes, or other bytes";
        EXPECT_THAT(flash, ElementsAre("DCMD FW_DOWNLOAD_PREPARE ctrl=0 ref=" + reference(8) + " timeout=30",
                                       chunk(0, 8, 0, 4096), chunk(0, 8, 4096, 4096), chunk(0, 8, 8192, 4096),
                                       activation(0, 8), "DCMD FW_DOWNLOAD_COMPLETE ctrl=0 ref=" + reference(8)));
        // The drive runs the package's version once activated: reported updated, no reboot.
        EXPECT_EQ(document("update.xml"), update_document(update_entry("R12SN0008", true, kSuccess), false));
        EXPECT_THAT(log, Contains("UpdateRavox12RAIDNVMeDevices: stopping; no wait for the firmware activation"));
        EXPECT_THAT(log, Contains("INFO: CDrivesmithUpdate::updateDevices at least one device was updated; the "
                                  "rollback copy is required"));
        // Protects the back() in the next check, which must not be called on an empty list.
        ASSERT_FALSE(log.empty());
        // Being the last line proves the order: the result and the end steps are logged first, and
        // the held signal takes effect after them.
        EXPECT_EQ(log.back(), "INFO: Drivesmith ends on signal " + std::to_string(c.interrupt.signal) +
                                  " received during a drive's flash");
    } else {
        // Ended in discovery, the run has not even prepared a download and leaves no document that
        // could be read as a result.
        EXPECT_THAT(flash, IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(pkg + "/update.xml"));
    }
    // Holds for both kinds of row: after the signal no other drive is begun, and before the first
    // flash none has been.
    EXPECT_EQ(zpkg_test::storelib8_image(dir.path(), 0, 9), std::nullopt);
    EXPECT_THAT(sent(), Not(Contains(HasSubstr("dev=9 cdb="))));
}

// The signal arrives while the named call is at work. In the chunk row nth = 2 is the middle one
// of three, so the third chunk, the activation and the complete still have to follow. Drive 9 is
// identified during discovery, which covers both drives before the first flash starts.
INSTANTIATE_TEST_SUITE_P(
    Moments, SignalsBehindRavox12,
    ::testing::Values(
        InterruptCase{"CtrlCDuringThePrepare", {.cmd = 0x0202, .opcode = 0x020F0100, .signal = SIGINT}, true},
        InterruptCase{"StopDuringAChunk",
                      {.cmd = 0x0200, .cdbOpcode = 0x3B, .cdbMode = 0x0E, .dev = 8, .nth = 2, .signal = SIGTERM},
                      true},
        InterruptCase{"HangUpDuringTheActivation",
                      {.cmd = 0x0200, .cdbOpcode = 0x3B, .cdbMode = 0x0F, .dev = 8, .signal = SIGHUP}, true},
        InterruptCase{"CtrlCDuringTheDiscovery", {.cmd = 0x0203, .dev = 9, .signal = SIGINT}, false}),
    [](const auto& info) { return info.param.name; });

// ---- which drives are updated

TEST_F(Ravox12Update, ADriveThePackageDoesNotListIsNeitherFlashedNorKept) {
    Sl8Drive other = nvme_drive(9, "R12SN0009");
    // One differing id is enough to take the drive off the supported list.
    other.pciDeviceId = 0x9999;
    scenario.controllers[0].drives.push_back(other);
    ASSERT_TRUE(update());
    // The enum id carries the serial number, which shows that the record left is drive 8 and not
    // merely that one is left.
    EXPECT_EQ(only().getEnumId(), "Serial Number: R12SN0008");
    EXPECT_THAT(sent(), Not(Contains(HasSubstr("dev=9 cdb="))));
}

TEST_F(Ravox12Update, APackageListingNoneOfTheDrivesFlashesNothing) {
    package.devices = {zpkg_test::DeviceXml("113021").pci({"1111", "2222", "3333", "4444"}).display("Other")};
    // The drive is discovered, but filtering empties the list, so the update ends before its
    // download stage.
    EXPECT_FALSE(update());
    EXPECT_THAT(devices, IsEmpty());
    EXPECT_THAT(sent(), Not(Contains(StartsWith("SCSI"))));
    EXPECT_THAT(sent(), Not(Contains(StartsWith("DCMD FW_DOWNLOAD"))));
    // The text is compared in full, so the space at its end belongs to it.
    EXPECT_THAT(messages(), Contains("UpdateRavox12RAIDNVMeDevices: No device match with package.xml "));
    // Nothing was flashed, so there is no activation to wait for.
    EXPECT_THAT(SleepRecorder::waits_ms(), IsEmpty());
}

TEST_F(Ravox12Update, NoDriveBehindAnyControllerIsNoUpdate) {
    // The controller stays and only its drives go, so it is the empty drive list that ends the
    // update here.
    scenario.controllers[0].drives.clear();
    EXPECT_FALSE(update());
    EXPECT_THAT(devices, IsEmpty());
    EXPECT_THAT(messages(), Contains("UpdateRavox12RAIDNVMeDevices: No NVME devices behind Ravox"));
}

TEST_F(Ravox12Update, ARecordThisAdapterDidNotDiscoverIsReportedAsFailedNotUpdated) {
    // A record with the supported identifiers but without a handle of this adapter.
    auto* foreign = new CDeviceInfo();
    foreign->setPCIInfo(0x2425, 0x2144, 0x1c5c, 0x1028);
    foreign->setStatus(0);
    // Put in before the update, it stays at index 0; the adapter adds the drive it discovers
    // behind it.
    devices.push_back(foreign);
    // True in spite of the failed record, because the discovered drive was updated.
    ASSERT_TRUE(update());
    ASSERT_EQ(devices.size(), 2u);
    // The record began with status 0, so leaving it untouched would have reported an update that
    // never took place.
    EXPECT_EQ(devices[0]->getStatus(), 1);
    EXPECT_EQ(devices[0]->getErrorMsg(), kUpdateFailed);
    EXPECT_EQ(devices[1]->getStatus(), 0);
    EXPECT_THAT(messages(), Contains("UpdateRavox12RAIDNVMeDevices: NULL device handle "));
}

TEST_F(Ravox12Update, VersionsAreComparedAsFourNumbersOrElseAsTrimmedTexts) {
    struct VersionCase {
        std::string package, running;
        bool reboot;
    };
    const VersionCase cases[] = {{"1.2.3.0", "1.2.3", false},
                                 {"2.1.0.1", "2.1", true},
                                 {"3.1", "3.10", true},
                                 {"+3.1", "3.1", false},
                                 // Texts that are no number: the revision must be the package's, to the letter.
                                 {"A1", "B7", true},
                                 {" GPJA0B3Q ", "GPJA0B3Q", false},
                                 {"gpja0b3q", "GPJA0B3Q", true},
                                 {"3.1.0", "3.1.0x", true},
                                 {"3.1.", "3.1", true},
                                 {"1.2.3.4.5", "1.2.3.4", true},
                                 // Too large for a number: not read as 0.
                                 {"99999999999", "0", true},
                                 // No version at all matches nothing.
                                 {"", "", true}};
    for (const VersionCase& c : cases) {
        // Records of the row before would still be in the list, and only() expects exactly one.
        for (CDeviceInfo* device : devices) delete device;
        devices.clear();
        // Each row starts without the calls recorded for the row before.
        std::filesystem::remove(dir / "storelib8_calls.jsonl");
        package.vendorVersion = c.package;
        // Set before update() so that the check after the activation reads this revision; the
        // flash itself succeeds in every row, and only the reboot need varies.
        drive(scenario).firmwareAfterActivation = c.running;
        ASSERT_TRUE(update()) << c.package;
        EXPECT_EQ(only().getRebootRequired(), c.reboot) << c.package << " against " << c.running;
    }
}

}  // namespace
