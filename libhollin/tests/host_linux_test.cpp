// The real host's program runner, with stub programs first on PATH: nothing here touches a drive or a mount.
#include "libhollin/host_ops.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Returns the shared host object by reference, so the tests below exercise the same runner the
// library itself gets.
const hollin::HostOps& host() { return hollin::host_ops(); }

// Appends because output may arrive in several pieces; the explicit length keeps zero bytes. The
// context must point to a std::string.
void collect(void* context, const char* data, size_t length) { static_cast<std::string*>(context)->append(data, length); }

class HostLinux : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        bin_ = dir_.mkdir("bin");
        // The stub folder goes in front so that a stub shadows the real tool of that name. The old
        // search path stays behind it because the stubs themselves call cat, head and tr.
        setenv("PATH", (bin_ + ":" + saved_path_).c_str(), 1);
    }
    // The environment belongs to the whole process, so without this a later test would still
    // search this test's folder first.
    void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

    zpkg_test::ScratchDir dir_;
    std::string bin_;
    std::string saved_path_;
};

TEST_F(HostLinux, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    // Prints each argument on a line of its own; reads standard input to show it is empty, writes to standard
    // error to show that is not captured.
    zpkg_test::write_script(bin_ + "/fuser",
                            "printf '[%s]\\n' \"$@\"; echo noise >&2; cat");
    const std::string marker = dir_ / "PWNED";
    // In a shell, the semicolon or the substitution would run touch and create the marker; as one
    // plain argument the text is merely printed.
    const std::string hostile = "/mnt/x;touch " + marker + " $(touch " + marker + ")";
    const char* argv[] = {"fuser", "-m", hostile.c_str(), "a b", nullptr};
    std::string out;
    int status = -1;
    ASSERT_EQ(host().run_program(argv, collect, &out, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "[-m]\n[" + hostile + "]\n[a b]\n");
    EXPECT_FALSE(zpkg_test::exists(marker));
}

TEST_F(HostLinux, ExitStatusAndSignalsAreReported) {
    zpkg_test::write_script(bin_ + "/blockdev", "exit 3");
    zpkg_test::write_script(bin_ + "/sfdisk", "kill -TERM $$");
    const char* fails[] = {"blockdev", "--rereadpt", "/dev/none", nullptr};
    int status = -1;
    // Zero means the program ran; its own exit code comes back through status. Null callback and
    // context are accepted when the output is not wanted.
    ASSERT_EQ(host().run_program(fails, nullptr, nullptr, &status), 0);
    EXPECT_EQ(status, 3);
    const char* killed[] = {"sfdisk", "-R", "/dev/none", nullptr};
    ASSERT_EQ(host().run_program(killed, nullptr, nullptr, &status), 0);
    // SIGTERM is signal 15, so the expected status is 143, the value a shell would report too.
    EXPECT_EQ(status, 128 + 15);
}

TEST_F(HostLinux, ProgramThatCannotStartIsAnError) {
    const char* missing[] = {"hollin-no-such-tool", nullptr};
    int status = -1;
    errno = 0;
    EXPECT_EQ(host().run_program(missing, nullptr, nullptr, &status), -1);
    EXPECT_EQ(errno, ENOENT);
    // Found on PATH but without an execute bit, so the start fails with EACCES rather than ENOENT.
    zpkg_test::write_file(bin_ + "/hollin-not-executable", "not executable", 0644);
    const char* denied[] = {"hollin-not-executable", nullptr};
    EXPECT_EQ(host().run_program(denied, nullptr, nullptr, &status), -1);
    EXPECT_EQ(errno, EACCES);
    const char* empty[] = {nullptr};
    EXPECT_EQ(host().run_program(empty, nullptr, nullptr, &status), -1);
}

TEST_F(HostLinux, LargeOutputArrivesWhole) {
    // 300000 bytes exceed a Linux pipe's default 65536-byte buffer, so the runner has to read
    // while the program is still writing; waiting for its exit first would block both.
    zpkg_test::write_script(bin_ + "/lsof", "head -c 300000 /dev/zero | tr '\\0' 'x'");
    const char* argv[] = {"lsof", "-n", "-w", nullptr};
    std::string out;
    int status = -1;
    ASSERT_EQ(host().run_program(argv, collect, &out, &status), 0);
    EXPECT_EQ(out, std::string(300000, 'x'));
}

TEST_F(HostLinux, FixedPathsOfTheRealHost) {
    EXPECT_STREQ(host().sysfs_root(), "/sys");
    EXPECT_STREQ(host().mounts_path(), "/proc/self/mounts");
    EXPECT_STREQ(host().os_release_path(), "/etc/os-release");
    // A folder that is not a mount point: the kernel refuses, and nothing else happens.
    errno = 0;
    EXPECT_EQ(host().detach_mount(dir_.path().c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
