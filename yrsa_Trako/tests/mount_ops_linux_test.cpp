// The shipped mount boundary's exclusive open of a disk's node: only the block device of the number asked is opened.
// Nodes of this test's own making, on a file system of its own mounted without device access in the test's private
// mount namespace, so that no device of the host could be opened through them even if the check were gone.
#include "yrsa_Trako/mount_ops.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

// What stands where the disk's node should be.
struct NodeCase {
    const char* name;
    std::function<bool(const std::string& path)> make;  // false: it cannot be made here
    int error;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class ClaimOfANode : public ::testing::TestWithParam<NodeCase> {};

constexpr unsigned kMajor = 8;
constexpr unsigned kMinor = 16;

// Anything else is refused before it is opened: opening a character device or a FIFO can act on what is behind it.
TEST_P(ClaimOfANode, IsRefusedUnopenedUnlessItIsTheDiskAsked) {
    const NodeCase& c = GetParam();
    if (const auto why = zpkg_test::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts possible: " << *why;
    const zpkg_test::ScratchDir scratch;
    ASSERT_EQ(::mount("tmpfs", scratch.path().c_str(), "tmpfs", MS_NODEV | MS_NOSUID | MS_NOEXEC, "mode=0700"), 0)
        << std::strerror(errno);
    struct Unmount {
        std::string folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{scratch.path()};
    const std::string node = scratch / "sdb";
    if (!c.make(node)) GTEST_SKIP() << "cannot make it here: " << std::strerror(errno);
    const sysio::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch.valid());
    const bool watched = ::inotify_add_watch(watch.get(), scratch.path().c_str(), IN_OPEN) >= 0;
    ASSERT_TRUE(watched) << std::strerror(errno);

    errno = 0;
    const sysio::UniqueFd claim(trako::mount_ops().claim(node.c_str(), kMajor, kMinor));
    EXPECT_FALSE(claim.valid());
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    alignas(inotify_event) char events[4096];
    EXPECT_LE(::read(watch.get(), events, sizeof events), 0) << "the node was opened";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimOfANode,
    ::testing::Values(NodeCase{"NoNode", [](const std::string&) { return true; }, ENOENT},
                      NodeCase{"AFile",
                               [](const std::string& path) {
                                   std::ofstream(path) << "not the disk";
                                   return true;
                               },
                               ENOTBLK},
                      NodeCase{"AFifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
                               ENOTBLK},
                      NodeCase{"ALinkToAFifo",
                               [](const std::string& path) {
                                   return ::mkfifo((path + ".fifo").c_str(), 0600) == 0 &&
                                          ::symlink((path + ".fifo").c_str(), path.c_str()) == 0;
                               },
                               ENOTBLK},
                      NodeCase{"AnotherBlockDevice",
                               [](const std::string& path) {
                                   return ::mknod(path.c_str(), S_IFBLK | 0600, makedev(kMajor, kMinor + 16)) == 0;
                               },
                               ENOTBLK},
                      NodeCase{"ACharacterDeviceOfTheNumber",
                               [](const std::string& path) {
                                   return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(kMajor, kMinor)) == 0;
                               },
                               ENOTBLK}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
