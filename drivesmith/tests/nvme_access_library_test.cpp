// Choosing the NVMe access library: stand-in libraries in the working folder, their calls recorded.
#include "drivesmith/nvme_access_library.h"

#include "drivesmith/library_entry.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/merrow_standin/merrow_standin.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using zpkg_test::ScratchDir;
using zpkg_test::StandinDrive;
using zpkg_test::StandinScenario;

namespace {

const std::string kStandin = std::string(zpkg_test::kStandinDir) + "/merrow_standin/libmerrow.so";
const std::string kNotAnNVMeLibrary = std::string(zpkg_test::kBinDir) + "/libyrsa_platform_probe_lib.so";
// In order of preference. The paths are relative, so they resolve to the copies in the scratch
// folder only while that folder is the working directory.
const std::vector<std::string> kLibraries = {"./libmerrow.so", "./libhollin.so"};

enum class Copy { None, Standin, WithoutEntryPoints, NotALibrary };

// What one library file of the working folder is.
struct LibrarySetup {
    // None is the default, so a case that writes {} for a library gets no file at all.
    Copy copy = Copy::None;
    StandinScenario scenario;
};

// A nonzero discoverResult makes discovery report a failure even though the scenario still holds
// drives, which lets a case test the result code apart from the list.
StandinScenario drives(std::vector<StandinDrive> list, uint32_t discoverResult = 0) {
    return StandinScenario{discoverResult, std::move(list)};
}

StandinDrive drive_without_revision() {
    StandinDrive d;
    // An empty optional stands for a revision that cannot be read; the drive itself is still
    // listed.
    d.revision = std::nullopt;
    return d;
}

// A working folder holding the two libraries as the case sets them up; the stand-ins log to it.
class LibraryChoice : public ::testing::Test {
protected:
    // Sets up one library file under the name the module will look for. Call it once per name in a
    // test: copy_file fails when the target already exists.
    void place(const std::string& name, const LibrarySetup& setup) {
        switch (setup.copy) {
            // Returns before the scenario is written, so a missing library leaves nothing in the
            // folder.
            case Copy::None: return;
            case Copy::Standin: std::filesystem::copy_file(kStandin, dir / name); break;
            case Copy::WithoutEntryPoints: std::filesystem::copy_file(kNotAnNVMeLibrary, dir / name); break;
            case Copy::NotALibrary: zpkg_test::write_file(dir / name, "#!/bin/sh\n"); break;
        }
        zpkg_test::write_standin_scenario(dir.path(), name, setup.scenario);
    }
    std::vector<std::string> calls() const { return zpkg_test::standin_calls(dir.path()); }

    ScratchDir dir;
    // Must stay declared after dir: members are initialised in declaration order and this one
    // needs the folder's path. Destruction runs the other way, so the guard goes before the folder
    // does.
    drivesmith_test::CwdGuard cwd{dir.path()};
    void SetUp() override { ::setenv(zpkg_test::kMerrowStandinDirEnv, dir.path().c_str(), 1); }
};

struct ChoiceCase {
    const char* name;
    LibrarySetup merrow;
    LibrarySetup hollin;
    // The path expected back, spelled as in kLibraries, or "" when neither library is usable.
    const char* chosen;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// LibraryChoice already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class LibraryChoiceCases : public LibraryChoice, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(LibraryChoiceCases, KeepsTheFirstThatListsADriveAndReadsItsRevision) {
    place("libmerrow.so", GetParam().merrow);
    place("libhollin.so", GetParam().hollin);
    EXPECT_EQ(CPU_ATTACHED::ChooseNVMeLibrary(kLibraries), GetParam().chosen);

    // Every probed copy was loaded and unloaded again.
    int loads = 0, unloads = 0;
    for (const std::string& line : calls()) {
        // The leading space matters: "libmerrow.so unload" also ends with "load", but not with "
        // load". Each comparison adds 0 or 1.
        loads += line.ends_with(" load");
        unloads += line.ends_with(" unload");
    }
    EXPECT_EQ(loads, unloads);
}

const LibrarySetup kListsADrive{Copy::Standin, drives({StandinDrive{}})};

// Nearly every case pairs a differently flawed libmerrow with a good libhollin, so falling through
// to the second path shows that the flaw was noticed. MerrowDiscoveryFails lists a readable drive
// beside result 249, so the code alone must rule the library out. In
// OnlyTheFirstDrivesRevisionCounts the second drive is readable, yet the library is still passed
// over.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryChoiceCases,
    ::testing::Values(
        ChoiceCase{"MerrowListsADrive", kListsADrive, kListsADrive, "./libmerrow.so"},
        ChoiceCase{"MerrowMissing", {}, kListsADrive, "./libhollin.so"},
        ChoiceCase{"MerrowListsNoDrive", {Copy::Standin, drives({})}, kListsADrive, "./libhollin.so"},
        ChoiceCase{"MerrowDiscoveryFails", {Copy::Standin, drives({StandinDrive{}}, 249)}, kListsADrive,
                   "./libhollin.so"},
        ChoiceCase{"MerrowCannotReadTheRevision", {Copy::Standin, drives({drive_without_revision()})}, kListsADrive,
                   "./libhollin.so"},
        ChoiceCase{"MerrowWithoutTheEntryPoints", {Copy::WithoutEntryPoints, {}}, kListsADrive, "./libhollin.so"},
        ChoiceCase{"MerrowNotALibrary", {Copy::NotALibrary, {}}, kListsADrive, "./libhollin.so"},
        ChoiceCase{"OnlyTheFirstDrivesRevisionCounts",
                   {Copy::Standin, drives({drive_without_revision(), StandinDrive{}})}, kListsADrive,
                   "./libhollin.so"},
        ChoiceCase{"NeitherListsADrive", {Copy::Standin, drives({})}, {Copy::Standin, drives({})}, ""},
        ChoiceCase{"NeitherPresent", {}, {}, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(LibraryChoice, AUsableMerrowMeansLibhollinIsNeverLoaded) {
    StandinDrive first;
    first.bus = 0x5e;
    place("libmerrow.so", {Copy::Standin, drives({first, StandinDrive{}})});
    place("libhollin.so", kListsADrive);
    EXPECT_EQ(CPU_ATTACHED::ChooseNVMeLibrary(kLibraries), "./libmerrow.so");
    // The exact sequence is checked, so a single libhollin line would fail it. The list of 2 is
    // released before the revision is read, which means the address used for that read must come
    // from a copy.
    EXPECT_THAT(calls(), ElementsAre("libmerrow.so load", "libmerrow.so NVMEDiscoverDrives",
                                     "libmerrow.so NVMEDeleteDrives 2", "libmerrow.so NVMEGetDriveInfo 0000:5e:00.0",
                                     "libmerrow.so unload"));
}

TEST_F(LibraryChoice, AMerrowWithoutDrivesIsProbedThenLibhollinIsUsed) {
    place("libmerrow.so", {Copy::Standin, drives({})});
    place("libhollin.so", kListsADrive);
    EXPECT_EQ(CPU_ATTACHED::ChooseNVMeLibrary(kLibraries), "./libhollin.so");
    // Even an empty list is handed back, with count 0, and libmerrow is unloaded before libhollin
    // is loaded.
    EXPECT_THAT(calls(), ElementsAre("libmerrow.so load", "libmerrow.so NVMEDiscoverDrives",
                                     "libmerrow.so NVMEDeleteDrives 0", "libmerrow.so unload", "libhollin.so load",
                                     "libhollin.so NVMEDiscoverDrives", "libhollin.so NVMEDeleteDrives 1",
                                     "libhollin.so NVMEGetDriveInfo 0000:3b:00.0", "libhollin.so unload"));
}

// ---- what a library hands back

// What the library's discovery entry point hands back, and the count its release entry point was given.
struct FakeDiscovery {
    uint32_t result = 0;
    // Set independently of the list's real length, so a case can claim entries that do not exist.
    int count = 0;
    // Not owned. It points at a vector local to the running test and must be set before
    // fake_discover runs, unless handOverNull is true.
    std::vector<CPU_ATTACHED::_NVME_DISCOVERED_DRIVE*>* list = nullptr;
    bool handOverNull = false;
    // -1 means the release function was not called; 0 would not do, as it is a count that can
    // really be passed.
    int released = -1;
};
FakeDiscovery g_discovery;

// Hands out the test vector's own storage, so the vector must outlive the call to DiscoverDrives.
uint32_t fake_discover(int* count, CPU_ATTACHED::_NVME_DISCOVERED_DRIVE*** list) {
    *count = g_discovery.count;
    *list = g_discovery.handOverNull ? nullptr : g_discovery.list->data();
    return g_discovery.result;
}

void fake_release(uint32_t count, CPU_ATTACHED::_NVME_DISCOVERED_DRIVE***) {
    g_discovery.released = static_cast<int>(count);
}

// The entry points are plain functions, so their answers are process-wide: each case starts from the defaults, and
// none leaves the address of its own list behind.
class DiscoverDrives : public ::testing::Test {
protected:
    void SetUp() override { g_discovery = FakeDiscovery{}; }
    void TearDown() override { g_discovery = FakeDiscovery{}; }
};

TEST_F(DiscoverDrives, CopiesTheRecordsSkipsNullEntriesAndHandsTheListBack) {
    CPU_ATTACHED::_NVME_DISCOVERED_DRIVE a{}, b{};
    a.bdf.bus = 1;
    b.bdf.bus = 2;
    // The null sits in the middle so that stopping at it, rather than skipping it, would lose b
    // and fail the size check.
    std::vector<CPU_ATTACHED::_NVME_DISCOVERED_DRIVE*> list = {&a, nullptr, &b};
    g_discovery.list = &list;
    g_discovery.count = 3;
    CPU_ATTACHED::DiscoveredDrives found = CPU_ATTACHED::DiscoverDrives("fake", fake_discover, fake_release);
    EXPECT_EQ(found.result, 0u);
    ASSERT_EQ(found.drives.size(), 2u);
    EXPECT_EQ(found.drives[0].bdf.bus, 1);
    EXPECT_EQ(found.drives[1].bdf.bus, 2);
    // The release gets the library's own count of 3, null entry included, not the 2 records that
    // were kept.
    EXPECT_EQ(g_discovery.released, 3);

    // A library without a release function is still listed.
    EXPECT_EQ(CPU_ATTACHED::DiscoverDrives("fake", fake_discover, nullptr).drives.size(), 2u);
}

struct BadListCase {
    const char* name;
    uint32_t result;
    int count;
    bool handOverNull;
    // What DiscoverDrives should report, which can differ from the code the library returned.
    uint32_t expectedResult;
};

void PrintTo(const BadListCase& c, std::ostream* os) { *os << c.name; }

class DiscoverDrivesBadList : public DiscoverDrives, public ::testing::WithParamInterface<BadListCase> {};

TEST_P(DiscoverDrivesBadList, GivesNoRecordAndAClearResult) {
    std::vector<CPU_ATTACHED::_NVME_DISCOVERED_DRIVE*> empty;
    // Points at a real, empty vector so that fake_discover has something to dereference when
    // handOverNull is false, as in NegativeCount.
    g_discovery.list = &empty;
    g_discovery.result = GetParam().result;
    g_discovery.count = GetParam().count;
    g_discovery.handOverNull = GetParam().handOverNull;
    CPU_ATTACHED::DiscoveredDrives found = CPU_ATTACHED::DiscoverDrives("fake", fake_discover, fake_release);
    EXPECT_EQ(found.result, GetParam().expectedResult);
    EXPECT_THAT(found.drives, IsEmpty());
}

// A count of 4 with a null list turns the library's 0 into 0x20000001, the same result a throwing
// entry point gives. A count of -3 is taken as no drives and the result stays 0. A failure code
// the library gave itself, 249, is passed on unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, DiscoverDrivesBadList,
                         ::testing::Values(BadListCase{"CountWithoutList", 0, 4, true, 0x20000001},
                                           BadListCase{"NegativeCount", 0, -3, false, 0},
                                           BadListCase{"FailureCodeKept", 249, 0, true, 249}),
                         [](const auto& info) { return info.param.name; });

// A library's entry point is a C function. One that lets a C++ exception out all the same fails that call: the
// discovery lists no drive, the revision is "Not Found"; the exception is named, and the library gets no further call
// in the run (a second call answers the same failure without entering it).
int g_thrown = 0;
// Counts before throwing, so g_thrown tells how often the library code was really entered.
uint32_t throwing_discover(int*, CPU_ATTACHED::_NVME_DISCOVERED_DRIVE***) {
    ++g_thrown;
    throw std::runtime_error("thrown by NVMEDiscoverDrives");
}
void throwing_release(uint32_t, CPU_ATTACHED::_NVME_DISCOVERED_DRIVE***) {
    ++g_thrown;
    throw std::runtime_error("thrown by NVMEDeleteDrives");
}
uint32_t throwing_get_drive_info(const CPU_ATTACHED::_NVME_ZORV_BDF*, CPU_ATTACHED::_NVME_DRIVE_INFO*) {
    ++g_thrown;
    // A handler for std::exception does not match an int, so this reaches the path that has no
    // message to show and reports "an unknown exception".
    throw 7;  // no std::exception
}

struct ThrowingEntry {
    const char* name;  // the entry point that throws
    const char* what;  // as the module names the exception
    // A plain function pointer, so the lambdas given for it cannot capture and must pass their
    // state through the globals.
    bool (*call)();    // the module's call that enters it; true when it answered as a failed call
};

void PrintTo(const ThrowingEntry& c, std::ostream* os) { *os << c.name; }

class LibraryEntryThatThrows : public DiscoverDrives, public ::testing::WithParamInterface<ThrowingEntry> {
protected:
    // The record of failed libraries outlives a single call. Without clearing it, the second case
    // would find ./libthrowing.so already out of use and its entry point would never be entered.
    void SetUp() override {
        DiscoverDrives::SetUp();
        ForgetLibraryFailures();
        g_thrown = 0;
    }
    void TearDown() override {
        ForgetLibraryFailures();
        DiscoverDrives::TearDown();
    }
};

TEST_P(LibraryEntryThatThrows, FailsTheCallNamesTheExceptionAndPutsTheLibraryOutOfUse) {
    EXPECT_FALSE(AnyLibraryFailed());
    EXPECT_TRUE(GetParam().call());
    EXPECT_EQ(g_thrown, 1);
    EXPECT_TRUE(AnyLibraryFailed());
    EXPECT_TRUE(LibraryOutOfUse("./libthrowing.so"));
    // The ban applies to the path that threw, not to other libraries.
    EXPECT_FALSE(LibraryOutOfUse("./libother.so"));
    EXPECT_EQ(LibraryFailureLine(), "Drivesmith: ./libthrowing.so let an exception out of " +
                                        std::string(GetParam().name) + ": " + GetParam().what +
                                        "; the library was not used any further\n");
    // No further call goes into it.
    EXPECT_TRUE(GetParam().call());
    // Still 1 after the second call: the failure was answered from the record without entering the
    // library again.
    EXPECT_EQ(g_thrown, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LibraryEntryThatThrows,
    ::testing::Values(ThrowingEntry{"NVMEDiscoverDrives", "thrown by NVMEDiscoverDrives",
                                    [] {
                                        const CPU_ATTACHED::DiscoveredDrives found = CPU_ATTACHED::DiscoverDrives(
                                            "./libthrowing.so", throwing_discover, fake_release);
                                        // released still at -1 shows that the release function is
                                        // not called after discovery has thrown.
                                        return found.result == 0x20000001 && found.drives.empty() &&
                                               g_discovery.released == -1;
                                    }},
                      ThrowingEntry{"NVMEDeleteDrives", "thrown by NVMEDeleteDrives",
                                    [] {
                                        CPU_ATTACHED::_NVME_DISCOVERED_DRIVE drive{};
                                        std::vector<CPU_ATTACHED::_NVME_DISCOVERED_DRIVE*> list = {&drive};
                                        g_discovery.list = &list;
                                        g_discovery.count = 1;
                                        // Discovery itself succeeds here with one valid record,
                                        // yet the throw during release fails the whole call: the
                                        // record is dropped and the result becomes 0x20000001.
                                        const CPU_ATTACHED::DiscoveredDrives found = CPU_ATTACHED::DiscoverDrives(
                                            "./libthrowing.so", fake_discover, throwing_release);
                                        // The vector dies when the lambda returns, so the global
                                        // must not keep its address.
                                        g_discovery.list = nullptr;
                                        return found.result == 0x20000001 && found.drives.empty();
                                    }},
                      ThrowingEntry{"NVMEGetDriveInfo", "an unknown exception",
                                    [] {
                                        std::string revision;
                                        return !CPU_ATTACHED::ReadFirmwareRevision(
                                                   "./libthrowing.so", throwing_get_drive_info, {}, revision) &&
                                               revision == "Not Found";
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// A library that throws while it is probed is passed over for the next one, and stays loaded for good: its code
// made the exception. It gets no further call in the run, also when it is asked for again.
TEST_F(LibraryChoice, ALibraryThatThrowsInTheProbeIsPassedOverAndStaysLoaded) {
    // The LibraryChoice fixture does not clear remembered failures, so this test does it itself at
    // both ends.
    ForgetLibraryFailures();
    // A path of this case's own: a library the process keeps loaded answers later loads by the same name.
    const std::string throwing = dir / "libthrowing.so";
    std::filesystem::copy_file(kStandin, throwing);
    StandinScenario scenario = drives({StandinDrive{}});
    scenario.discoverThrows = "probe fault";
    zpkg_test::write_standin_scenario(dir.path(), "libthrowing.so", scenario);
    place("libhollin.so", kListsADrive);
    const std::vector<std::string> libraries = {throwing, "./libhollin.so"};
    EXPECT_EQ(CPU_ATTACHED::ChooseNVMeLibrary(libraries), "./libhollin.so");
    // The repeated choice must skip the throwing library from memory; the call log below shows no
    // second load or discovery for it.
    EXPECT_EQ(CPU_ATTACHED::ChooseNVMeLibrary(libraries), "./libhollin.so");
    std::vector<std::string> throwingCalls;
    for (const std::string& line : calls()) {
        if (line.starts_with("libthrowing.so ")) throwingCalls.push_back(line);
    }
    // There is no "unload" line, which is how staying loaded shows, and no NVMEDeleteDrives line,
    // as no list was handed over.
    EXPECT_THAT(throwingCalls, ElementsAre("libthrowing.so load", "libthrowing.so NVMEDiscoverDrives throws"));
    EXPECT_EQ(LibraryFailureLine(), "Drivesmith: " + throwing +
                                        " let an exception out of NVMEDiscoverDrives: probe fault; the library was "
                                        "not used any further\n");
    ForgetLibraryFailures();
}

TEST(FixedFieldText, StopsAtTheFirstZeroOrTheFieldsEnd) {
    // Fills its 8 bytes with no terminating zero, so the reader has to stop at the array's size.
    // In the next array the X bytes after the zero must not appear in the text.
    const char full[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    const char shorter[8] = {'A', 'B', '\0', 'X', 'X', 'X', 'X', 'X'};
    const char empty[8] = {};
    EXPECT_EQ(CPU_ATTACHED::FixedFieldText(full), "12345678");
    EXPECT_EQ(CPU_ATTACHED::FixedFieldText(shorter), "AB");
    EXPECT_EQ(CPU_ATTACHED::FixedFieldText(empty), "");
}

}  // namespace
