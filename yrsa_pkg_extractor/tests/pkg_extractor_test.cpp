// The package executable's payload operations on PACKAGE_FILE: statuses, the file-creation mask, member reading.
#include "yrsa_pkg_extractor/pkg_extractor.h"

#include "test_support/fs_helpers.h"
#include "test_support/scoped_package_file.h"
#include "test_support/scratch_dir.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_common_utility/package_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

using namespace zpkg_test;
using parcelon::ExtractStatus;

namespace {

// Sets a mask for one test and puts the previous one back.
class ScopedMask {
public:
    // umask() sets the new mask and returns the old one in a single call, so there is no separate
    // reading step.
    explicit ScopedMask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedMask() { ::umask(previous_); }

private:
    mode_t previous_;
};

}  // namespace

// Pins each number to its name, so inserting or reordering a value breaks this test before it
// breaks a caller that stores the number.
TEST(PkgExtractor, StatusValuesAndNamesAreFixed) {
    struct Case {
        ExtractStatus status;
        int value;
        const char* name;
    };
    for (auto c : {Case{ExtractStatus::Success, 0, "Success"}, Case{ExtractStatus::EexcPathFailed, 1, "EexcPathFailed"},
                   Case{ExtractStatus::FailToOpenFile, 2, "FailToOpenFile"},
                   Case{ExtractStatus::FailToOpenArchive, 3, "FailToOpenArchive"},
                   Case{ExtractStatus::NotADirectory, 4, "NotADirectory"},
                   Case{ExtractStatus::FailToExtract, 5, "FailToExtract"},
                   Case{ExtractStatus::FileNotFOund, 6, "FileNotFOund"}}) {
        EXPECT_EQ(static_cast<int>(c.status), c.value);
        EXPECT_STREQ(parcelon::extract_status_name(c.status), c.name);
    }
}

// No ScopedPackageFile is made here, so the guard finds no open file and both calls return before
// they touch the target or look up the name. The test relies on no earlier one leaving a package
// open.
TEST(PkgExtractor, WithoutAnOpenPackageFileNothingIsRead) {
    ScratchDir scratch;
    EXPECT_EQ(parcelon::extract_to_directory(scratch.path()), ExtractStatus::EexcPathFailed);
    EXPECT_EQ(parcelon::read_member_text("Version.txt").status, ExtractStatus::EexcPathFailed);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(PkgExtractor, ExtractsWithTheOwnerOnlyMaskAndPutsThePreviousMaskBack) {
    ScratchDir scratch;
    // The crafted archive is placed behind the probe executable, as in a real package. A name
    // ending in a slash with no data makes a folder member.
    write_crafted_package(probe_path(), {{.name = "l64/", .data = ""}, {.name = "l64/tool", .data = "bytes"},
                                         {.name = "top.txt", .data = "top"}},
                          scratch / "PKG.BIN");
    // The functions under test take no package path; they read whatever PACKAGE_FILE holds while
    // this object lives.
    ScopedPackageFile package(scratch / "PKG.BIN");
    const std::string target = scratch.mkdir("target");
    ScopedMask open_mask(0);  // even a process that masks nothing gets no group- or world-accessible files
    EXPECT_EQ(parcelon::extract_to_directory(target), ExtractStatus::Success);
    // Zero is the mask set above, so the extraction's own 077 has not leaked into the process.
    EXPECT_EQ(sysio::current_umask(), 0u);
    EXPECT_EQ(read_file(target + "/l64/tool"), "bytes");
    // 0666 with 077 removed is 0600, and for the folder 0777 becomes 0700. Under the surrounding
    // mask of 0 they would have stayed 0666 and 0777.
    EXPECT_EQ(mode_of(target + "/l64/tool"), 0600u);
    EXPECT_EQ(mode_of(target + "/top.txt"), 0600u);
    EXPECT_EQ(mode_of(target + "/l64"), 0700u);
}

TEST(PkgExtractor, StatusesOfTheFailures) {
    ScratchDir scratch;
    // The acceptable member comes first, so the test can tell a stop at the bad name from a
    // refusal of the whole archive.
    write_crafted_package(probe_path(),
                          {{.name = "first.txt", .data = "kept"}, {.name = "../evil", .data = "escaped"}},
                          scratch / "HOSTILE.BIN");
    write_file(scratch / "file", "a regular file");
    const std::string target = scratch.mkdir("target");
    // 022 differs from the mask used while extracting, so a mask that was not put back would be
    // noticed.
    ScopedMask mask(022);
    {
        // The probe alone carries no archive.
        ScopedPackageFile package(probe_path());
        EXPECT_EQ(parcelon::extract_to_directory(target), ExtractStatus::FailToOpenArchive);
    }
    {
        ScopedPackageFile package(scratch / "HOSTILE.BIN");
        // An existing regular file and a missing path give the same status, and neither is altered
        // or created.
        EXPECT_EQ(parcelon::extract_to_directory(scratch / "file"), ExtractStatus::NotADirectory);
        EXPECT_EQ(parcelon::extract_to_directory(scratch / "missing"), ExtractStatus::NotADirectory);
        EXPECT_EQ(read_file(scratch / "file"), "a regular file");
        EXPECT_FALSE(exists(scratch / "missing"));
        EXPECT_EQ(sysio::current_umask(), 022u);

        EXPECT_EQ(parcelon::extract_to_directory(target), ExtractStatus::FailToExtract);
        EXPECT_EQ(sysio::current_umask(), 022u);
        EXPECT_EQ(read_file(target + "/first.txt"), "kept");
        // From the target folder, "../evil" would land here, directly in the scratch folder.
        EXPECT_FALSE(exists(scratch / "evil"));
    }
}

// The four members cover plain text, the two ways of ending in io_error, and a name reached by the
// general look-up instead of the Version.txt branch.
TEST(PkgExtractor, ReadsOneMemberAsTextOrSaysWhyNot) {
    ScratchDir scratch;
    write_crafted_package(probe_path(),
                          {{.name = "Version.txt", .data = "Version 1.2.3\r\nline two\n"},
                           {.name = "PIEInfo.txt", .data = "notes"},
                           {.name = "binary.dat", .data = "\xff\xfe\x00not text"},
                           {.name = "damaged.txt", .data = std::string(3000, 'd'), .crc = 1}},
                          scratch / "PKG.BIN");
    ScopedPackageFile package(scratch / "PKG.BIN");
    auto version = parcelon::read_member_text("Version.txt");
    EXPECT_EQ(version.status, ExtractStatus::Success);
    // The text comes back byte for byte: the carriage return is kept and the final newline is not
    // trimmed.
    EXPECT_EQ(version.text, "Version 1.2.3\r\nline two\n");
    EXPECT_FALSE(version.io_error);
    EXPECT_EQ(parcelon::read_member_text("PIEInfo.txt").text, "notes");

    testing::internal::CaptureStdout();
    // The small "v" is enough to miss the member, since names are compared exactly.
    auto missing = parcelon::read_member_text("version.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "version.txt File not found in archive " + (scratch / "PKG.BIN") + "\n");
    EXPECT_EQ(missing.status, ExtractStatus::FileNotFOund);

    auto binary = parcelon::read_member_text("binary.dat");
    // The status is not checked here because it means nothing once io_error is set. The text must
    // be empty although bytes had been read.
    ASSERT_TRUE(binary.io_error);
    EXPECT_TRUE(binary.text.empty());
    auto damaged = parcelon::read_member_text("damaged.txt");
    ASSERT_TRUE(damaged.io_error);
    // The stored CRC of 1 does not match the data, which shows up after the member is
    // decompressed. Only the start of the message is fixed.
    EXPECT_EQ(damaged.io_error->rfind("invalid Zip archive: ZIP bad CRC", 0), 0u) << *damaged.io_error;
}

// Neither a name in other letter case nor the same file name inside a folder counts as
// Version.txt.
TEST(PkgExtractor, VersionEntryIsFoundByItsExactName) {
    ScratchDir scratch;
    write_crafted_package(probe_path(), {{.name = "VERSION.TXT", .data = "upper"}, {.name = "x/Version.txt", .data = "deep"}},
                          scratch / "NOVER.BIN");
    ScopedPackageFile package(scratch / "NOVER.BIN");
    testing::internal::CaptureStdout();
    auto r = parcelon::read_member_text("Version.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Version.txt File not found in archive " + (scratch / "NOVER.BIN") + "\n");
    EXPECT_EQ(r.status, ExtractStatus::FileNotFOund);

    testing::internal::CaptureStdout();
    write_file(scratch / "plain", "no archive here");
    // Replaces the package while the first object still lives; the two are destroyed in reverse
    // order, so the inner one is undone first.
    ScopedPackageFile plain(scratch / "plain");
    // The same request as before gives another status, because the archive fails to open before
    // any name is looked up.
    EXPECT_EQ(parcelon::read_member_text("Version.txt").status, ExtractStatus::FailToOpenArchive);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to open " + (scratch / "plain") +
                                                          " : err invalid Zip archive: Could not find central "
                                                          "directory end\n");
}
