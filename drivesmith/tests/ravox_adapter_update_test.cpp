// The update of drives behind Ravox controllers, through the update run of the production Drivesmith: the checks
// that refuse a drive, patrol read stopped and restored around the download, the WRITE BUFFER chunks and the
// activation as the simulated controller received them, and what update.xml tells the package runner.
#include "drivesmith/tests/module_log_lines.h"
#include "drivesmith/tests/ravox_fixture.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using namespace ravox_test;
using zpkg_test::SlFault;
using zpkg_test::StorelibScenario;

// The messages as the package runner reads them.
const std::string kStatusRetrieval = "The operation was aborted because retrieving the logical drives status failed.";
const std::string kCopyback = "The operation was aborted because a drive is running a copyback. Please retry the "
                              "update again after the copyback is complete.";
const std::string kSecurity = "The operation failed due to the occurrence of an unspecified error. Run diagnostics "
                              "to verify configuration and try again.";
const std::string kDegraded = "The operation was aborted because one or more logical drives are in a degraded state.";
const std::string kPartiallyDegraded =
    "The operation was aborted because one or more logical drives are in a partially degraded state.";
const std::string kReconfigured = "The operation was aborted because one or more logical drives are being reconfigured.";
const std::string kBackgroundInit = "The operation was aborted because a logical drive is running background init. "
                                    "Please retry the update after the background init is complete.";
const std::string kConsistencyCheck = "The operation was aborted because consistency check is running.";
const std::string kPatrolNotStopped =
    "The operation was aborted because patrol read could not be stopped. Please retry the update again.";
const std::string kPatrolNotDisabled =
    "The operation was aborted because patrol read was not able to be dissabled for firmware update.";
const std::string kSuccess = drivesmith_test::kUpdateSuccessful;
const std::string kUpdateFailed = drivesmith_test::kUpdateFailed;
const std::string kActivateFailed = "ERROR: Failed to activate Firmware";

const std::string kActivation = "SCSI ctrl=0x0 dev=8 cdb=3b0f0000000000000000 dir=0 len=0";

// The WRITE BUFFER chunk of drive 8 at `offset` with `length` bytes, as the controller receives it.
std::string chunk(uint32_t offset, uint32_t length) {
    char cdb[32];
    std::snprintf(cdb, sizeof cdb, "3b0e00%06x%06x00", offset, length);
    return std::string("SCSI ctrl=0x0 dev=8 cdb=") + cdb + " dir=1 len=" + std::to_string(length);
}

size_t count_starting(const std::vector<std::string>& texts, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& text : texts) n += text.starts_with(prefix);
    return n;
}

// ---- refusals

struct RefusalCase {
    const char* name;
    std::function<void(StorelibScenario&)> set;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public RavoxDrives, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, TheDriveIsNotTouchedAndReportsExactlyItsMessage) {
    const RefusalCase& c = GetParam();
    scenario.controllers[0].patrol = {.running = true, .mode = 1};
    c.set(scenario);
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", false, c.message), false));
    EXPECT_THAT(texts(), Not(Contains(StartsWith("SCSI"))));
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 8), std::nullopt);
    const zpkg_test::SlPatrolRead patrol = zpkg_test::storelib_patrol_read(dir.path(), "libstorelib.so", 0);
    EXPECT_TRUE(patrol.running);
    EXPECT_EQ(patrol.mode, 1);
}

zpkg_test::SlDrive& drive(StorelibScenario& s) { return s.controllers[0].drives[0]; }
zpkg_test::SlLogicalDrive& ld(StorelibScenario& s) { return s.controllers[0].logicalDrives[0]; }
std::function<void(StorelibScenario&)> fault(SlFault f) {
    return [f](StorelibScenario& s) { s.faults.push_back(f); };
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Refusals,
    ::testing::Values(
        RefusalCase{"Copyback", [](StorelibScenario& s) { drive(s).copyback = true; }, kCopyback},
        RefusalCase{"SecurityLocked", [](StorelibScenario& s) { drive(s).securityLocked = true; }, kSecurity},
        RefusalCase{"LogicalDriveDegraded", [](StorelibScenario& s) { ld(s).state = 2; }, kDegraded},
        RefusalCase{"LogicalDrivePartiallyDegraded", [](StorelibScenario& s) { ld(s).state = 1; }, kPartiallyDegraded},
        RefusalCase{"ReconstructionInTheInformation", [](StorelibScenario& s) { ld(s).reconstruction = 1; },
                    kReconfigured},
        RefusalCase{"ReconstructionInProgress", [](StorelibScenario& s) { ld(s).progress = 0x08; }, kReconfigured},
        RefusalCase{"BackgroundInit", [](StorelibScenario& s) { ld(s).progress = 0x02; }, kBackgroundInit},
        RefusalCase{"ConsistencyCheck", [](StorelibScenario& s) { ld(s).progress = 0x01; }, kConsistencyCheck},
        RefusalCase{"BackgroundInitIsToldBeforeAConsistencyCheck", [](StorelibScenario& s) { ld(s).progress = 0x03; },
                    kBackgroundInit},
        RefusalCase{"DriveProgressQueryFails", fault({.type = 2, .cmd = 7, .code = 0x8001}), kStatusRetrieval},
        // The first drive information query is discovery's.
        RefusalCase{"DriveInformationQueryFails", fault({.type = 2, .cmd = 0, .nth = 2, .code = 0x8001}),
                    kStatusRetrieval},
        RefusalCase{"LogicalDrivesOfTheDriveQueryFails", fault({.type = 2, .cmd = 16, .code = 0x8001}),
                    kStatusRetrieval},
        RefusalCase{"LogicalDriveListQueryFails", fault({.type = 1, .cmd = 13, .code = 0x8001}), kStatusRetrieval},
        RefusalCase{"LogicalDriveInformationQueryFails", fault({.type = 3, .cmd = 0, .code = 0x8001}),
                    kStatusRetrieval},
        RefusalCase{"LogicalDriveProgressQueryFails", fault({.type = 3, .cmd = 8, .code = 0x8001}), kStatusRetrieval}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    PatrolRead, Refusals,
    ::testing::Values(
        RefusalCase{"ControllerListFails", fault({.type = 0, .cmd = 3, .code = 0x8001}), kStatusRetrieval},
        RefusalCase{"PatrolReadStatusFails", fault({.type = 1, .cmd = 14, .code = 0x8001}), kStatusRetrieval},
        RefusalCase{"PatrolReadCannotBeStopped", fault({.type = 1, .cmd = 18, .code = 0x8001}), kPatrolNotStopped},
        RefusalCase{"PatrolReadPropertiesCannotBeRead", fault({.type = 1, .cmd = 15, .code = 0x8001}),
                    kStatusRetrieval},
        RefusalCase{"PatrolReadPropertiesCannotBeWritten", fault({.type = 1, .cmd = 16, .code = 0x8001}),
                    kPatrolNotDisabled}),
    [](const auto& info) { return info.param.name; });

// ---- the image

TEST_F(RavoxDrives, AnImageOf4097BytesGoesAsTwoChunksThenTheActivation) {
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", true, kSuccess), true));
    EXPECT_THAT(texts_starting({"SCSI"}),
                ElementsAre("SCSI ctrl=0x0 dev=8 cdb=3b0e0000000000100000 dir=1 len=4096",
                            "SCSI ctrl=0x0 dev=8 cdb=3b0e0000100000000100 dir=1 len=1", kActivation));
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 8), image);
    // The pass-through blocks carry the fixed word and the time-out the libraries expect.
    const std::string journal = zpkg_test::read_file(dir / "storelib_calls.jsonl");
    EXPECT_EQ(zpkg_test::count_of(journal, "\"fixed\":1,"), 3u);
    EXPECT_EQ(zpkg_test::count_of(journal, "\"timeout\":30"), 3u);
}

struct ImageCase {
    const char* name;
    size_t size;
    std::vector<std::string> scsi;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class Images : public RavoxDrives, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(Images, AreSentInChunksOf4096BytesAndReassembledByTheController) {
    const ImageCase& c = GetParam();
    image = image_of(c.size);
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", true, kSuccess), true));
    EXPECT_THAT(texts_starting({"SCSI"}), ElementsAreArray(c.scsi));
    if (c.size > 0) {
        EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 8), image);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Images,
    ::testing::Values(ImageCase{"OneWholeChunk", 4096, {chunk(0, 4096), kActivation}},
                      ImageCase{"EmptyCountsAsSent", 0, {kActivation}},
                      ImageCase{"ThreeChunks", 3 * 4096 - 5, {chunk(0, 4096), chunk(4096, 4096), chunk(8192, 4091),
                                                              kActivation}}),
    [](const auto& info) { return info.param.name; });

TEST_F(RavoxDrives, SixteenMiBIsTheLargestImageTheTwentyFourBitFieldsReach) {
    image = image_of(16u << 20);
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", true, kSuccess), true));
    // 4,096 chunks and the activation; the journal is searched as text, parsing its 4,100 lines would cost more
    // than the run itself.
    const std::string journal = zpkg_test::read_file(dir / "storelib_calls.jsonl");
    EXPECT_EQ(zpkg_test::count_of(journal, "\"text\":\"SCSI "), 4097u);
    EXPECT_THAT(journal, ::testing::HasSubstr("\"text\":\"" + chunk(0xFFE000, 4096) + "\""));
    EXPECT_THAT(journal, ::testing::HasSubstr("\"text\":\"" + chunk(0xFFF000, 4096) + "\""));
    EXPECT_EQ(zpkg_test::count_of(journal, "cdb=3b0e00"), 4096u);
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 8), image);
}

TEST_F(RavoxDrives, AnImageOverSixteenMiBIsRefusedBeforeAnythingIsWritten) {
    image = image_of((16u << 20) + 1);
    scenario.controllers[0].patrol = {.running = true, .mode = 1};
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", false, kUpdateFailed), false));
    EXPECT_THAT(texts_starting({"SCSI"}), IsEmpty());
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 8), std::nullopt);
    const zpkg_test::SlPatrolRead patrol = zpkg_test::storelib_patrol_read(dir.path(), "libstorelib.so", 0);
    EXPECT_TRUE(patrol.running);
    EXPECT_EQ(patrol.mode, 1);
}

// ---- patrol read around the update

struct PatrolCase {
    const char* name;
    std::vector<SlFault> faults;
    bool success;
    std::string message;
    std::vector<std::string> sent;  // the SCSI commands the controller received
};

void PrintTo(const PatrolCase& c, std::ostream* os) { *os << c.name; }

class PatrolReadRunning : public RavoxDrives, public ::testing::WithParamInterface<PatrolCase> {};

TEST_P(PatrolReadRunning, IsStoppedAndSwitchedOffForTheDownloadAndRestoredAfterIt) {
    const PatrolCase& c = GetParam();
    scenario.controllers[0].patrol = {.running = true, .mode = 1};
    scenario.faults = c.faults;
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", c.success, c.message), c.success));

    std::vector<std::string> expected = {"CONTROLLER_LIST ctrl=0x0",
                                         "SL_GET_PATROL_READ_STATUS_INFO ctrl=0x0",
                                         "SL_STOP_PATROL_READ_OPERATION ctrl=0x0",
                                         "CONTROLLER_LIST ctrl=0x0",
                                         "SL_GET_PATROL_READ_PROPERTIES ctrl=0x0",
                                         "SL_GET_CTRL_PROPERTIES ctrl=0x0",
                                         "SL_SET_PATROL_READ_PROPERTIES ctrl=0x0 mode=2"};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    for (const char* restore : {"SL_GET_CTRL_PROPERTIES ctrl=0x0", "SL_GET_PATROL_READ_PROPERTIES ctrl=0x0",
                                "SL_SET_PATROL_READ_PROPERTIES ctrl=0x0 mode=1", "SL_START_PATROL_READ_OPERATION ctrl=0x0"})
        expected.push_back(restore);
    EXPECT_THAT(texts_starting({"CONTROLLER_LIST", "SL_GET_PATROL", "SL_STOP", "SL_START", "SL_SET", "SL_GET_CTRL",
                                "SCSI"}),
                ElementsAreArray(expected));

    const zpkg_test::SlPatrolRead patrol = zpkg_test::storelib_patrol_read(dir.path(), "libstorelib.so", 0);
    EXPECT_TRUE(patrol.running);
    EXPECT_EQ(patrol.mode, 1);
    // Both writes name the controller by its properties and give back the block as read, only its mode changed.
    size_t writes = 0;
    for (const zpkg_test::StorelibCall& call : zpkg_test::storelib_calls(dir.path())) {
        if (!call.text.starts_with("SL_SET_PATROL_READ_PROPERTIES")) continue;
        ++writes;
        EXPECT_EQ(call.raw.substr(16, 16), "c701020304050607");
    }
    EXPECT_EQ(writes, 2u);
    EXPECT_EQ(zpkg_test::count_of(zpkg_test::read_file(dir / "storelib_calls.jsonl"), "\"block_intact\":true"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PatrolReadRunning,
    ::testing::Values(
        PatrolCase{"Updated", {}, true, kSuccess, {chunk(0, 4096), chunk(4096, 1), kActivation}},
        PatrolCase{"WriteFails", {{.type = 6, .cmd = 0, .nth = 2, .code = 0x8020}}, false, kUpdateFailed,
                   {chunk(0, 4096), chunk(4096, 1)}},
        PatrolCase{"ActivationFails", {{.type = 6, .cmd = 0, .nth = 3, .code = 0x8020, .scsiStatus = 2}}, false,
                   kActivateFailed, {chunk(0, 4096), chunk(4096, 1), kActivation}}),
    [](const auto& info) { return info.param.name; });

// A drive that refuses a chunk or the activation answers CHECK CONDITION; the library that carried the command
// returns 0 or its own code, and either way the drive fails with the same record message and log lines.
struct PassThroughCase {
    const char* name;
    SlFault fault;
    std::string message;
    std::vector<std::string> sent;  // the SCSI commands the controller received
    std::vector<std::string> log;   // consecutive lines of the module log
};

void PrintTo(const PassThroughCase& c, std::ostream* os) { *os << c.name; }

class PassThroughFailures : public RavoxDrives, public ::testing::WithParamInterface<PassThroughCase> {};

TEST_P(PassThroughFailures, FailTheDriveWithTheStatusAndSenseBytesLogged) {
    const PassThroughCase& c = GetParam();
    scenario.faults = {c.fault};
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", false, c.message), false));
    EXPECT_THAT(texts_starting({"SCSI"}), ElementsAreArray(c.sent));
    const std::vector<std::string> log = drivesmith_test::log_messages(document("debug_update.log"));
    const auto first = std::find(log.begin(), log.end(), c.log.front());
    ASSERT_NE(first, log.end()) << c.log.front();
    EXPECT_THAT(std::vector<std::string>(first, first + std::min<std::ptrdiff_t>(log.end() - first, c.log.size())),
                ElementsAreArray(c.log));
}

// The stand-in returns the sense bytes a0 to bf with a fault.
std::string sense_bytes() {
    std::string text;
    for (int b = 0xa0; b <= 0xbf; ++b) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x ", b);
        text += byte;
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Drive, PassThroughFailures,
    ::testing::Values(
        PassThroughCase{"SecondChunkFailsInTheLibrary",
                        {.type = 6, .cmd = 0, .nth = 2, .code = 0x8020},
                        kUpdateFailed,
                        {chunk(0, 4096), chunk(4096, 1)},
                        {"writeBuffer: storelib non-zero return code = 32800", "writeBuffer: sense code ",
                         sense_bytes()}},
        PassThroughCase{"SecondChunkEndsWithCheckCondition",
                        {.type = 6, .cmd = 0, .nth = 2, .code = 0, .scsiStatus = 2},
                        kUpdateFailed,
                        {chunk(0, 4096), chunk(4096, 1)},
                        {"writeBuffer: non-zero scsi status = 0x2", "writeBuffer: sense code ", sense_bytes()}},
        PassThroughCase{"FirstChunkEndsWithCheckConditionAndNothingMoreIsSent",
                        {.type = 6, .cmd = 0, .nth = 1, .code = 0, .scsiStatus = 2},
                        kUpdateFailed,
                        {chunk(0, 4096)},
                        {"writeBuffer: non-zero scsi status = 0x2", "writeBuffer: sense code ", sense_bytes()}},
        PassThroughCase{"ActivationFailsInTheLibrary",
                        {.type = 6, .cmd = 0, .nth = 3, .code = 0x8020, .scsiStatus = 2},
                        kActivateFailed,
                        {chunk(0, 4096), chunk(4096, 1), kActivation},
                        {"sendFirmwareActivate: non zero storlib error code = 0x8020 scsi status = 0x2",
                         "sendFirmwareActivate: sense code " + sense_bytes()}},
        PassThroughCase{"ActivationEndsWithCheckCondition",
                        {.type = 6, .cmd = 0, .nth = 3, .code = 0, .scsiStatus = 2},
                        kActivateFailed,
                        {chunk(0, 4096), chunk(4096, 1), kActivation},
                        {"sendFirmwareActivate: non zero storlib error code = 0x0 scsi status = 0x2",
                         "sendFirmwareActivate: sense code " + sense_bytes()}}),
    [](const auto& info) { return info.param.name; });

struct PreUpdateCase {
    const char* name;
    SlFault fault;
    std::string message;
};

void PrintTo(const PreUpdateCase& c, std::ostream* os) { *os << c.name; }

class PreUpdateFailure : public RavoxDrives, public ::testing::WithParamInterface<PreUpdateCase> {};

// The drive sits behind controller 0; controller 1 refuses. What was done to controller 0 is undone.
TEST_P(PreUpdateFailure, OnASecondControllerLeavesTheFirstOneRestored) {
    scenario.controllers[0].patrol = {.running = true, .mode = 1};
    zpkg_test::SlController second;
    second.id = 1;
    second.patrol = {.running = true, .mode = 0};
    scenario.controllers.push_back(second);
    scenario.faults = {GetParam().fault};
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", false, GetParam().message), false));
    EXPECT_THAT(texts_starting({"SCSI"}), IsEmpty());
    const zpkg_test::SlPatrolRead first = zpkg_test::storelib_patrol_read(dir.path(), "libstorelib.so", 0);
    EXPECT_TRUE(first.running);
    EXPECT_EQ(first.mode, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PreUpdateFailure,
    ::testing::Values(PreUpdateCase{"StopFails", {.type = 1, .cmd = 18, .ctrl = 1, .code = 0x8001}, kPatrolNotStopped},
                      PreUpdateCase{"WriteFails", {.type = 1, .cmd = 16, .ctrl = 1, .code = 0x8001},
                                    kPatrolNotDisabled}),
    [](const auto& info) { return info.param.name; });

struct QuietCase {
    const char* name;
    std::function<void(StorelibScenario&)> set;
    std::vector<std::string> absent;  // no command starting with one of these reaches the controller
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class NothingToDo : public RavoxDrives, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(NothingToDo, TheDriveIsStillUpdated) {
    GetParam().set(scenario);
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", true, kSuccess), true));
    EXPECT_THAT(texts_starting(GetParam().absent), IsEmpty());
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 8), image);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingToDo,
    ::testing::Values(
        QuietCase{"ControllerListHasNothingToActOn",
                  [](StorelibScenario& s) {
                      s.controllers[0].patrol = {.running = true, .mode = 1};
                      s.faults.push_back({.type = 0, .cmd = 3, .code = 32794});
                  },
                  {"SL_GET_PATROL", "SL_STOP", "SL_SET", "SL_START"}},
        QuietCase{"PatrolReadAlreadySwitchedOff",
                  [](StorelibScenario& s) { s.controllers[0].patrol = {.running = false, .mode = 2}; },
                  {"SL_GET_CTRL_PROPERTIES", "SL_SET", "SL_STOP", "SL_START"}},
        QuietCase{"ControllerPropertiesUnreadable",
                  [](StorelibScenario& s) { s.faults.push_back({.type = 1, .cmd = 1, .code = 0x8001}); },
                  {"SL_SET", "SL_STOP", "SL_START"}},
        QuietCase{"DriveInNoLogicalDrive",
                  [](StorelibScenario& s) { s.controllers[0].drives[0].logicalDrives.reset(); },
                  {"SL_GET_LD_LIST", "SL_GET_LD_INFO", "SL_GET_LD_PROGRESS"}},
        // Counts far beyond the answers: only the entries the answers hold are read.
        QuietCase{"LogicalDriveCountsOfTenThousand",
                  [](StorelibScenario& s) {
                      // The 255 targets past the true one read as target 0, a healthy logical drive.
                      s.controllers[0].logicalDrives.push_back({.target = 0});
                      s.controllers[0].drives[0].reportedLdCount = 10000;
                      s.controllers[0].reportedLdListCount = 10000;
                  },
                  {"UNKNOWN"}},
        QuietCase{"ControllerCountOfTenThousand",
                  [](StorelibScenario& s) {
                      s.reportedCtrlCount = 10000;
                      // The 63 listed ids past the true one read as controller 0 again; only its first drive list
                      // answers, so the drive is found once.
                      for (uint32_t n = 2; n <= 64; ++n) s.faults.push_back({.type = 1, .cmd = 4, .nth = n, .code = 0x8001});
                  },
                  {"UNKNOWN"}}),
    [](const auto& info) { return info.param.name; });

// ---- several drives

TEST_F(RavoxDrives, ARefusedDriveDoesNotStopTheOthersAndEachPostUpdateRestartsEveryStoppedController) {
    zpkg_test::SlDrive busy = nvme_drive(9, "RVX0009");
    busy.copyback = true;
    scenario.controllers = {controller_with({nvme_drive(8, "RVX0008"), busy, nvme_drive(10, "RVX0010")})};
    scenario.controllers[0].patrol = {.running = true, .mode = 1};
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"),
              update_document(update_entry("RVX0008", true, kSuccess) + update_entry("RVX0009", false, kCopyback) +
                                  update_entry("RVX0010", true, kSuccess),
                              true));
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 8), image);
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 9), std::nullopt);
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 10), image);
    // The stopped list keeps every controller stopped so far: the last drive restarts both of its entries.
    const std::vector<std::string> journal = texts();
    EXPECT_EQ(count_starting(journal, "SL_STOP_PATROL_READ_OPERATION"), 2u);
    EXPECT_EQ(count_starting(journal, "SL_START_PATROL_READ_OPERATION"), 3u);
    EXPECT_TRUE(zpkg_test::storelib_patrol_read(dir.path(), "libstorelib.so", 0).running);
}

// ---- a signal during the update

// Ctrl-C typed at the terminal, a hang-up or a stop reaches the module's whole process group while the library is
// at work. From the moment patrol read is stopped for a drive until it is restored, the module holds the signal:
// the drive gets its whole image and its activation and the controller its patrol read back; the module then
// touches no further drive, reports the drive it flashed, runs its end steps and only then ends on the signal; the
// same when the signal comes between two drives (during the next drive's checks). Before any flash, during the
// first drive's checks, it touches no drive, writes no document, still removes the hardware-access component, and
// then ends on the signal.
struct InterruptCase {
    const char* name;
    zpkg_test::SlInterrupt interrupt;
    bool flashed;
    const char* ending;  // the module log's last line after "... signal N received "
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

const char* const kDuringAFlash = "during a drive's flash";

class SignalsBehindRavox : public RavoxDrives, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(SignalsBehindRavox, TheModuleEndsOnTheSignalWithTheDriveWholeOrUntouched) {
    const InterruptCase& c = GetParam();
    scenario.controllers = {controller_with({nvme_drive(8, "RVX0008"), nvme_drive(9, "RVX0009")})};
    scenario.controllers[0].patrol = {.running = true, .mode = 1};
    scenario.interrupts = {c.interrupt};
    image = image_of(3 * 4096);
    zpkg_test::write_script(pkg + "/qulmtulseninstall.sh", "echo \"$1\" >> \"" + dir / "zarn_calls" + "\"\n");
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    // The scenario build of the module, whose waits are simulated: the rollback step meets no IPMI device at once
    // instead of after its real-time retries. Its staging host root is a folder of the test's own.
    std::filesystem::copy_file(kBin + "/drivesmith_scenario", pkg + "/Drivesmith",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string staging = dir.mkdir("scenario");
    std::filesystem::create_directories(staging + "/staging/host");
    auto r = run({"-u", "-o", "update.xml"}, {"HOLLIN_SIM_SCENARIO=" + staging});
    ASSERT_EQ(r.term_signal(), c.interrupt.signal) << "exit " << r.exit_code() << "\n" << r.err;
    EXPECT_THAT(r.err, Not(::testing::HasSubstr("Sanitizer")));

    const std::vector<std::string> zarn = zpkg_test::lines_of(zpkg_test::read_file_or_empty(dir / "zarn_calls"));
    const std::vector<std::string> log =
        drivesmith_test::log_messages(zpkg_test::read_file_or_empty(pkg + "/debug_update.log"));
    if (c.flashed) {
        const std::optional<std::string> stored = zpkg_test::storelib_image(dir.path(), 0, 8);
        EXPECT_TRUE(stored == image) << "the drive holds " << (stored ? stored->size() : 0) << " of "
                                     << image.size() << " bytes, or other bytes";
        EXPECT_THAT(texts_starting({"SCSI"}),
                    ElementsAre(chunk(0, 4096), chunk(4096, 4096), chunk(8192, 4096), kActivation));
        // The drive flashed is reported; the one not touched is not.
        EXPECT_EQ(document("update.xml"), update_document(update_entry("RVX0008", true, kSuccess), true));
        // The end steps ran before the module ended on the signal.
        EXPECT_THAT(zarn, ElementsAre("install", "uninstall"));
        EXPECT_THAT(log, Contains("INFO: CDrivesmithUpdate::updateDevices at least one device was updated; the "
                                  "rollback copy is required"));
    } else {
        EXPECT_THAT(texts_starting({"SCSI", "SL_STOP", "SL_SET"}), IsEmpty());
        // No document the package could read as a success; the component is still removed.
        EXPECT_FALSE(std::filesystem::exists(pkg + "/update.xml"));
        EXPECT_THAT(zarn, ElementsAre("install", "uninstall"));
        EXPECT_THAT(log, Not(Contains(::testing::HasSubstr("rollback copy is required"))));
    }
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "INFO: Drivesmith ends on signal " + std::to_string(c.interrupt.signal) + " received " +
                              c.ending);
    const zpkg_test::SlPatrolRead patrol = zpkg_test::storelib_patrol_read(dir.path(), "libstorelib.so", 0);
    EXPECT_TRUE(patrol.running);
    EXPECT_EQ(patrol.mode, 1);
    EXPECT_EQ(zpkg_test::storelib_image(dir.path(), 0, 9), std::nullopt);
    EXPECT_THAT(texts(), Not(Contains(::testing::HasSubstr("dev=9 cdb="))));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SignalsBehindRavox,
    ::testing::Values(
        InterruptCase{"CtrlCWhilePatrolReadIsStopped", {.type = 1, .cmd = 18, .signal = SIGINT}, true, kDuringAFlash},
        InterruptCase{"HangUpDuringAChunk", {.type = 6, .cmd = 0, .dev = 8, .nth = 2, .signal = SIGHUP}, true,
                      kDuringAFlash},
        InterruptCase{"StopDuringTheActivation", {.type = 6, .cmd = 0, .dev = 8, .nth = 4, .signal = SIGTERM}, true,
                      kDuringAFlash},
        InterruptCase{"StopBetweenTwoDrives", {.type = 2, .cmd = 7, .dev = 9, .signal = SIGTERM}, true,
                      "after the flashing began; the drives handled are reported"},
        InterruptCase{"CtrlCDuringTheChecks", {.type = 2, .cmd = 7, .dev = 8, .signal = SIGINT}, false,
                      "before any drive's flash; no drive was touched"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RavoxDrives, ADriveThePackageDoesNotListIsNeitherFlashedNorReported) {
    package.devices = {zpkg_test::DeviceXml("112019").pci({"A824", "9999", "144D", "1028"}).display("Other")};
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_TRUE(RanCleanly(r));
    EXPECT_EQ(document("update.xml"), drivesmith_test::kDeviceNotFoundDocument);
    EXPECT_THAT(texts_starting({"SCSI", "SL_STOP", "SL_SET"}), IsEmpty());
}

}  // namespace
