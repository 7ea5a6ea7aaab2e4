// The shipped mount boundary's opens of a disk's node, the exclusive one and the one that reads its label: only the
// block device of the number asked is opened, never through a link. Nodes of this test's own making, on a file
// system of its own mounted without device access in the test's private mount namespace, so that no device of the
// host could be opened through them even if the check were gone; and a loop device's own node.
#include "yrsa_Trako/mount_ops.h"

#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/stagingdisk/fat_label.h"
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
#include <vector>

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

// The two opens of a disk's node, which judge the node alike.
struct DiskOpen {
    const char* name;
    int (*open)(const char* node, unsigned major, unsigned minor);
};

std::vector<DiskOpen> diskOpens() {
    return {{"claim", trako::mount_ops().claim}, {"open_for_label", trako::mount_ops().open_for_label}};
}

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

    for (const DiskOpen& open : diskOpens()) {
        errno = 0;
        const sysio::UniqueFd fd(open.open(node.c_str(), kMajor, kMinor));
        EXPECT_FALSE(fd.valid()) << open.name;
        EXPECT_EQ(errno, c.error) << open.name << ": " << std::strerror(errno);
    }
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
                               ENOTBLK},
                      // The disk itself behind the link: a link is no node of the kernel's.
                      NodeCase{"ALinkToTheBlockDeviceOfTheNumber",
                               [](const std::string& path) {
                                   return ::mknod((path + ".node").c_str(), S_IFBLK | 0600,
                                                  makedev(kMajor, kMinor)) == 0 &&
                                          ::symlink((path + ".node").c_str(), path.c_str()) == 0;
                               },
                               ENOTBLK}),
    [](const auto& info) { return std::string(info.param.name); });

// The disk's own node is opened, and its label read through the descriptor; the exclusive open keeps out a second
// one but not the open that reads the label.
TEST(OpenOfADisksNode, GivesTheDiskItself) {
    const zpkg_test::ScratchDir scratch;
    zpkg_test::make_fat_image(scratch / "kov001.img", 12, 512, "KOV001");
    std::string why;
    auto loop = zpkg_test::LoopDevice::attach(scratch / "kov001.img", &why);
    if (!loop) GTEST_SKIP() << why;
    struct stat node {};
    ASSERT_EQ(::stat(loop->node().c_str(), &node), 0) << std::strerror(errno);
    const unsigned major = ::major(node.st_rdev), minor = ::minor(node.st_rdev);

    const sysio::UniqueFd claim(trako::mount_ops().claim(loop->node().c_str(), major, minor));
    ASSERT_TRUE(claim.valid()) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(sysio::UniqueFd(trako::mount_ops().claim(loop->node().c_str(), major, minor)).get(), -1);
    EXPECT_EQ(errno, EBUSY) << std::strerror(errno);
    EXPECT_EQ(stagingdisk::ReadFatLabel(
                  sysio::UniqueFd(trako::mount_ops().open_for_label(loop->node().c_str(), major, minor))),
              "KOV001     ");
    for (const DiskOpen& open : diskOpens()) {
        errno = 0;
        EXPECT_EQ(sysio::UniqueFd(open.open(loop->node().c_str(), major, minor + 1)).get(), -1) << open.name;
        EXPECT_EQ(errno, ENOTBLK) << open.name << ": " << std::strerror(errno);
    }
}

}  // namespace
