#include "test_support/fs_helpers.h"
#include "test_support/isolated_run.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A folder of the host's /tmp, kept reachable inside the run: the harness must leave it out of what it copies, as
// it leaves a build tree that lies under /tmp.
class HostTmpFolder {
public:
    HostTmpFolder() {
        char name[] = "/tmp/zpkg-kept.XXXXXX";
        if (::mkdtemp(name)) path_ = name;
    }
    ~HostTmpFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    HostTmpFolder(const HostTmpFolder&) = delete;
    HostTmpFolder& operator=(const HostTmpFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(IsolateCollect, CopiesEveryEntryOfTheRunsFoldersHiddenOnesAndLinksAsTheyAreButNotAKeptFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "the harness needs root";
    zpkg_test::ScratchDir scratch;
    HostTmpFolder kept;
    ASSERT_FALSE(kept.path().empty());
    const std::string kept_name = fs::path(kept.path()).filename();

    zpkg_test::IsolatedRun run;
    run.keep = {kept.path()};
    run.command = {"bash", "-c",
                   "set -e; echo hidden > /tmp/.hidden; mkdir /tmp/folder; echo inside > /tmp/folder/file; "
                   "echo log > /var/log/.dotlog; ln -s target /opt/link; echo ours > '" + kept.path() + "/written'"};
    const zpkg_test::IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_EQ(zpkg_test::read_file_or_empty(r.root + "/tmp/.hidden"), "hidden\n");
    EXPECT_EQ(zpkg_test::read_file_or_empty(r.root + "/tmp/folder/file"), "inside\n");
    EXPECT_EQ(zpkg_test::read_file_or_empty(r.root + "/var/log/.dotlog"), "log\n");
    ASSERT_TRUE(fs::is_symlink(r.root + "/opt/link"));
    EXPECT_EQ(fs::read_symlink(r.root + "/opt/link"), "target");
    // The kept folder was the host's own all along, and is not copied beside the run's files.
    EXPECT_EQ(zpkg_test::read_file_or_empty(kept.path() + "/written"), "ours\n");
    EXPECT_FALSE(zpkg_test::exists(r.root + "/tmp/" + kept_name));
}

}  // namespace
