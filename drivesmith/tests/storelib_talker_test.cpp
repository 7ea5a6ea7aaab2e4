// The storelib talker against the stand-in libraries, in a working folder laid out as the package's extraction
// folder. The host's commands are recorded, never run; the host's kernel name and release file come from a
// fixture where a case needs an ESX host.
#include "drivesmith/storelib_talker.h"

#include "drivesmith/tests/test_helpers.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/fs_helpers.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/scratch_dir.h"
#include "test_support/storelib_standin/storelib_standin.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>
#include <ostream>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zpkg_test::RecordingCommandRunner;

namespace {

// Ends in a slash, so a file name can be appended directly.
const std::string kStandins = std::string(zpkg_test::kStandinDir) + "/storelib_standin/";
// These texts are compared as whole strings, both in the recorded list and when a test's responder
// picks out the script, so a change in the redirection alone breaks the match.
const std::string kInstall = "./doRPM.sh > /dev/null 2>&1";
const std::string kRemovePackage = "rpm -e opvantix-storelib-sysfs.x86_64 > /dev/null 2>&1";
const std::string kRemoveMarker = "rm rpm_rc > /dev/null 2>&1";

// The order matches the table of entry points in EachStandinExportsOnlyItsOwnEntryPoint, where
// equal indexes belong together.
const char* const kVariantFiles[] = {"libstorelib.so", "libstorelibir.so", "libstorelibir-2.so",
                                     "libstorelibir-3.so", "libstorelibit.so"};

// Tests create their talkers in the test body, so those end while the recording runner and the
// working folder are still in force. The clean-up commands a talker issues at its end are
// therefore recorded too.
class StorelibTalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv(zpkg_test::kStorelibStandinDirEnv, dir.path().c_str(), 1);
        CLogger::GetInstance()->CloseHandle();
        CLogger::GetInstance()->Initialize(dir / "module.log");
    }
    void TearDown() override {
        CLogger::GetInstance()->CloseHandle();
        ::unsetenv(zpkg_test::kStorelibStandinDirEnv);
    }

    // Places the stand-in built for `variant` in the package folder under `name`.
    void place(const std::string& variant, const std::string& name) {
        // Needed for names with a folder, such as "ESX/libstorelib.so"; for a plain name the
        // parent is the existing package folder and nothing happens.
        std::filesystem::create_directories(std::filesystem::path(pkg + "/" + name).parent_path());
        std::filesystem::copy_file(kStandins + variant, pkg + "/" + name);
    }
    void place_all() {
        for (const char* file : kVariantFiles) place(file, file);
    }
    std::string log() const { return zpkg_test::read_file_or_empty(dir / "module.log"); }
    std::vector<std::string> texts(const std::string& lib = "libstorelib.so") const {
        return zpkg_test::storelib_texts(dir.path(), lib);
    }

    zpkg_test::ScratchDir dir;
    const std::string pkg = dir.mkdir("pkg");
    drivesmith_test::CwdGuard cwd{pkg};
    RecordingCommandRunner commands;
    // Declared after the recorder it refers to, so it is destroyed first and never outlives it.
    zpkg_test::ScopedCommandRunner commandsInForce{commands};
};

// A drive behind controller 0 for the pass-through cases.
zpkg_test::StorelibScenario one_drive() {
    // Only device 8 exists; a command to another device, such as 9, fails in the library. The
    // empty last member is the fault list, to which tests add their own entries.
    zpkg_test::SlController controller;
    controller.drives.push_back(zpkg_test::SlDrive{.deviceId = 8});
    return {{controller}, std::nullopt, {}};
}

// ---- which library serves which controller

struct VariantCase {
    // Also serves as the suffix of the generated test name, so it must be unique and made of
    // letters, digits or underscores.
    const char* name;
    uint32_t ctrlId;
    // File that must receive the whole exchange; the other variants must not even be loaded.
    const char* library;
    const char* seen;  // the controller id as the library receives it
};

// Without this, GoogleTest would print the parameter as raw bytes in its messages.
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class VariantChoice : public StorelibTalkerTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(VariantChoice, TheTopByteSelectsTheLibraryWhichSeesTheIdWithItsTopFourBitsCleared) {
    const VariantCase& c = GetParam();
    // All variants are present, so a wrong choice shows up as calls in another library's record
    // and not as a failed load.
    place_all();
    // Copied out of the inner scope, which has to end before the record is read: LIB_EXIT and
    // "unload" are written only when the talker is destroyed.
    uint32_t ctrlId = 0;
    {
        QulmStoreLibTalker talker;
        _SL_CTRL_LIST_T list{};
        _SL_LIB_CMD_PARAM_T record{};
        record.cmdType = 0;
        record.cmd = 3;  // controller list: a first command other than SL_INIT_LIB is preceded by one
        record.ctrlId = c.ctrlId;
        record.dataSize = sizeof list;
        record.pData = &list;
        EXPECT_EQ(talker.ProcessLibCommand(&record), 0u);
        ctrlId = record.ctrlId;
    }
    // The cleared bits are written back into the caller's record: 0x13000005 comes back as
    // 0x03000005.
    EXPECT_EQ(ctrlId, c.ctrlId & 0x0FFFFFFFu);
    // The inserted initialisation and the final exit carry controller 0, not the id of the command
    // that caused the load.
    EXPECT_THAT(texts(c.library), ElementsAre("load", "SL_INIT_LIB ctrl=0x0 opt=1",
                                              std::string("CONTROLLER_LIST ctrl=") + c.seen, "LIB_EXIT ctrl=0x0",
                                              "unload"));
    for (const char* other : kVariantFiles) {
        if (std::string(other) != c.library) {
            EXPECT_THAT(texts(other), IsEmpty()) << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    TopByte, VariantChoice,
    ::testing::Values(VariantCase{"Zero", 0x00000002, "libstorelib.so", "0x2"},
                      VariantCase{"Three", 0x03000001, "libstorelib.so", "0x3000001"},
                      VariantCase{"Six", 0x06000001, "libstorelib.so", "0x6000001"},
                      VariantCase{"Hex13IsTheDefaultAndLosesBit28", 0x13000005, "libstorelib.so", "0x3000005"},
                      VariantCase{"IR", 0x01000007, "libstorelibir.so", "0x1000007"},
                      VariantCase{"F1IsTheDefaultAndLosesBits28To31", 0xF1000002, "libstorelib.so", "0x1000002"},
                      VariantCase{"IR2", 0x02000000, "libstorelibir-2.so", "0x2000000"},
                      VariantCase{"IR3", 0x04000003, "libstorelibir-3.so", "0x4000003"},
                      VariantCase{"IT", 0x05000001, "libstorelibit.so", "0x5000001"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StorelibTalkerTest, EachStandinExportsOnlyItsOwnEntryPoint) {
    const char* const entries[] = {"ProcessLibCommand", "ProcessLibCommandIR", "ProcessLibCommandIR2",
                                   "ProcessLibCommandIR3", "ProcessLibCommandIT"};
    for (size_t i = 0; i < std::size(kVariantFiles); ++i) {
        void* handle = ::dlopen((kStandins + kVariantFiles[i]).c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << kVariantFiles[i];
        for (size_t j = 0; j < std::size(entries); ++j) {
            // Each of the 25 pairs is looked up, and only those with equal indexes may be found.
            EXPECT_EQ(::dlsym(handle, entries[j]) != nullptr, i == j) << kVariantFiles[i] << " " << entries[j];
        }
        ::dlclose(handle);
    }
}

// ---- loading and initialisation

TEST_F(StorelibTalkerTest, AMissingLibraryGives32770AndIsTriedAgainWithTheInstallScript) {
    {
        QulmStoreLibTalker talker;
        _SL_CTRL_LIST_T list{};
        // 0x13000000 and 0 both select the default library, so the second call repeats the same
        // load and shows that a failure is not remembered.
        EXPECT_EQ(talker.doProcessLibCommand(0, 0, 0x13000000, 0, &list, sizeof list, 255), 32770u);
        EXPECT_EQ(talker.doProcessLibCommand(0, 0, 0, 0, &list, sizeof list, 255), 32770u);
    }
    // The message names libstorelib.so.4, while other cases succeed with a plain libstorelib.so,
    // so more than one file name is tried.
    EXPECT_THAT(log(), HasSubstr("QulmStoreLibTalker::ProcessLibCommand: Unable to Load Library: libstorelib.so.4"));
    // The script ran before each attempt (it left no marker, so nothing was installed) and only the marker is
    // removed at the end.
    EXPECT_THAT(commands.texts(), ElementsAre(kInstall, kInstall, kRemoveMarker));
}

// Differs from the storelib8 talker, which keeps such a library open until it ends.
TEST_F(StorelibTalkerTest, ALibraryWithoutItsEntryPointGives32770AndIsUnloadedAgain) {
    place("libstorelibir.so", "libstorelib.so");  // exports ProcessLibCommandIR only
    {
        QulmStoreLibTalker talker;
        _SL_CTRL_LIST_T list{};
        EXPECT_EQ(talker.doProcessLibCommand(0, 0, 0, 0, &list, sizeof list, 255), 32770u);
        // Checked while the talker is alive: the unload happens within the failed call.
        EXPECT_THAT(texts(), ElementsAre("load", "unload"));
    }
    // The end of the talker adds nothing, neither a second unload nor a LIB_EXIT for a library
    // that was never usable.
    EXPECT_THAT(texts(), ElementsAre("load", "unload"));
}

TEST_F(StorelibTalkerTest, AFirstSlInitLibIsTheInitialisationItself) {
    place_all();
    zpkg_test::write_storelib_scenario(dir.path(), "libstorelib.so", one_drive());
    {
        QulmStoreLibTalker talker;
        _SL_CTRL_LIST_T list{};
        // Type 0 with command 0 is SL_INIT_LIB. Sent first, it fills the caller's list directly
        // and no other initialisation goes ahead of it, so the record below holds just one.
        ASSERT_EQ(talker.doProcessLibCommand(0, 0, 0, 0, &list, sizeof list, 255), 0u);
        EXPECT_EQ(list.count, 1);
        uint8_t info[512] = {};
        EXPECT_EQ(talker.doProcessLibCommand(2, 0, 0, 8, info, sizeof info, 255), 0u);
        EXPECT_EQ(info[189], 0x50);
    }
    EXPECT_THAT(texts(), ElementsAre("load", "SL_INIT_LIB ctrl=0x0 opt=1", "SL_GET_PD_INFO ctrl=0x0 dev=8",
                                     "LIB_EXIT ctrl=0x0", "unload"));
}

TEST_F(StorelibTalkerTest, AFailedInitialisationReturnsItsCodeAndIsNeverTriedAgain) {
    place_all();
    zpkg_test::StorelibScenario s = one_drive();
    // Type 0, command 0 makes the inserted initialisation fail, not the drive command that the
    // test sends.
    s.faults.push_back({.type = 0, .cmd = 0, .code = 0x8005});
    zpkg_test::write_storelib_scenario(dir.path(), "libstorelib.so", s);
    {
        QulmStoreLibTalker talker;
        uint8_t progress[32] = {};
        // The caller gets the code of the initialisation, 0x8005, in place of a result for its own
        // command.
        EXPECT_EQ(talker.doProcessLibCommand(2, 7, 0, 8, progress, sizeof progress, 255), 0x8005u);
        // The identical call now succeeds: the library counts as initialised after the first
        // attempt, whatever that attempt returned. LIB_EXIT is still sent at the end.
        EXPECT_EQ(talker.doProcessLibCommand(2, 7, 0, 8, progress, sizeof progress, 255), 0u);
    }
    EXPECT_THAT(log(), HasSubstr("QulmStoreLibTalker::ProcessLibCommand: Init Library failed XX rc= 0x8005"));
    // The command that met the failed initialisation was not sent; the next one went straight through.
    EXPECT_THAT(texts(), ElementsAre("load", "SL_INIT_LIB ctrl=0x0 opt=1", "SL_GET_PD_PROGRESS ctrl=0x0 dev=8",
                                     "LIB_EXIT ctrl=0x0", "unload"));
}

TEST_F(StorelibTalkerTest, EveryLoadedVariantIsExitedAndUnloadedTheItLibraryIncluded) {
    place_all();
    {
        QulmStoreLibTalker talker;
        _SL_CTRL_LIST_T list{};
        // The two top bytes select two libraries, and each gets its own first SL_INIT_LIB. An
        // initialisation sent by the caller keeps its controller id, so this one shows 0x5000000,
        // while the exit shows 0.
        talker.doProcessLibCommand(0, 0, 0x05000000, 0, &list, sizeof list, 255);
        talker.doProcessLibCommand(0, 0, 0x00000000, 0, &list, sizeof list, 255);
    }
    EXPECT_THAT(texts("libstorelibit.so"),
                ElementsAre("load", "SL_INIT_LIB ctrl=0x5000000 opt=1", "LIB_EXIT ctrl=0x0", "unload"));
    EXPECT_THAT(texts("libstorelib.so"),
                ElementsAre("load", "SL_INIT_LIB ctrl=0x0 opt=1", "LIB_EXIT ctrl=0x0", "unload"));
}

// ---- the utilities package

struct UtilsCase {
    const char* name;
    // The marker file is what tells the talker that the script installed the package; the
    // responder returns 0 in both cases, so the exit status makes no difference.
    bool scriptInstalls;  // the script leaves the marker "rpm_rc"
    // Complete list in order, covering the loads as well as the talker's end.
    std::vector<std::string> commands;
};

void PrintTo(const UtilsCase& c, std::ostream* os) { *os << c.name; }

class UtilitiesPackage : public StorelibTalkerTest, public ::testing::WithParamInterface<UtilsCase> {};

TEST_P(UtilitiesPackage, IsRemovedAtTheEndOnlyWhenThisRunInstalledIt) {
    const UtilsCase& c = GetParam();
    place_all();
    // Stands in for the script: it writes the marker into the package folder, which is the working
    // folder, at the moment the install command is issued.
    commands.respond([&](const zpkg_test::CommandCall& call) {
        if (call.text == kInstall && c.scriptInstalls) zpkg_test::write_file(pkg + "/rpm_rc", "0\n");
        return 0;
    });
    {
        QulmStoreLibTalker talker;
        _SL_CTRL_LIST_T list{};
        // Two calls for two variants give the talker two loads, and so two occasions to run the
        // script.
        talker.doProcessLibCommand(0, 0, 0x00000000, 0, &list, sizeof list, 255);
        talker.doProcessLibCommand(0, 0, 0x01000000, 0, &list, sizeof list, 255);
    }
    EXPECT_THAT(commands.texts(), ::testing::ElementsAreArray(c.commands));
}

// With the marker present, the second load skips the script and the end removes the package.
// Without it, the script runs before both loads and the end removes only the marker.
INSTANTIATE_TEST_SUITE_P(
    Marker, UtilitiesPackage,
    ::testing::Values(UtilsCase{"InstalledByThisRun", true, {kInstall, kRemovePackage}},
                      UtilsCase{"AlreadyInstalled", false, {kInstall, kInstall, kRemoveMarker}}),
    [](const auto& info) { return info.param.name; });

// ---- ESX hosts

struct HostCase {
    const char* name;
    // Kernel name the fixture reports; upper and lower case make no difference for VMkernel.
    std::optional<std::string> sysname;
    // Text of the release file; only its first line counts.
    std::optional<std::string> release;
    // -1 means that the host is not recognised as ESX. A recognised host may still use the Linux
    // file names, as the ESX 3 case with code 6 does.
    int32_t osCode;
    bool esxForm;  // only "ESX/libstorelib.so" is tried
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostForms : public StorelibTalkerTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostForms, EsxFourAndEsxiLoadOnlyTheEsxFormWithoutFallback) {
    const HostCase& c = GetParam();
    // Cases that expect -1 need no root rights and run for every user.
    if (::geteuid() != 0 && c.osCode != -1) GTEST_SKIP() << "ESX hosts are recognised only by a process that is root";
    zpkg_test::ScratchDir tree;
    // The fixture takes the release text before the kernel name, the reverse of the order in
    // HostCase.
    zpkg_test::FixtureHost host(tree, c.release, c.sysname);
    // One pass puts the library in the working folder and the other in ESX/, so it is never in
    // both and a successful load tells which place was searched.
    for (const bool inEsxFolder : {false, true}) {
        // Clears what the previous pass placed; a leftover could be loaded by mistake or make the
        // next copy throw. On the first pass there is nothing to remove, which is no error.
        std::filesystem::remove(pkg + "/libstorelib.so");
        std::filesystem::remove_all(pkg + "/ESX");
        place("libstorelib.so", inEsxFolder ? "ESX/libstorelib.so" : "libstorelib.so");
        // Created anew in each pass, so no library or host detection carries over from the
        // previous one.
        QulmStoreLibTalker talker;
        EXPECT_EQ(talker.osCode(), c.osCode);
        _SL_CTRL_LIST_T list{};
        const bool loaded = talker.doProcessLibCommand(0, 0, 0, 0, &list, sizeof list, 255) == 0;
        // A Linux host (esxForm false) must load in the working-folder pass and fail in the ESX/
        // pass; an ESX 4 or ESXi host must do the opposite.
        EXPECT_EQ(loaded, inEsxFolder == c.esxForm) << (inEsxFolder ? "ESX/ folder" : "working folder");
    }
    if (c.esxForm) {
        // One of the two passes failed here as well, yet the message belongs to the Linux names
        // and must not appear.
        EXPECT_THAT(log(), Not(HasSubstr("Unable to Load Library")));
    } else {
        EXPECT_THAT(log(), HasSubstr("Unable to Load Library: libstorelib.so.4"));
    }
}

// The same text "VMware ESX 4.1.0" gives 8 on the first line and -1 on the second. VMkernel gives
// 14 without any release file.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostForms,
    ::testing::Values(HostCase{"Linux", "Linux", std::nullopt, -1, false},
                      HostCase{"Esxi", "VMkernel", std::nullopt, 14, true},
                      HostCase{"EsxiInAnyCase", "vmkernel", std::nullopt, 14, true},
                      HostCase{"Esx4", "Linux", "VMware ESX 4.1.0 build-260247\n", 8, true},
                      HostCase{"Esx4OnlyCountsInTheFirstLine", "Linux", "Other\nVMware ESX 4.1.0\n", -1, false},
                      HostCase{"Esx3KeepsTheLinuxForms", "Linux", "VMware ESX Server 3.5.0\n", 6, false}),
    [](const auto& info) { return info.param.name; });

// ---- the record and the pass-through block as the library receives them

struct RecordCase {
    const char* name;
    // Sends exactly one command; the second parameter is the 16-byte data buffer prepared by the
    // test.
    std::function<void(QulmStoreLibTalker&, uint8_t*)> send;
    // Two hexadecimal digits per byte in memory order, so numbers of several bytes appear with
    // their low byte first.
    std::string raw;  // bytes 0-31 of the record
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordBytes : public StorelibTalkerTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordBytes, OnlyTheFieldsOfTheCommandAreSet) {
    place_all();
    {
        QulmStoreLibTalker talker;
        _SL_CTRL_LIST_T list{};
        // Initialises explicitly first, so the command under test goes to a library that is
        // already set up.
        ASSERT_EQ(talker.doProcessLibCommand(0, 0, 0, 0, &list, sizeof list, 255), 0u);
        // The bytes EF BE make it visible when a command takes its device id from the data: they
        // reappear in the record as efbe.
        uint8_t data[16] = {0, 0, 0xEF, 0xBE};
        GetParam().send(talker, data);
    }
    const std::vector<zpkg_test::StorelibCall> calls = zpkg_test::storelib_calls(dir.path());
    ASSERT_GE(calls.size(), 4u);
    // After the talker has ended, the list closes with the command, LIB_EXIT and "unload", so the
    // command is third from the end. The assertion above keeps the index valid.
    EXPECT_EQ(calls[calls.size() - 3].raw, GetParam().raw);
}

// In the first case 0x0300000A appears as 0a000003 in bytes 4 to 7, 0x1234 as 3412 from byte 8,
// and the size 16 as 10000000 in bytes 28 to 31. The argument 255 leaves byte 16 at zero.
INSTANTIATE_TEST_SUITE_P(
    FieldForms, RecordBytes,
    ::testing::Values(
        RecordCase{"DeviceIdReferenceAndArgument255SentAsZero",
                   [](QulmStoreLibTalker& t, uint8_t* d) { t.doProcessLibCommand(2, 7, 0x0300000A, 0x1234, d, 16, 255); },
                   "020700000a000003" "3412000000000000" "0000000000000000" "0000000010000000"},
        RecordCase{"FlashWithDowngradeSetsTheArgumentAndTheDowngradeByte",
                   [](QulmStoreLibTalker& t, uint8_t* d) {
                       // The flag appears as 01 in byte 17, next to the argument 7 in byte 16.
                       t.setDowngrade(true);
                       t.ProcessLibCommand(1, 3, 1, nullptr, d, 16, 7);
                   },
                   "0103000001000000" "0000000000000000" "0701000000000000" "0000000010000000"},
        RecordCase{"Command22CarriesTwenty",
                   [](QulmStoreLibTalker& t, uint8_t* d) { t.ProcessLibCommand(1, 22, 0, nullptr, d, 16, 0); },
                   "0116000000000000" "0000000000000000" "1400000000000000" "0000000010000000"},
        RecordCase{"DriveCommand8TakesItsIdFromTheData",
                   [](QulmStoreLibTalker& t, uint8_t* d) { t.ProcessLibCommand(2, 8, 0, nullptr, d, 16, 0); },
                   "0208000000000000" "0000efbe00000000" "0000000000000000" "0000000010000000"},
        RecordCase{"AGivenReferenceReplacesTheDataId",
                   [](QulmStoreLibTalker& t, uint8_t* d) {
                       // The data still holds EF BE, but the record carries these eight bytes in
                       // its place.
                       const uint8_t ref[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                       t.ProcessLibCommand(2, 9, 0, ref, d, 16, 0);
                   },
                   "0209000000000000" "0102030405060708" "0000000000000000" "0000000010000000"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StorelibTalkerTest, PassThroughFromTheDriveCopiesNothingInAndTheDataBack) {
    place_all();
    zpkg_test::write_storelib_scenario(dir.path(), "libstorelib.so", one_drive());
    std::vector<uint8_t> page;
    {
        QulmStoreLibTalker talker;
        EXPECT_EQ(talker.ReceiveDiagnosticResult(0, 8, 0x3A, page), 0u);
    }
    ASSERT_EQ(page.size(), 256u);
    // The expected values wrap at 256: byte 0 is 0x3A, and byte 198 is 0x00 because 58 + 198 =
    // 256.
    for (size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i], static_cast<uint8_t>(0x3A + i)) << i;
    // The requested length stands high byte first in the command, 0100 for 256. Direction 2 means
    // data coming from the drive.
    EXPECT_THAT(texts(), ::testing::Contains("SCSI ctrl=0x0 dev=8 cdb=1c013a010000 dir=2 len=256"));
}

TEST_F(StorelibTalkerTest, AFailedDiagnosticReadGivesNoPage) {
    place_all();
    zpkg_test::StorelibScenario s = one_drive();
    // Type 6 is the SCSI pass-through, so the initialisation before it still succeeds.
    s.faults.push_back({.type = 6, .cmd = 0, .code = 0x8010});
    zpkg_test::write_storelib_scenario(dir.path(), "libstorelib.so", s);
    // Starts with three bytes, so the empty result proves that a failed read clears the caller's
    // vector and does not merely leave it alone.
    std::vector<uint8_t> page(3, 1);
    QulmStoreLibTalker talker;
    EXPECT_EQ(talker.ReceiveDiagnosticResult(0, 8, 1, page), 0x8010u);
    EXPECT_THAT(page, IsEmpty());
    EXPECT_THAT(log(), HasSubstr("QulmStoreLibTalker::SCSIPassThrough: non-zero retval = 0x8010"));
}

TEST_F(StorelibTalkerTest, SendDiagnosticCarriesTheParameterListAndItsLength) {
    place_all();
    zpkg_test::write_storelib_scenario(dir.path(), "libstorelib.so", one_drive());
    const uint8_t parameters[4] = {0x3A, 0x00, 0x00, 0x07};
    {
        QulmStoreLibTalker talker;
        EXPECT_EQ(talker.SendDiagnosticCommand(0, 8, parameters, sizeof parameters), 0u);
    }
    // The four parameter bytes appear as length 0004 in the command, and direction 1 means data
    // going to the drive.
    EXPECT_THAT(texts(), ::testing::Contains("SCSI ctrl=0x0 dev=8 cdb=1d1000000400 dir=1 len=4"));
    EXPECT_THAT(zpkg_test::read_file(dir / "storelib_calls.jsonl"), HasSubstr("\"data\":\"3a000007\""));
}

TEST_F(StorelibTalkerTest, TheSenseFormReportsTheScsiStatusAndSenseData) {
    place_all();
    zpkg_test::write_storelib_scenario(dir.path(), "libstorelib.so", one_drive());
    QulmStoreLibTalker talker;
    // 0xEE is the operation code that the simulated drive does not know.
    const uint8_t unsupported[6] = {0xEE, 0, 0, 0, 0, 0};
    uint8_t sense[32] = {};
    uint8_t data[4] = {};
    // The drive rejects an operation code it does not know with CHECK CONDITION, ILLEGAL REQUEST.
    EXPECT_EQ(talker.SCSIPassThrough(0, 8, unsupported, 6, data, 4, sense, 0), 2u);
    // 0x70 marks current sense data in fixed format, and the low four bits of byte 2 hold the
    // sense key, 5 for ILLEGAL REQUEST.
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x05);
    // The form without a sense buffer returns the same status but writes the sense bytes to the
    // log in decimal, where 0x70 reads 112.
    EXPECT_EQ(talker.SCSIPassThrough(0, 8, unsupported, 6, data, 4, 0), 2u);
    EXPECT_THAT(log(), HasSubstr("GOOD RC: but non-zero SCSIStatus=2 112:0:5:"));
    // A library failure is 3, whatever the status byte holds.
    EXPECT_EQ(talker.SCSIPassThrough(0, 9, unsupported, 6, data, 4, sense, 0), 3u);
    // No buffer for a negative length: nothing is sent.
    const size_t sent = zpkg_test::storelib_calls(dir.path()).size();
    EXPECT_EQ(talker.SCSIPassThrough(0, 8, unsupported, 6, data, -1, sense, 0), 3u);
    // The count taken just before the call must not change, which shows that the 3 came from the
    // talker and not from the library.
    EXPECT_EQ(zpkg_test::storelib_calls(dir.path()).size(), sent);
}

}  // namespace
