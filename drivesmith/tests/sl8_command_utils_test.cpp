// The SL8 command utilities against the stand-in storelib8 library: the frames the controller receives, how the
// answers are read, the resends with grown buffers, and the status block written to the log sink.
#include "drivesmith/sl8_command_utils.h"

#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "test_support/storelib8_standin/storelib8_standin.h"
#include "test_support/zpkg_test_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zpkg_test::Sl8Controller;
using zpkg_test::Sl8Drive;
using zpkg_test::Sl8Fault;
using zpkg_test::Storelib8Scenario;

namespace {

// What the utilities handed to the sink, one entry per call.
std::vector<std::string>& sunk() {
    // Built on first use and shared by all tests of the process, so a test that compares the
    // entries needs it cleared first; the fixture does this in SetUp, the plain tests do it
    // themselves.
    static std::vector<std::string> lines;
    return lines;
}
// The sink given to the utilities. It empties the stream after copying the text, since a stream
// used again would otherwise carry the old text into the next entry.
void capture(std::ostringstream& stream) {
    sunk().push_back(stream.str());
    stream.str("");
}

// Sets only the device ids; the other fields of each drive keep their defaults. Tests that depend
// on a reference or a size build their Sl8Drive directly.
Sl8Controller with_drives(std::initializer_list<uint16_t> ids) {
    Sl8Controller controller;
    for (uint16_t id : ids) controller.drives.push_back(Sl8Drive{.deviceId = id});
    return controller;
}

// Gives each test a freshly loaded library with its own directory for scenario and journal. A test
// writes a scenario, calls a utility with capture as the sink, then compares sent() with the
// commands and sunk() with the log.
class Sl8Utilities : public ::testing::Test {
protected:
    void SetUp() override {
        sunk().clear();
        zpkg_test::SleepRecorder::reset();
        ::setenv(zpkg_test::kStorelib8StandinDirEnv, dir.path().c_str(), 1);
        // The copy goes into the working directory, and the library is then loaded by its bare
        // file name. This overload throws if the copy fails, so a test cannot go on without the
        // library.
        std::filesystem::copy_file(std::string(zpkg_test::kStandinDir) + "/storelib8_standin/libstorelib8.so",
                                   pkg + "/libstorelib8.so");
        talker = std::make_unique<CUnifiedSL8Talker>();
        ASSERT_TRUE(loadStorlib8(*talker, "libstorelib8.so"));
    }
    void TearDown() override {
        // The talker goes first, while the environment variable and the directory it names still
        // exist.
        talker.reset();
        ::unsetenv(zpkg_test::kStorelib8StandinDirEnv);
    }

    // May be called again while the library stays loaded; later commands then follow the new
    // scenario, which the controller count test relies on.
    void scenario(const Storelib8Scenario& s) { zpkg_test::write_storelib8_scenario(dir.path(), s); }
    // The journal after the library's own "load".
    std::vector<std::string> sent() const {
        std::vector<std::string> texts = zpkg_test::storelib8_texts(dir.path());
        // Only a leading "load" is dropped, so a second one further down would still show up in
        // the comparison.
        if (!texts.empty() && texts.front() == "load") texts.erase(texts.begin());
        return texts;
    }

    // The order of these members is needed: pkg is created inside dir and cwd enters pkg. In
    // reverse, the working directory is left before dir goes away.
    zpkg_test::ScratchDir dir;
    const std::string pkg = dir.mkdir("pkg");
    drivesmith_test::CwdGuard cwd{pkg};
    std::unique_ptr<CUnifiedSL8Talker> talker;
};

// ---- drive bitmaps

struct BitmapCase {
    const char* name;
    // Number of valid positions; bits at or above it must be ignored even when they are set.
    uint16_t count;
    // Word k holds positions 32k to 32k + 31, lowest bit first.
    std::vector<uint32_t> words;
    uint32_t size;  // bytes of the buffer holding the bitmap
    std::vector<uint32_t> ids;
};

void PrintTo(const BitmapCase& c, std::ostream* os) { *os << c.name; }

class BitmapParsing : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(BitmapParsing, GivesTheSetPositionsBelowTheCountInAscendingOrder) {
    const BitmapCase& c = GetParam();
    // The buffer is made large enough for all words even when size is smaller, because the loop
    // below writes them all. With size 8 and two words it holds 12 bytes, so reading past size
    // would find the second word's bit and wrongly add id 32.
    std::vector<uint8_t> bitmap(std::max<size_t>(c.size, 4 + 4 * c.words.size()), 0);
    // The count is a 16-bit value at offset 0 and the words start at offset 4.
    sl8::Put16(bitmap.data(), 0, c.count);
    for (size_t k = 0; k < c.words.size(); ++k) sl8::Put32(bitmap.data(), 4 + 4 * k, c.words[k]);
    std::vector<DeviceIdPair> pairs = {{9, 1}};  // an earlier controller's drive stays first
    // The controller number 3 becomes the first half of each pair that is added.
    parseMR8BitMap(bitmap.data(), c.size, 3, pairs);
    std::vector<DeviceIdPair> expected = {{9, 1}};
    for (uint32_t id : c.ids) expected.emplace_back(3, id);
    EXPECT_EQ(pairs, expected);
}

// In Count40, 0x5 gives 0 and 2, while 0x181 has bits 0, 7 and 8 and gives 32 and 39; bit 8 would
// be 40 and is cut off by the count. In the row with count 96, bit 31 of the third word is 64 + 31
// = 95.
INSTANTIATE_TEST_SUITE_P(
    Words, BitmapParsing,
    ::testing::Values(BitmapCase{"Count40", 40, {0x5, 0x181}, 12, {0, 2, 32, 39}},
                      BitmapCase{"Bit8OfTheSecondWordLiesBeyondCount40", 40, {0x0, 0x100}, 12, {}},
                      BitmapCase{"CountZero", 0, {0xFFFFFFFF}, 8, {}},
                      BitmapCase{"ZeroWordsAreSkipped", 96, {0x0, 0x0, 0x80000000}, 16, {95}},
                      BitmapCase{"WordsTheBufferDoesNotHoldAreNotRead", 64, {0x1, 0x1}, 8, {0}},
                      BitmapCase{"AllThirtyTwo", 32, {0xFFFFFFFF}, 8,
                                 {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}}),
    [](const auto& info) { return info.param.name; });

struct ResendCase {
    const char* name;
    Sl8Controller controller;
    // One entry means the first answer was enough, two mean one resend.
    std::vector<std::string> sizes;  // of the bitmap requests, in order
    std::vector<uint32_t> ids;
};

void PrintTo(const ResendCase& c, std::ostream* os) { *os << c.name; }

// Joins the loaded library of the fixture with a table of parameters, which TestWithParam alone
// would not give.
class BitmapResend : public Sl8Utilities, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(BitmapResend, ABitmapTooSmallForTheCountIsAskedForAgainWithTheSizeItNeeds) {
    const ResendCase& c = GetParam();
    // The case's controller is placed second, so a request that went to controller 0 would show in
    // the journal and in the pairs.
    scenario({.controllers = {Sl8Controller{}, c.controller}});
    std::vector<DeviceIdPair> pairs;
    // The first request has room for 8 bytes: 4 ahead of the words and one word, enough for 32
    // positions.
    getPDList(capture, *talker, 8, 1, pairs);
    std::vector<std::string> requests;
    for (const std::string& size : c.sizes) requests.push_back("DCMD PD_BITMAP ctrl=1 size=" + size);
    // The full list is compared, so a missing resend fails as much as a needless one.
    EXPECT_THAT(sent(), ElementsAreArray(requests));
    std::vector<DeviceIdPair> expected;
    for (uint32_t id : c.ids) expected.emplace_back(1, id);
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(sunk().back(), "getPDList: exit");
}

// The count the controller reports is set apart from its drives, so that a few drives can come
// with a bitmap of any length.
Sl8Controller counted(std::initializer_list<uint16_t> ids, uint16_t count) {
    Sl8Controller controller = with_drives(ids);
    controller.bitmapCount = count;
    return controller;
}

// The size needed is 4 bytes plus 4 for each started group of 32 positions: 40 takes two words and
// 12 bytes, 256 takes eight and 36, and 65535 takes 2048 and 8196. 32 and 0 fit the first 8 bytes.
// The highest id in the larger rows sits near the end of the bitmap, so it is found only in the
// second answer.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BitmapResend,
    ::testing::Values(ResendCase{"Count40Takes12Bytes", counted({0, 2, 32, 39}, 40), {"8", "12"}, {0, 2, 32, 39}},
                      ResendCase{"Count256Takes36Bytes", counted({7, 255}, 256), {"8", "36"}, {7, 255}},
                      ResendCase{"Count65535TakesTheLargestBitmap", counted({65534}, 65535), {"8", "8196"}, {65534}},
                      ResendCase{"Count32FitsAtOnce", counted({31}, 32), {"8"}, {31}},
                      ResendCase{"CountZeroListsNothing", counted({}, 0), {"8"}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Sl8Utilities, ABitmapResendIsLoggedWithTheStatusBlock) {
    scenario({.controllers = {counted({39}, 40)}});
    std::vector<DeviceIdPair> pairs;
    getPDList(capture, *talker, 8, 0, pairs);
    const std::vector<std::string>& lines = sunk();
    // The entries around this one are checked by position: the status block comes just before the
    // decision and the resend notice just after it.
    const auto resend = std::find(lines.begin(), lines.end(), "getPDList: resend true");
    ASSERT_NE(resend, lines.end());
    EXPECT_THAT(*(resend - 1), HasSubstr("storelib SL8_DCMD_PASSTHRU status.fwStatus.extStatus.dcmdStat.fwStatus"));
    EXPECT_EQ(*(resend + 1), "getPDList: resending command");
    EXPECT_THAT(lines, Contains("getPDList: parsed bitmap deviceIdPair size = 1"));
}

TEST_F(Sl8Utilities, AFailedBitmapCommandListsNoDrive) {
    // The command can fail through the code returned by the library or through the status it fills
    // in; either one alone must lead to an empty list.
    for (const Sl8Fault& fault : {Sl8Fault{.cmd = 0x0202, .code = 0x8011}, Sl8Fault{.cmd = 0x0202, .slStatus = 3}}) {
        // Without this, the line logged for the first fault would satisfy the check for the
        // second.
        sunk().clear();
        // A drive is present, so an empty list can only come from the failure.
        scenario({.controllers = {with_drives({1})}, .faults = {fault}});
        std::vector<DeviceIdPair> pairs;
        getPDList(capture, *talker, 8, 0, pairs);
        EXPECT_THAT(pairs, IsEmpty());
        EXPECT_THAT(sunk(), Contains("getPDList: Non-zero storelib status"));
    }
}

TEST_F(Sl8Utilities, TheControllerCountIsTheInitialisationAnswerOrZero) {
    scenario({.controllers = {Sl8Controller{}, Sl8Controller{}}});
    EXPECT_EQ(getNoOfControllers(capture, *talker), 2);
    // Command 0x0000 is the initialisation. Two controllers are still configured, so the zero
    // shows that a failed answer's count is not used.
    scenario({.controllers = {Sl8Controller{}, Sl8Controller{}}, .faults = {{.cmd = 0x0000, .code = 0x8001}}});
    EXPECT_EQ(getNoOfControllers(capture, *talker), 0);
    // The sink is not cleared between the two calls, hence four entries.
    EXPECT_THAT(sunk(), ElementsAre("getNoOfControllers: start", "getNoOfControllers: exit noOfControllers = 2",
                                    "getNoOfControllers: start", "getNoOfControllers: exit noOfControllers = 0"));
}

// ---- drive information

dcmdPDInfoBuffers pd_request() {
    // Start sizes for the drive information tests. The journal lists them as static, DDF type,
    // dynamic, so these appear as 56,16,64.
    dcmdPDInfoBuffers request;
    request.pdStaticInfoSize = 56;
    request.pdDynamicInfoSize = 64;
    request.pdDDFTypeSize = 16;
    return request;
}

TEST_F(Sl8Utilities, AnAnswerNeedingMoreRoomIsAskedForOnceMoreWithOnlyThatBufferGrown) {
    // The static part needs 120 bytes against the 56 offered, while the dynamic part needs exactly
    // its 64; only the first may grow.
    Sl8Drive drive{.deviceId = 8, .driveReference = 0x11223344, .staticSize = 120, .dynamicSize = 64};
    scenario({.controllers = {{.drives = {drive}}}});
    // The request is updated in place: after the call it holds the final sizes and the buffers of
    // the last answer.
    dcmdPDInfoBuffers request = pd_request();
    getDCMDPDInfoBuffers(capture, *talker, 0, 8, &request);
    EXPECT_THAT(sent(), ElementsAre("DCMD PD_INFO ctrl=0 dev=8 sizes=56,16,64", "DCMD PD_INFO ctrl=0 dev=8 sizes=120,16,64"));
    EXPECT_EQ(request.pdStaticInfoSize, 120u);
    EXPECT_EQ(request.pdDynamicInfoSize, 64u);
    EXPECT_EQ(request.pdDDFTypeSize, 16u);
    ASSERT_TRUE(request.pdStaticInfo);
    // The reference is at offset 8 of the static information and must come from the second,
    // complete answer.
    EXPECT_EQ(sl8::Get32(request.pdStaticInfo.get(), 8), 0x11223344u);
    EXPECT_THAT(sunk(), Contains("getDCMDPDInfoBuffers: resending command with proper size"));
}

TEST_F(Sl8Utilities, AnAnswerWithAWrongHeaderTypeIsTakenAsLargeEnough) {
    // The header asks for 120 bytes but has type 0x12 where 0x39 is expected, so its size is not
    // believed: one request is sent and the size stays 56.
    Sl8Drive drive{.deviceId = 8, .staticSize = 120, .staticHeaderType = 0x12};
    scenario({.controllers = {{.drives = {drive}}}});
    dcmdPDInfoBuffers request = pd_request();
    getDCMDPDInfoBuffers(capture, *talker, 0, 8, &request);
    EXPECT_THAT(sent(), ElementsAre("DCMD PD_INFO ctrl=0 dev=8 sizes=56,16,64"));
    EXPECT_EQ(request.pdStaticInfoSize, 56u);
    EXPECT_THAT(sunk(), Contains("checkMR8PDStaticInfoHeaderForRealloc: invalid header type and status not good"));
}

TEST_F(Sl8Utilities, ASizeBeyondWhatTheModuleAllocatesIsNotAskedFor) {
    // 0x40000000 is the 1073741824 of the warning. The request is not repeated, and the caller
    // keeps the 64-byte buffer of the first answer.
    Sl8Drive drive{.deviceId = 8, .dynamicSize = 0x40000000};
    scenario({.controllers = {{.drives = {drive}}}});
    dcmdPDInfoBuffers request = pd_request();
    getDCMDPDInfoBuffers(capture, *talker, 0, 8, &request);
    EXPECT_THAT(sent(), ElementsAre("DCMD PD_INFO ctrl=0 dev=8 sizes=56,16,64"));
    EXPECT_EQ(request.pdDynamicInfoSize, 64u);
    EXPECT_TRUE(request.pdDynamicInfo);
    EXPECT_THAT(sunk(), Contains(HasSubstr("WARNING: MR8_PD_DYNAMIC_INFO: the library asks for 1073741824 bytes")));
}

TEST_F(Sl8Utilities, AFailedDriveInformationCommandLeavesZeroedBuffers) {
    // The stand-in leaves garbage in the buffers of a failed command.
    scenario({.controllers = {with_drives({8})}, .faults = {{.cmd = 0x0202, .opcode = 0x02010000, .slStatus = 1}}});
    dcmdPDInfoBuffers request = pd_request();
    getDCMDPDInfoBuffers(capture, *talker, 0, 8, &request);
    // Stops the test here if a buffer is absent, as the comparisons below read through these
    // pointers.
    ASSERT_TRUE(request.pdStaticInfo && request.pdDDFType && request.pdDynamicInfo);
    // With parentheses the vector is 56 zero bytes; with braces it would be a single byte of value
    // 56. Every byte is compared, so any garbage left over would fail.
    EXPECT_EQ(std::vector<uint8_t>(request.pdStaticInfo.get(), request.pdStaticInfo.get() + 56), std::vector<uint8_t>(56));
    EXPECT_EQ(std::vector<uint8_t>(request.pdDDFType.get(), request.pdDDFType.get() + 16), std::vector<uint8_t>(16));
    EXPECT_EQ(std::vector<uint8_t>(request.pdDynamicInfo.get(), request.pdDynamicInfo.get() + 64),
              std::vector<uint8_t>(64));
    EXPECT_THAT(sunk(), Contains("getDCMDPDInfoBuffers: non-zero storelib status"));
}

// ---- firmware download prepare and complete

struct DownloadCase {
    const char* name;
    bool prepare;
    std::optional<Sl8Fault> fault;
    // Drives are addressed here by their reference, not by the device id.
    uint32_t reference;
    bool result;
    // Follows the function name directly, so each text begins with its own space.
    std::string lastLine;  // before the exit line
};

void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

class DownloadDcmds : public Sl8Utilities, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadDcmds, FailWhenTheLibraryOrTheControllerRefuses) {
    const DownloadCase& c = GetParam();
    // One drive is known, with reference 0xA5; the case may ask for another.
    Storelib8Scenario s{.controllers = {{.drives = {Sl8Drive{.deviceId = 8, .driveReference = 0xA5}}}}};
    if (c.fault) s.faults.push_back(*c.fault);
    scenario(s);
    const bool result = c.prepare ? sendPDFwDownloadPrepare(capture, *talker, 0, c.reference, 40)
                                  : sendPDFwDownloadComplete(capture, *talker, 0, c.reference);
    EXPECT_EQ(result, c.result);
    const std::string name = c.prepare ? "sendPDFwDownloadPrepare()" : "sendPDFwDownloadComplete()";
    const std::vector<std::string>& lines = sunk();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), name + " start");
    EXPECT_EQ(lines.back(), name + " exit");
    // Success writes only the start and exit lines. A failure puts two more between them: the
    // status block, then the reason.
    if (c.result) {
        EXPECT_EQ(lines.size(), 2u);
    } else {
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_THAT(lines[1], HasSubstr("storelib SLStatus = 0x"));
        EXPECT_EQ(lines[2], name + c.lastLine);
    }
    // Room for the longest text expected here, the prepare command with its time-out, which is
    // well under 80 characters.
    char expected[80];
    std::snprintf(expected, sizeof expected, "DCMD FW_DOWNLOAD_%s ctrl=0 ref=0x%x%s", c.prepare ? "PREPARE" : "COMPLETE",
                  c.reference, c.prepare ? " timeout=40" : "");
    // The same single command is expected in refused cases too: it reaches the library once and is
    // not retried.
    EXPECT_THAT(sent(), ElementsAre(expected));
}

// fwStatus is the controller's refusal, slStatus and code are failures of the library, and the two
// kinds end in different texts. The spellings "non - zero" for prepare and "non-zero" for complete
// are compared exactly, so each must match its own function.
INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadDcmds,
    ::testing::Values(
        DownloadCase{"PrepareAccepted", true, std::nullopt, 0xA5, true, ""},
        DownloadCase{"PrepareRefusedByTheController", true, Sl8Fault{.cmd = 0x0202, .fwStatus = 0x0C}, 0xA5, false,
                     " MR8_DCMD_PD_FW_DOWNLOAD_PREPARE failed"},
        DownloadCase{"PrepareWithStorelibStatus", true, Sl8Fault{.cmd = 0x0202, .slStatus = 4}, 0xA5, false,
                     " non - zero Storelib status"},
        DownloadCase{"PrepareWithALibraryCodeAlone", true, Sl8Fault{.cmd = 0x0202, .code = 0x8001}, 0xA5, false,
                     " non - zero Storelib status"},
        DownloadCase{"CompleteAccepted", false, std::nullopt, 0xA5, true, ""},
        DownloadCase{"CompleteRefusedByTheController", false, Sl8Fault{.cmd = 0x0202, .fwStatus = 0x0C}, 0xA5, false,
                     " MR8_DCMD_PD_FW_DOWNLOAD_COMPLETE failed"},
        DownloadCase{"CompleteWithStorelibStatus", false, Sl8Fault{.cmd = 0x0202, .slStatus = 4}, 0xA5, false,
                     " non-zero Storelib status"},
        // The controller knows no drive by that reference.
        DownloadCase{"CompleteForAnUnknownDrive", false, std::nullopt, 0xB6, false,
                     " MR8_DCMD_PD_FW_DOWNLOAD_COMPLETE failed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Sl8Utilities, APrepareTimeOutLargerThanAByteIsSentAsTheLargestByte) {
    scenario({.controllers = {{.drives = {Sl8Drive{.deviceId = 8, .driveReference = 0xA5}}}}});
    // 300 must be limited to 255; simply cutting it to a byte would send 300 - 256 = 44 seconds.
    EXPECT_TRUE(sendPDFwDownloadPrepare(capture, *talker, 0, 0xA5, 300));
    EXPECT_THAT(sent(), ElementsAre("DCMD FW_DOWNLOAD_PREPARE ctrl=0 ref=0xa5 timeout=255"));
}

// ---- the status block in the log

_SL8_RSP_STATUS_T status_with(std::initializer_list<std::pair<size_t, uint32_t>> words) {
    // Offsets are byte positions in the block. Bytes not listed are expected to be zero, as the
    // dumps below show for fields no test sets.
    _SL8_RSP_STATUS_T status;
    for (const auto& [offset, value] : words) sl8::Put32(status.bytes, offset, value);
    return status;
}

TEST(Sl8StatusDump, ADcmdStatusIsOneEntryWithEveryFieldInHexadecimal) {
    sunk().clear();
    // Offsets 0, 4 and 8 hold SLStatus, comStatus and SLExtStat, 20 IOCLoginfo, and 24 and 28 the
    // two fwExtStatus words. The number of data buffers is at 1040, followed by entries of 8
    // bytes: lengths at 1044 and 1052, the first status at 1048.
    _SL8_RSP_STATUS_T status = status_with({{0, 0x2A}, {4, 0x1}, {8, 0xBEEF}, {20, 0xDEAD}, {24, 0x11}, {28, 0x22},
                                            {1040, 2}, {1044, 0x38}, {1052, 0x1000}});
    status.bytes[16] = 0x9A;
    sl8::Put16(status.bytes, 18, 0x4A);
    sl8::Put16(status.bytes, 32, 0x0C);
    // 0xF9 is 11111001 in binary; the set upper bits must be masked away, leaving the 0x1 of the
    // expected text.
    status.bytes[1048] = 0xF9;  // status 1 in the low three bits
    dumpStorelibStatus(capture, status, 0x0202);
    // One entry must hold the whole block, with the data buffers first although they lie at the
    // end of it.
    EXPECT_THAT(sunk(), ElementsAre("storelib databuffer dataBufStatus.dataBufStat\n"
                                    "storelib databuffer dataBufStat.dataBuffer[0].info.status = 0x1\n"
                                    "storelib databuffer dataBufStat.dataBuffer[0].bufferLength = 0x38\n"
                                    "storelib databuffer dataBufStat.dataBuffer[1].info.status = 0x0\n"
                                    "storelib databuffer dataBufStat.dataBuffer[1].bufferLength = 0x1000\n"
                                    "storelib SLExtStat = 0xbeef\n"
                                    "storelib SLStatus = 0x2a\n"
                                    "storelib comStatus = 0x1\n"
                                    "storelib status.fwStatus.IOCLoginfo = 0xdead\n"
                                    "storelib status.fwStatus.IOCStatus = 0x4a\n"
                                    "storelib status.fwStatus.mpiFunction = 0x9a\n"
                                    "storelib SL8_DCMD_PASSTHRU status.fwStatus.extStatus.dcmdStat.fwStatus = 0xc\n"
                                    "storelib SL8_DCMD_PASSTHRU status.fwStatus.extStatus.dcmdStat.fwExtStatus[0] = 0x11\n"
                                    "storelib SL8_DCMD_PASSTHRU status.fwStatus.extStatus.dcmdStat.fwExtStatus[1] = 0x22\n"));
}

TEST(Sl8StatusDump, AScsiStatusWithoutSenseDataWritesAnEmptySenseLine) {
    sunk().clear();
    // One 32-bit word fills two 16-bit fields: the low half is scsiState and the high half
    // scsiStatus. The sense length at offset 60 stays zero.
    _SL8_RSP_STATUS_T status = status_with({{56, 0x00020001}});  // scsiState 1, scsiStatus 2
    // The CDB starts at offset 24 and is printed as 32 bytes without leading zeros, so 0x0E
    // appears as "e".
    status.bytes[24] = 0x3B;
    status.bytes[25] = 0x0E;
    dumpStorelibStatus(capture, status, 0x0200);
    ASSERT_EQ(sunk().size(), 1u);
    EXPECT_THAT(sunk()[0],
                HasSubstr("storelib SL8_SCSI_PASSTHRU status.fwStatus.extStatus.scsiStat.cdb\n3b e " +
                          [] {
                              // The 30 CDB bytes after the two that were set.
                              std::string zeros;
                              for (int i = 0; i < 30; ++i) zeros += "0 ";
                              return zeros;
                          }() +
                          "\nstorelib SL8_SCSI_PASSTHRU status.fwStatus.extStatus.scsiStat.scsiState = 1\n"
                          "storelib SL8_SCSI_PASSTHRU status.fwStatus.extStatus.scsiStat.scsiStatus = 2\n"
                          "storelib SL8_SCSI_PASSTHRU status.fwStatus.extStatus.scsiStat.senseData\n\n"));
    // Nothing may follow the empty sense line.
    EXPECT_TRUE(sunk()[0].ends_with("senseData\n\n"));
}

// Each dumped byte is followed by a space, so counting spaces counts bytes.
size_t tokens(const std::string& line) {
    size_t n = 0;
    for (char ch : line) n += ch == ' ';
    return n;
}

TEST(Sl8StatusDump, CountsFromTheLibraryAreBoundedByTheBlock) {
    sunk().clear();
    // The block claims 1000 data buffers and 60000 bytes of sense data, and below 65535 bytes of
    // error response, all far more than it can hold.
    _SL8_RSP_STATUS_T status = status_with({{1040, 1000}, {60, 60000}});
    sl8::Put16(status.bytes, 152, 0xFFFF);
    // The same bytes are read twice, as a SCSI answer for 0x0200 and as an NVMe answer for 0x0203.
    dumpStorelibStatus(capture, status, 0x0200);
    dumpStorelibStatus(capture, status, 0x0203);
    ASSERT_EQ(sunk().size(), 2u);
    const std::vector<std::string> scsi = zpkg_test::lines_of(sunk()[0]);
    // Of the 1000 claimed buffers only 35 may be printed.
    EXPECT_EQ(std::count_if(scsi.begin(), scsi.end(), [](const std::string& l) { return l.ends_with("].info.status = 0x0"); }),
              35);
    const auto sense = std::find(scsi.begin(), scsi.end(), "storelib SL8_SCSI_PASSTHRU status.fwStatus.extStatus.scsiStat.senseData");
    ASSERT_NE(sense, scsi.end());
    ASSERT_NE(sense + 1, scsi.end());
    // Sense data starts at offset 64 and must stop at 1040, where the data buffer count lies: 976
    // bytes instead of 60000.
    EXPECT_EQ(tokens(*(sense + 1)), 1040u - 64u);
    const std::vector<std::string> nvme = zpkg_test::lines_of(sunk()[1]);
    const auto error = std::find(nvme.begin(), nvme.end(),
                                 "storelib SL8_NVME_ENCAP_PASSTHRU fwStatus.extStatus.nvmeStat.errorResponseData");
    ASSERT_NE(error, nvme.end());
    ASSERT_NE(error + 1, nvme.end());
    // The error response starts at 154, right after its 16-bit count at 152, and stops at the same
    // limit: 886 bytes.
    EXPECT_EQ(tokens(*(error + 1)), 1040u - 154u);
    // Only the bytes are limited; the count itself is printed as received, directly after the
    // name.
    EXPECT_THAT(nvme, Contains("storelib SL8_NVME_ENCAP_PASSTHRU fwStatus.extStatus.nvmeStat.errorResponseCountffff"));
}

TEST(Sl8StatusDump, WithoutASinkNothingIsWrittenAndNothingBreaks) {
    dumpStorelibStatus(nullptr, status_with({{0, 1}}), 0x0202);
    uint32_t newSize = 7;
    _SL8_RSP_STATUS_T status;
    // With a wrong type the check returns true but leaves newSize at 7, so a true result alone
    // does not mean that a new size was delivered.
    const uint8_t wrong[8] = {0x11};
    CUnifiedSL8Talker talker;
    EXPECT_TRUE(checkMR8PDDDFTypeHeaderForRealloc(nullptr, talker, status, wrong, sizeof wrong, newSize));
    EXPECT_EQ(newSize, 7u);
}

// ---- frames and size checks

TEST(Sl8Frames, AScsiFrameCarriesAtMostThirtyTwoCdbBytes) {
    // Forty bytes numbered from 1, eight more than the frame takes.
    uint8_t cdb[40];
    for (int i = 0; i < 40; ++i) cdb[i] = static_cast<uint8_t>(i + 1);
    _SL8_SCSI_PASSTHRU_T frame;
    // Filled with ones first, so that a field the function forgot to write would not pass as zero.
    std::memset(frame.bytes, 0xFF, sizeof frame.bytes);
    populateSL8SCSIPassThru(frame, 2, 0x1234, cdb, sizeof cdb);
    // Type 0x39, then at offset 4 the size 56, which is the 24 bytes before the CDB plus its 32.
    const uint8_t header[] = {0x39, 0, 0, 0, 56, 0, 0, 0};
    EXPECT_EQ(std::memcmp(frame.bytes, header, sizeof header), 0);
    for (size_t i = 8; i < 20; ++i) EXPECT_EQ(frame.bytes[i], 0) << i;
    EXPECT_EQ(sl8::Get16(frame.bytes, 20), 0x1234);
    EXPECT_EQ(frame.bytes[22], 2);
    // The length field gives the 32 bytes really carried, not the 40 passed in.
    EXPECT_EQ(frame.bytes[23], 32);
    EXPECT_EQ(std::memcmp(frame.bytes + 24, cdb, 32), 0);
}

TEST(Sl8Frames, SizeChecksAskForMoreOnlyWhenTheAnswerNeedsIt) {
    uint8_t header[8] = {0x39, 0, 0, 0};
    sl8::Put32(header, 4, 120);
    // The result is the size to ask for, and 0 means the buffer was enough: 120 against 56 asks
    // for 120, against 120 for nothing.
    EXPECT_EQ(checkMR8APIHeaderForRealloc(header, 56), 120u);
    EXPECT_EQ(checkMR8APIHeaderForRealloc(header, 120), 0u);

    uint8_t array[8] = {0x3A};
    sl8::Put16(array, 2, 10);  // available
    sl8::Put16(array, 4, 3);   // returned
    sl8::Put16(array, 6, 24);  // element size
    uint32_t newSize = 0;
    // More is needed when fewer elements were returned than are available, here 3 of 10. The new
    // size is 10 * 24 + 8 = 248, the 8 being the header.
    EXPECT_TRUE(checkMR8ArrayHeaderForRealloc(array, newSize));
    EXPECT_EQ(newSize, 10u * 24u + 8u);
    sl8::Put16(array, 4, 10);
    EXPECT_FALSE(checkMR8ArrayHeaderForRealloc(array, newSize));
    // The counts are set back to 3 of 10, so only the wrong type can make the answer false.
    array[0] = 0x39;
    sl8::Put16(array, 4, 3);
    EXPECT_FALSE(checkMR8ArrayHeaderForRealloc(array, newSize));

    uint8_t bitmap[8] = {};
    sl8::Put16(bitmap, 0, 40);
    // 40 positions need two words, 4 + 2 * 4 = 12 bytes, and the second call offers just that.
    EXPECT_EQ(checkIfBitMapReallocNeeded(bitmap, 8), 12u);
    EXPECT_EQ(checkIfBitMapReallocNeeded(bitmap, 12), 0u);
}

// ---- requests no flow sends

TEST_F(Sl8Utilities, StaticInformationAloneIsAskedForAgainWhenTooShort) {
    // 200 bytes are needed and 56 offered, so the reference checked below comes from a repeated
    // command.
    Sl8Drive drive{.deviceId = 8, .driveReference = 0x77, .staticSize = 200};
    scenario({.controllers = {{.drives = {drive}}}});
    std::unique_ptr<uint8_t[]> info = getMR8PDStaticInfo(capture, *talker, 0, 8, 56);
    ASSERT_TRUE(info);
    EXPECT_EQ(sl8::Get32(info.get(), 8), 0x77u);
    EXPECT_THAT(sunk(), Contains("getMR8PDStaticInfo: resending command with proper size"));
}

TEST_F(Sl8Utilities, EnclosureArraysAreAskedForAgainWithRoomForEveryElement) {
    Sl8Controller controller;
    controller.enclosureElements = 10;
    scenario({.controllers = {controller}});
    // Each buffer starts with room for the 8-byte array header alone. For ten elements of 8 bytes,
    // 10 * 8 + 8 gives the 88 expected of both, and one resend grows them together.
    dcmdEnclInfoBuffers request;
    request.firstSize = 8;
    request.secondSize = 8;
    getDCMDEnclosureInfoBuffers(capture, *talker, 0, 5, &request);
    EXPECT_THAT(sent(), ElementsAre("DCMD ENCLOSURE_INFO ctrl=0 encl=5", "DCMD ENCLOSURE_INFO ctrl=0 encl=5"));
    EXPECT_EQ(request.firstSize, 88u);
    EXPECT_EQ(request.secondSize, 88u);
    ASSERT_TRUE(request.first);
    // Offset 4 holds the number of elements returned; after the resend it has reached all ten.
    EXPECT_EQ(sl8::Get16(request.first.get(), 4), 10);
}

TEST_F(Sl8Utilities, DiagnosticPagesTravelInBothDirections) {
    scenario({.controllers = {with_drives({8})}});
    std::unique_ptr<uint8_t[]> page;
    uint16_t scsiStatus = 0;
    // 300 is 0x012C and stands in the fourth and fifth CDB bytes of 1c0102012c00, after the page
    // code 02.
    EXPECT_EQ(sendReceiveDiagnosticCmd(capture, *talker, 0, 8, 0x02, 300, page, scsiStatus), 0u);
    EXPECT_EQ(scsiStatus, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page[0], 0x02);
    // The simulated page counts up from its page code. 2 + 299 = 301 wraps to 45 in a byte, and
    // finding it at the end shows that all 300 bytes arrived.
    EXPECT_EQ(page[299], static_cast<uint8_t>(0x02 + 299));

    const uint8_t parameters[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(sendDiagnosticCmd(capture, *talker, 0, 8, sizeof parameters, parameters, scsiStatus), 0u);
    // dir=2 marks data coming from the drive, dir=1 data going to it.
    EXPECT_THAT(sent(), ElementsAre("SCSI ctrl=0 dev=8 cdb=1c0102012c00 dir=2 len=300",
                                    "SCSI ctrl=0 dev=8 cdb=1d1000000400 dir=1 len=4"));
    EXPECT_THAT(zpkg_test::read_file(dir / "storelib8_calls.jsonl"), HasSubstr("\"data\":\"deadbeef\""));
}

TEST_F(Sl8Utilities, ACheckConditionOnSendDiagnosticIsLogged) {
    // The drive answers with SCSI status 2 while the command itself succeeds: the function returns
    // 0, so a caller must look at scsiStatus as well.
    scenario({.controllers = {with_drives({8})},
              .faults = {{.cmd = 0x0200, .cdbOpcode = 0x1D, .scsiStatus = 2}}});
    uint16_t scsiStatus = 0;
    const uint8_t parameters[2] = {1, 2};
    EXPECT_EQ(sendDiagnosticCmd(capture, *talker, 0, 8, sizeof parameters, parameters, scsiStatus), 0u);
    EXPECT_EQ(scsiStatus, 2);
    EXPECT_EQ(sunk().back(), "sendDiagnosticCmd: scsi status");
}

TEST_F(Sl8Utilities, AnEnclosurePageIsReadAgainAfterAPauseOfFiveSecondsEachTime) {
    // Two retries allow three attempts. The first two fail and the third delivers the page; a
    // pause comes before every attempt, the first included, which makes three waits.
    scenario({.controllers = {with_drives({8})},
              .faults = {{.cmd = 0x0200, .nth = 1, .code = 0x8001}, {.cmd = 0x0200, .nth = 2, .code = 0x8001}}});
    std::unique_ptr<uint8_t[]> page;
    EXPECT_TRUE(readBufferFromSESPage(capture, *talker, 0, 8, 2, 0x07, page, 16));
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), (std::vector<uint64_t>{5000, 5000, 5000}));
    ASSERT_TRUE(page);
    EXPECT_EQ(page[0], 0x07);
    EXPECT_THAT(sunk(), Contains("readBufferFromSESPage ReceiveDiagnosticResult, trying 3 time "));

    // One retry is not enough for two failures.
    sunk().clear();
    // The recorder adds up waits, so the three from the first part would otherwise be counted
    // again.
    zpkg_test::SleepRecorder::reset();
    // Written anew so that nth counts from 1 again. One retry gives two attempts, both of which
    // fail.
    scenario({.controllers = {with_drives({8})},
              .faults = {{.cmd = 0x0200, .nth = 1, .code = 0x8001}, {.cmd = 0x0200, .nth = 2, .code = 0x8001}}});
    EXPECT_FALSE(readBufferFromSESPage(capture, *talker, 0, 8, 1, 0x07, page, 16));
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), (std::vector<uint64_t>{5000, 5000}));
    EXPECT_EQ(sunk().back(), "readBufferFromSESPage  End");
}

}  // namespace
