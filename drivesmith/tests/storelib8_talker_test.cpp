// The storelib8 talker against the stand-in storelib8 library, in a working folder laid out as the package's
// extraction folder. The stand-in checks every record it receives against the library's layout.
#include "drivesmith/storelib8_talker.h"

#include "drivesmith/tests/module_log_lines.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/storelib8_standin/storelib8_standin.h"
#include "test_support/storelib_standin/storelib_standin.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <link.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The names under which the process has a libstorelib8.so loaded, as they were handed to the loader.
std::vector<std::string> loaded_storelib8() {
    // The callback has no captures, because dl_iterate_phdr takes a plain function pointer, so the
    // vector reaches it through the void pointer.
    std::vector<std::string> names;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // The suffix includes the slash, so a library that was opened under a bare name would
            // not be listed here.
            if (name.ends_with("/libstorelib8.so")) static_cast<std::vector<std::string>*>(out)->push_back(name);
            // Zero keeps the iteration going; a non-zero value would stop it at the first object.
            return 0;
        },
        &names);
    return names;
}

const std::string kStandin = std::string(zpkg_test::kStandinDir) + "/storelib8_standin/libstorelib8.so";

class Storelib8TalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv(zpkg_test::kStorelib8StandinDirEnv, dir.path().c_str(), 1);
        ::setenv(zpkg_test::kStorelibStandinDirEnv, dir.path().c_str(), 1);
        // The logger is one instance for the whole process, so a log left open by an earlier test
        // is closed before this test's file is opened.
        CLogger::GetInstance()->CloseHandle();
        CLogger::GetInstance()->Initialize(dir / "module.log");
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the log is closed while its directory
        // still exists.
        CLogger::GetInstance()->CloseHandle();
        ::unsetenv(zpkg_test::kStorelib8StandinDirEnv);
        ::unsetenv(zpkg_test::kStorelibStandinDirEnv);
    }

    // The target name is fixed whatever the source, which lets a test offer a library of another
    // kind as libstorelib8.so. copy_file throws when the target exists, so a test can place only
    // one library.
    void place(const std::string& from = kStandin) { std::filesystem::copy_file(from, pkg + "/libstorelib8.so"); }
    // Reads the file again at each call; a vector kept from an earlier call does not grow with the
    // log.
    std::vector<std::string> messages() const {
        return drivesmith_test::log_messages(zpkg_test::read_file_or_empty(dir / "module.log"));
    }
    std::vector<std::string> texts() const { return zpkg_test::storelib8_texts(dir.path()); }

    // Order matters: pkg is created inside dir and cwd enters pkg. Destruction runs in reverse, so
    // the guard ends before the scratch directory does.
    zpkg_test::ScratchDir dir;
    const std::string pkg = dir.mkdir("pkg");
    drivesmith_test::CwdGuard cwd{pkg};
};

TEST_F(Storelib8TalkerTest, ACommandOnATalkerWithoutLibraryReturnsOneAndSendsNothing) {
    // The library file is present, so the result 1 comes from never having loaded it, not from a
    // missing file.
    place();
    {
        CUnifiedSL8Talker talker;
        ASSERT_EQ(talker.PopulateSL8Command(0, 0, 2, 0x0202), 0u);
        EXPECT_EQ(talker.ProcessLibCommand8(talker.commandRecord()), 1u);
    }
    EXPECT_THAT(messages(), Contains("CUnifiedSL8Talker::ProcessLibCommand8() Execution status of cmd is :1"));
    EXPECT_THAT(texts(), IsEmpty());
}

TEST_F(Storelib8TalkerTest, TheLibraryIsLoadedOnceFromTheWorkingFolder) {
    place();
    {
        CUnifiedSL8Talker talker;
        EXPECT_TRUE(loadStorlib8(talker, "libstorelib8.so"));
        // The repeated call reports success from the library already held; the single "load" below
        // shows that nothing was opened again.
        EXPECT_TRUE(loadStorlib8(talker, "libstorelib8.so"));
        EXPECT_THAT(texts(), ElementsAre("load"));
        // Opened by its path in the working folder (which ends in "/"), never by a bare name the loader would
        // look up on its search path.
        EXPECT_THAT(loaded_storelib8(), ElementsAre(std::filesystem::current_path().string() + "///libstorelib8.so"));
    }
    // The talker has ended here, and its destructor must have given up the last handle for the
    // loader to drop the library from its list.
    EXPECT_THAT(loaded_storelib8(), IsEmpty());
    EXPECT_THAT(texts(), ElementsAre("load", "unload"));
    const std::vector<std::string> log = messages();
    EXPECT_EQ(std::count(log.begin(), log.end(), "CUnifiedSL8Talker::PProcessLibCommand8: loading library: "
                                                 "libstorelib8.so"),
              1);
    // Both calls log success although only the first logs a loading line, so the two counts
    // differ: 2 against 1.
    EXPECT_EQ(std::count(log.begin(), log.end(), "CUnifiedSL8Talker::InitilizeUSL - SUCCESS"), 2);
}

TEST_F(Storelib8TalkerTest, ALibraryOutsideTheWorkingFolderIsNotFound) {
    // On the loader's search path, but not in the working folder.
    const std::string elsewhere = dir.mkdir("elsewhere");
    std::filesystem::copy_file(kStandin, elsewhere + "/libstorelib8.so");
    const char* saved = std::getenv("LD_LIBRARY_PATH");
    // The text is copied because a later setenv may invalidate the pointer from getenv. Afterwards
    // the pointer only tells whether the variable was set at all.
    const std::string savedPath = saved ? saved : "";
    ::setenv("LD_LIBRARY_PATH", elsewhere.c_str(), 1);
    {
        CUnifiedSL8Talker talker;
        EXPECT_FALSE(loadStorlib8(talker, "libstorelib8.so"));
    }
    // A variable that was not set before is removed again, since an empty value is not the same as
    // none.
    if (saved) {
        ::setenv("LD_LIBRARY_PATH", savedPath.c_str(), 1);
    } else {
        ::unsetenv("LD_LIBRARY_PATH");
    }
    EXPECT_THAT(texts(), IsEmpty());
    EXPECT_THAT(messages(), Contains("CUnifiedSL8Talker::CUnifiedSL8Talker::LoadLibraryHelper: Loading StoreLib "
                                     "Library Failed"));
    EXPECT_THAT(messages(), Contains("CUnifiedSL8Talker::InitilizeUSL - FAILED"));
}

TEST_F(Storelib8TalkerTest, ALibraryWithoutTheEntryPointStaysOpenUntilTheTalkerEnds) {
    // The storelib stand-in exports ProcessLibCommand only.
    place(std::string(zpkg_test::kStandinDir) + "/storelib_standin/libstorelib.so");
    {
        CUnifiedSL8Talker talker;
        // The file opens, but the lookup of ProcessLibCommand8 fails, so the load as a whole
        // reports failure while the handle is kept.
        EXPECT_FALSE(loadStorlib8(talker, "libstorelib8.so"));
        // A second attempt takes the library already open rather than opening it again.
        EXPECT_FALSE(loadStorlib8(talker, "libstorelib8.so"));
        ASSERT_EQ(talker.PopulateSL8Command(0, 0, 2, 0x0202), 0u);
        // A library without the entry point gives the same 1 as no library at all.
        EXPECT_EQ(talker.ProcessLibCommand8(talker.commandRecord()), 1u);
        EXPECT_THAT(zpkg_test::storelib_texts(dir.path(), "libstorelib8.so"), ElementsAre("load"));
    }
    // The kept handle is closed by the destructor, which gives exactly one "unload" for the one
    // "load".
    EXPECT_THAT(zpkg_test::storelib_texts(dir.path(), "libstorelib8.so"), ElementsAre("load", "unload"));
    EXPECT_THAT(messages(), Contains("CUnifiedSL8Talker::CUnifiedSL8Talker::LoadLibraryHelper:GetProcAddressbyOS "
                                     "Failed - ProcessLibCommand8"));
}

// No library is needed: the record is built in the talker's own memory and inspected there as raw
// bytes.
TEST_F(Storelib8TalkerTest, TheRecordHeaderAndDescriptorsLieWhereTheLibraryReadsThem) {
    CUnifiedSL8Talker talker;
    ASSERT_EQ(talker.PopulateSL8Command(0x01020304, 2, 2, 0x0203), 0u);
    // Only the addresses of these bytes are used. No command is sent, so the lengths 160 and 4096
    // are never followed.
    uint8_t a = 0, b = 0;
    _SL8_DATA_BUF_T buffers[2];
    talker.PopulateDataBuffer(buffers, 0, reinterpret_cast<uintptr_t>(&a), 160, 1);
    talker.PopulateDataBuffer(buffers, 1, reinterpret_cast<uintptr_t>(&b), 4096, 2);
    // Beyond the two descriptors: the record is left alone (the sanitizer would catch a write past its end).
    _SL8_DATA_BUF_T spare[3];
    // Index 2 still fills the caller's array, which therefore needs three elements; 0x1234 is only
    // stored, never dereferenced.
    talker.PopulateDataBuffer(spare, 2, 0x1234, 8, 2);
    EXPECT_EQ(spare[2].address, 0x1234u);

    const uint8_t* r = reinterpret_cast<const uint8_t*>(talker.commandRecord());
    // Numbers lie in little-endian order: 0x01020304 becomes 04 03 02 01 in bytes 0 to 3, and
    // 0x0203 becomes 03 02 in bytes 8 and 9.
    const uint8_t header[] = {0x04, 0x03, 0x02, 0x01, 0x02, 0, 0, 0, 0x03, 0x02, 0x02};
    EXPECT_EQ(std::memcmp(r, header, sizeof header), 0);
    for (size_t i = sizeof header; i < 1488; ++i) ASSERT_EQ(r[i], 0) << "byte " << i;
    uint64_t address = 0;
    uint32_t length = 0, direction = 0;
    // The descriptor for index 1 starts at byte 1512, with the address at +0, the length at +8 and
    // the direction at +12. memcpy reads them without assuming any alignment of the record.
    std::memcpy(&address, r + 1512, 8);
    std::memcpy(&length, r + 1512 + 8, 4);
    std::memcpy(&direction, r + 1512 + 12, 4);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(&b));
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(direction, 2u);
    EXPECT_EQ(buffers[1].address, reinterpret_cast<uintptr_t>(&b));

    // The next command replaces the record with a zeroed one.
    ASSERT_EQ(talker.PopulateSL8Command(7, 0, 2, 0x0200), 0u);
    // The pointer is fetched again because the earlier record has been replaced and the old
    // address may no longer be valid.
    r = reinterpret_cast<const uint8_t*>(talker.commandRecord());
    EXPECT_EQ(r[0], 7);
    // High byte of 0x0200, at the same offset as in the first record.
    EXPECT_EQ(r[9], 0x02);
    talker.ReleaseSl8CommandData();
    EXPECT_EQ(talker.commandRecord(), nullptr);
}

TEST_F(Storelib8TalkerTest, TheInitialisationCommandFillsTheControllerListAndReleasesItsRecord) {
    place();
    zpkg_test::write_storelib8_scenario(dir.path(), {.controllers = {{}, {}, {}}});
    CUnifiedSL8Talker talker;
    ASSERT_TRUE(loadStorlib8(talker, "libstorelib8.so"));
    _SL8_CTRL_LIST_T list;
    EXPECT_EQ(talker.ExecuteUSL8InitCmd(&list), 0u);
    // The three controllers of the scenario come back as the count in byte 2 of the list.
    EXPECT_EQ(list.bytes[2], 3);
    // The command drops its record itself, so a caller cannot read a status block after it.
    EXPECT_EQ(talker.commandRecord(), nullptr);
    // Loading alone sends no initialisation; SL8_INIT_LIB appears only because of the explicit
    // call.
    EXPECT_THAT(texts(), ElementsAre("load", "SL8_INIT_LIB"));
    EXPECT_THAT(messages(), Contains("CUnifiedSL8Talker::ExecuteUSL8InitCmd : SUCCESS"));
}

TEST_F(Storelib8TalkerTest, TheHeldRecordKeepsTheStatusTheLibraryWrote) {
    place();
    // The fault is matched by command 0x0202 and sets two separate values: the return code 0x8011
    // and the status byte 0x45 inside the record.
    zpkg_test::write_storelib8_scenario(
        dir.path(), {.controllers = {{}}, .faults = {{.cmd = 0x0202, .code = 0x8011, .slStatus = 0x45}}});
    CUnifiedSL8Talker talker;
    ASSERT_TRUE(loadStorlib8(talker, "libstorelib8.so"));
    uint8_t frame[112] = {0x39, 0, 0, 0, 112};
    _SL8_DATA_BUF_T buffers[2];
    ASSERT_EQ(talker.PopulateSL8Command(0, 2, 2, 0x0202), 0u);
    talker.PopulateDataBuffer(buffers, 0, reinterpret_cast<uintptr_t>(frame), sizeof frame, 1);
    // The second descriptor is present but empty, with address and length zero, to match the count
    // of 2 given above.
    talker.PopulateDataBuffer(buffers, 1, 0, 0, 1);
    EXPECT_EQ(talker.ProcessLibCommand8(talker.commandRecord()), 0x8011u);
    // The record outlives the call here, unlike with the initialisation command, so the status can
    // be read until it is released or replaced.
    ASSERT_NE(talker.statusBlock(), nullptr);
    EXPECT_EQ(talker.statusBlock()[0], 0x45);
    // The status is logged in hexadecimal without a prefix.
    EXPECT_THAT(messages(), Contains("CUnifiedSL8Talker::ProcessLibCommand8() Execution status of cmd is :8011"));
}

TEST_F(Storelib8TalkerTest, EndingATalkerWithoutLibraryWritesOnlyItsOwnLines) {
    { CUnifiedSL8Talker talker; }
    // ElementsAre demands the whole log in this order, so any unloading line between the exit
    // command's Begin and End would fail the test.
    EXPECT_THAT(messages(), ElementsAre("CUnifiedSL8Talker::CUnifiedSL8Talker() - Begin",
                                        "CUnifiedSL8Talker::CUnifiedSL8Talker() - End",
                                        "CUnifiedSL8Talker::~CUnifiedSL8Talker() - Begin",
                                        "CUnifiedSL8Talker::ExecuteUSL8ExitCmd() - Begin",
                                        "CUnifiedSL8Talker::ExecuteUSL8ExitCmd() - End",
                                        "CUnifiedSL8Talker::~CUnifiedSL8Talker() - End"));
}

TEST_F(Storelib8TalkerTest, EndingATalkerClosesItsLibraryWithoutSendingAnExitCommand) {
    place();
    {
        CUnifiedSL8Talker talker;
        ASSERT_TRUE(loadStorlib8(talker, "libstorelib8.so"));
    }
    // An exit command would show up between the two entries.
    EXPECT_THAT(texts(), ElementsAre("load", "unload"));
    const std::vector<std::string> log = messages();
    const auto freeing = std::find(log.begin(), log.end(), "QulmStoreLibTalker::ExitLibrary: Freeing storelib dll");
    ASSERT_NE(freeing, log.end());
    // Stepping back one line is valid because the constructor's lines stand at the start of the
    // log, so the match is not the first element.
    EXPECT_EQ(*(freeing - 1), "CUnifiedSL8Talker::UnLoadLibraryHelper() - Begin");
    EXPECT_EQ(log.back(), "CUnifiedSL8Talker::~CUnifiedSL8Talker() - End");
}

}  // namespace
