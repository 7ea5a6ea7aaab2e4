/*
 * Runs the file helpers on real files in scratch folders and checks both the returned errno value
 * (0 for success) and what is left on disk. A refused or failed write must leave a link's target
 * and the folder's listing as they were. The umask belongs to the whole process, so the test that
 * changes it also puts it back.
 */
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using zpkg_test::ScratchDir;

TEST(FileIo, AppendNeverCreatesAndRefusesLinks) {
    ScratchDir dir;
    EXPECT_EQ(sysio::append_file(dir / "missing", "x"), ENOENT);
    EXPECT_FALSE(zpkg_test::exists(dir / "missing"));

    zpkg_test::write_file(dir / "target", "old");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(sysio::append_file(dir / "link", "x"), ELOOP);
    EXPECT_EQ(sysio::write_file(dir / "link", "x"), ELOOP);
    EXPECT_EQ(zpkg_test::read_file(dir / "target"), "old");

    EXPECT_EQ(sysio::append_file(dir / "target", "new"), 0);
    EXPECT_EQ(zpkg_test::read_file(dir / "target"), "oldnew");
}

TEST(FileIo, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "f.json", "old content");
    ASSERT_EQ(sysio::write_file_atomic(dir / "f.json", "new", 0666), 0);
    EXPECT_EQ(zpkg_test::read_file(dir / "f.json"), "new");
    // The requested mode is still cut by the umask: under 022, 0666 becomes 0644.
    EXPECT_EQ(zpkg_test::mode_of(dir / "f.json"), 0666 & ~sysio::current_umask());
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // A temporary left beside f.json would make this 2.
    EXPECT_EQ(entries, 1);
}

TEST(FileIo, AtomicWriteFailureLeavesNothingBehind) {
    ScratchDir dir;
    std::string taken = dir.mkdir("taken");  // a folder stands where the file should go
    EXPECT_EQ(sysio::write_file_atomic(taken, "x"), EISDIR);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // The one entry is the folder "taken" itself.
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(sysio::write_file_atomic(dir / "missing/f", "x"), ENOENT);
}

TEST(FileIo, UmaskIsReadWithoutChangingIt) {
    mode_t old = ::umask(027);
    EXPECT_EQ(sysio::current_umask(), 027u);
    // Restores the old mask and, as umask() returns the one it replaces, shows that current_umask
    // left 027 in force.
    EXPECT_EQ(::umask(old), 027u);
}

TEST(FileIo, UnnamedFileLeavesNoNameInItsFolder) {
    ScratchDir dir;
    sysio::UniqueFd fd;
    ASSERT_EQ(sysio::open_unnamed_file(dir.path(), fd), 0);
    ASSERT_EQ(::write(fd.get(), "data", 4), 4);
    char back[4];
    // Reads from offset 0 explicitly, since the write moved the file position to 4.
    ASSERT_EQ(::pread(fd.get(), back, sizeof back, 0), 4);
    EXPECT_EQ(std::string(back, sizeof back), "data");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    sysio::UniqueFd none;
    EXPECT_EQ(sysio::open_unnamed_file(dir / "missing", none), ENOENT);
    EXPECT_FALSE(none);
}
