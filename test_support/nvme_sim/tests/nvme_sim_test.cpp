// The simulated host as the library and later black-box runs see it: through libhollin's host table.
#include "test_support/nvme_sim/nvme_sim.h"

#include "libhollin/host_ops.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>

namespace {

using nvme_sim::Bytes;
using nvme_sim::Controller;
using nvme_sim::simulator;

// Drives the simulator through the host table that the library uses and checks both what the calls
// return and what the simulator recorded. A test scripts controllers, faults or host tools on the
// shared simulator, issues operations through host(), then reads the simulator's records or the
// files under its scratch folder. The fixture resets the simulator before each test, so that no
// script or record carries over. The helpers build firmware commands and send them on a descriptor
// that is opened and closed for each command.
const hollin::HostOps& host() { return hollin::host_ops(); }

// Issues one admin command on a freshly opened node, as the library does.
int admin(const char* node, nvme_passthru_cmd cmd, int flags = O_RDONLY) {
    // The results fall into separate ranges: 0 for success, a positive NVMe status from the drive,
    // -1 for a failed ioctl, and -1000 - errno for a failed open, so ENOENT (2) gives -1002.
    int fd = host().open_node(node, flags);
    if (fd < 0) return -1000 - errno;
    int result = host().ioctl_node(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
    EXPECT_EQ(host().close_node(fd), 0);
    return result;
}

// Builds a firmware download command that points into `chunk`, which must outlive the command. The
// size must be a non-zero multiple of 4, as the command counts in dwords.
nvme_passthru_cmd download(Bytes& chunk, uint32_t offset) {
    nvme_passthru_cmd cmd{};
    cmd.opcode = 0x11;
    cmd.addr = reinterpret_cast<uintptr_t>(chunk.data());
    cmd.data_len = static_cast<uint32_t>(chunk.size());
    // The count is zero-based: 4096 bytes are 1024 dwords, sent as 1023. The offset is in dwords
    // but not zero-based, so byte 8192 is sent as 2048.
    cmd.cdw10 = static_cast<uint32_t>(chunk.size() / 4 - 1);
    cmd.cdw11 = offset / 4;
    return cmd;
}

// The slot takes bits 0 to 2 and the action the bits from 3 up: commit(2, 3) gives 2 | 24 = 26. In
// NVMe, action 1 activates the slot's image at the next reset and action 3 activates it at once.
nvme_passthru_cmd commit(uint32_t slot, uint32_t action) {
    nvme_passthru_cmd cmd{};
    cmd.opcode = 0x10;
    cmd.cdw10 = slot | action << 3;
    return cmd;
}

class NvmeSim : public ::testing::Test {
protected:
    // The tests share one simulator, so each starts it afresh on its own folder; files it persists
    // land below dir_.
    void SetUp() override { simulator().reset(dir_.path()); }
    zpkg_test::ScratchDir dir_;
};

TEST_F(NvmeSim, FirmwareChunksAreAssembledAndCommittedImagesPersisted) {
    Controller c;
    // In NVMe a limit of 0 means that the transfer size is not limited.
    c.mdts = 0;
    simulator().add_controller(c);
    simulator().set_persist(true);
    Bytes image(10000);
    // Neighbouring bytes differ (7, 38, 69 and so on, modulo 256), so a chunk placed a few bytes
    // off would show in the comparison.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);

    for (uint32_t offset = 0; offset < image.size(); offset += 4096) {
        // The 10000 bytes go out as 4096, 4096 and 1808; the min keeps the last chunk from running
        // past the end of the image.
        Bytes chunk(image.begin() + offset, image.begin() + std::min<size_t>(image.size(), offset + 4096));
        ASSERT_EQ(admin("/dev/nvme0", download(chunk, offset), O_RDWR), 0);
    }
    EXPECT_EQ(simulator().downloaded_image("nvme0"), image);
    EXPECT_EQ(zpkg_test::read_file(dir_ / "received/nvme0/download.bin"), std::string(image.begin(), image.end()));

    ASSERT_EQ(admin("/dev/nvme0", commit(2, 3)), 0);
    EXPECT_EQ(simulator().slot_image("nvme0", 2), image);
    EXPECT_EQ(zpkg_test::read_file(dir_ / "received/nvme0/slot2.bin"), std::string(image.begin(), image.end()));
    // A successful commit moves the image into the slot and leaves the download buffer empty.
    EXPECT_TRUE(simulator().downloaded_image("nvme0").empty());
    // Activated without reset: the slot log now names slot 2 as running.
    EXPECT_EQ(simulator().find("nvme0")->active_slot, 2);

    auto commands = simulator().commands();
    // Three downloads and one commit. Index 2 is the last download, at byte offset 8192, hence
    // 2048 dwords.
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].access, O_RDWR);
    EXPECT_EQ(commands[2].cdw11, 2048u);
    EXPECT_EQ(commands[2].data, Bytes(image.begin() + 8192, image.end()));
    EXPECT_EQ(zpkg_test::lines_of(zpkg_test::read_file(dir_ / "received/commands.jsonl")).size(), 4u);
}

// The library calls the host table from code built without exceptions, behind its C entry points: what fails inside
// the simulator comes back as the call's I/O error, and is said on standard error, never as an exception.
TEST_F(NvmeSim, AFailureInsideTheSimulatorIsTheCallsIoError) {
    Controller c;
    c.mdts = 0;
    simulator().add_controller(c);
    simulator().set_persist(true);
    // A file where the drive's received files go: the download cannot be kept.
    zpkg_test::write_file(dir_ / "received/nvme0", "not a folder");
    Bytes chunk(4096, 1);
    nvme_passthru_cmd cmd = download(chunk, 0);
    const int fd = host().open_node("/dev/nvme0", O_RDWR);
    ASSERT_GE(fd, 0);
    // Cleared so that the EIO checked below must come from this call.
    errno = 0;
    int result = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(result = host().ioctl_node(fd, NVME_IOCTL_ADMIN_CMD, &cmd));
    // Saved at once, because releasing the capture and the checks that follow may change errno.
    const int error = errno;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EIO);
    // rfind with position 0 matches only at the start, so this tests the prefix that guarded()
    // prints; the rest of the message depends on the exception.
    EXPECT_EQ(said.rfind("nvme_sim: ioctl failed: ", 0), 0u) << said;
    // The failed command must leave the descriptor open and usable for close.
    EXPECT_EQ(host().close_node(fd), 0);
}

TEST_F(NvmeSim, ScriptedCommitStatusesDecideWhetherTheImageReachesItsSlot) {
    Controller c;
    // One status is used up by each commit, in order; the fourth commit below finds the list
    // exhausted.
    c.commit_statuses = {0x0107, 0x0112, 0x0000};
    simulator().add_controller(c);
    simulator().set_persist(true);
    Bytes image(4096, 0xA5);
    ASSERT_EQ(admin("/dev/nvme0", download(image, 0), O_RDWR), 0);

    // Invalid image: nothing moves, the download stays for the host to see.
    EXPECT_EQ(admin("/dev/nvme0", commit(2, 3)), 0x0107);
    EXPECT_TRUE(simulator().slot_image("nvme0", 2).empty());
    EXPECT_EQ(simulator().downloaded_image("nvme0"), image);
    // Maximum time violation: the image is in the slot, but not running.
    EXPECT_EQ(admin("/dev/nvme0", commit(2, 3)), 0x0112);
    EXPECT_EQ(simulator().slot_image("nvme0", 2), image);
    // Action 3 asked for immediate activation, but with this status slot 1 stays the running one.
    EXPECT_EQ(simulator().find("nvme0")->active_slot, 1);
    // The retry without a new download keeps the slot's image; past the script, commits succeed.
    EXPECT_EQ(admin("/dev/nvme0", commit(2, 1)), 0);
    EXPECT_EQ(simulator().slot_image("nvme0", 2), image);
    EXPECT_EQ(zpkg_test::read_file(dir_ / "received/nvme0/slot2.bin"), std::string(image.begin(), image.end()));
    EXPECT_EQ(admin("/dev/nvme0", commit(3, 1)), 0);
}

TEST_F(NvmeSim, HostToolsAreRecordedAndAnsweredByScript) {
    simulator().set_persist(true);
    // The output is long enough to reach the sink in several pieces, so a sink must append and not
    // expect one call.
    simulator().add_program({.program = "fuser", .output = std::string(2500, 'x'), .exit_status = 0, .times = 1});
    simulator().add_program({.program = "sfdisk", .missing = true});
    simulator().add_program({.program = "blockdev", .exit_status = 1});
    struct Collected {
        std::string text;
        int pieces = 0;
    } got;
    // Captures nothing, so it converts to the plain function pointer that the host table takes;
    // its state travels through `context`.
    auto sink = [](void* context, const char* data, size_t length) {
        auto& c = *static_cast<Collected*>(context);
        c.text.append(data, length);
        ++c.pieces;
    };
    // The list ends with a null pointer. The semicolon checks that the path stays one argument and
    // is not read as shell syntax.
    const char* fuser[] = {"fuser", "-m", "/mnt/a;b", nullptr};
    int status = -1;
    ASSERT_EQ(host().run_program(fuser, sink, &got, &status), 0);
    EXPECT_EQ(got.text, std::string(2500, 'x'));
    EXPECT_GT(got.pieces, 1);
    EXPECT_EQ(status, 0);
    // The script answered once; later calls get the default: ran, printed nothing.
    got = {};
    ASSERT_EQ(host().run_program(fuser, sink, &got, &status), 0);
    EXPECT_EQ(got.text, "");
    const char* sfdisk[] = {"sfdisk", "-R", "/dev/nvme0n1", nullptr};
    // A missing program fails the call itself with ENOENT, unlike blockdev below, which runs and
    // reports its failure through the exit status.
    EXPECT_EQ(host().run_program(sfdisk, nullptr, nullptr, &status), -1);
    EXPECT_EQ(errno, ENOENT);
    const char* blockdev[] = {"blockdev", "--rereadpt", "/dev/nvme0n1", nullptr};
    ASSERT_EQ(host().run_program(blockdev, nullptr, nullptr, &status), 0);
    EXPECT_EQ(status, 1);

    simulator().set_mounts("/dev/sda1 /mnt/free ext4 rw 0 0\n/dev/sda2 /mnt/busy ext4 rw 0 0\n");
    // Fails the first detach of /mnt/busy only. Both attempts are recorded, which makes three
    // entries in unmounts() with the one for /mnt/free.
    simulator().add_unmount_fault({.target = "/mnt/busy", .error = EBUSY, .times = 1});
    EXPECT_EQ(host().detach_mount("/mnt/free"), 0);
    EXPECT_EQ(host().detach_mount("/mnt/busy"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(host().detach_mount("/mnt/busy"), 0);

    auto calls = simulator().programs();
    // Two fuser calls, sfdisk and blockdev. The sfdisk that could not start is recorded too, with
    // `started` false and an exit status of 0.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"fuser", "-m", "/mnt/a;b"}));
    EXPECT_FALSE(calls[2].started);
    EXPECT_EQ(calls[3].exit_status, 1);
    EXPECT_EQ(simulator().unmounts(), (std::vector<std::string>{"/mnt/free", "/mnt/busy", "/mnt/busy"}));
    EXPECT_EQ(zpkg_test::read_file(dir_ / "received/programs.jsonl"),
              "{\"argv\":[\"fuser\",\"-m\",\"/mnt/a;b\"],\"exit_status\":0,\"started\":true}\n"
              "{\"argv\":[\"fuser\",\"-m\",\"/mnt/a;b\"],\"exit_status\":0,\"started\":true}\n"
              "{\"argv\":[\"sfdisk\",\"-R\",\"/dev/nvme0n1\"],\"exit_status\":0,\"started\":false}\n"
              "{\"argv\":[\"blockdev\",\"--rereadpt\",\"/dev/nvme0n1\"],\"exit_status\":1,\"started\":true}\n");
    EXPECT_EQ(zpkg_test::lines_of(zpkg_test::read_file(dir_ / "received/unmounts.jsonl")).size(), 3u);
    // The mount table and the os-release file are fixture files under the scenario folder.
    EXPECT_EQ(std::string(host().mounts_path()), dir_ / "proc/mounts");
    EXPECT_EQ(std::string(host().os_release_path()), dir_ / "etc/os-release");
}

TEST_F(NvmeSim, HostToolsAndDetachesBehaveAsTodaysHost) {
    // util-linux 2.38 sfdisk: "sfdisk: invalid option -- 'R'" on standard error, status 1, nothing on stdout.
    const char* sfdisk[] = {"sfdisk", "-R", "/dev/nvme0n1", nullptr};
    // Starts at a value that neither run reports, so the first check proves that the call wrote
    // the status.
    int status = -1;
    ASSERT_EQ(host().run_program(sfdisk, nullptr, nullptr, &status), 0);
    EXPECT_EQ(status, 1);
    const char* listing[] = {"sfdisk", "--dump", "/dev/nvme0n1", nullptr};
    ASSERT_EQ(host().run_program(listing, nullptr, nullptr, &status), 0);
    EXPECT_EQ(status, 0);

    // A lazy detach takes the mounts below its point along; a point with nothing mounted is no mount point.
    simulator().set_mounts(
        "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /srv ext4 rw 0 0\n/dev/sdb2 /srv/a ext4 rw 0 0\n"
        "/dev/sdb3 /srv/a/b ext4 rw 0 0\n/dev/sdc1 /srvx ext4 rw 0 0\n/dev/sdd1 /srv ext4 rw 0 0\n");
    // Takes /srv/a and /srv/a/b out of the table and leaves both /srv mounts and /srvx alone.
    EXPECT_EQ(host().detach_mount("/srv/a"), 0);
    EXPECT_EQ(zpkg_test::read_file(simulator().mounts_path()),
              "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /srv ext4 rw 0 0\n/dev/sdc1 /srvx ext4 rw 0 0\n"
              "/dev/sdd1 /srv ext4 rw 0 0\n");
    // The detach above already took this mount along, so nothing is mounted here any more.
    EXPECT_EQ(host().detach_mount("/srv/a/b"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(host().detach_mount("/srv"), 0);  // the topmost of the two mounts there
    // Of the two /srv lines the later one, /dev/sdd1, is gone. /srvx stays, as sharing the leading
    // characters does not put it below /srv.
    EXPECT_EQ(zpkg_test::read_file(simulator().mounts_path()),
              "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /srv ext4 rw 0 0\n/dev/sdc1 /srvx ext4 rw 0 0\n");
    // Copies in a shared subtree leave together.
    simulator().set_mounts("/dev/sdb2 /srv/a ext4 rw 0 0\n/dev/sdb2 /mnt/a ext4 rw 0 0\n");
    simulator().add_mount_peers({"/srv/a", "/mnt/a"});
    // Only /mnt/a is named, but its peer /srv/a goes as well and the table ends up empty.
    EXPECT_EQ(host().detach_mount("/mnt/a"), 0);
    EXPECT_EQ(zpkg_test::read_file(simulator().mounts_path()), "");
}

TEST_F(NvmeSim, PartitionTableReReadOnlyOnAnIdleNamespaceBlockDevice) {
    simulator().add_controller(Controller{});
    // Gives 0 or the errno of the ioctl, read before the close can change it. A failed open gives
    // -1000 - errno, as in admin().
    auto reread = [](const char* node) {
        int fd = host().open_node(node, O_RDONLY);
        if (fd < 0) return -1000 - errno;
        int result = host().ioctl_node(fd, BLKRRPART, nullptr) == 0 ? 0 : errno;
        EXPECT_EQ(host().close_node(fd), 0);
        return result;
    };
    EXPECT_EQ(reread("/dev/nvme0n1"), 0);
    EXPECT_EQ(reread("/dev/nvme0"), ENOTTY);  // the controller node has no partition table
    // A mounted partition makes the whole namespace device busy, though the device itself is not
    // in the table.
    simulator().set_mounts("/dev/nvme0n1p2 /data ext4 rw 0 0\n");
    EXPECT_EQ(reread("/dev/nvme0n1"), EBUSY);
    simulator().set_mounts("/dev/nvme0n10 /data ext4 rw 0 0\n");  // another drive's namespace
    EXPECT_EQ(reread("/dev/nvme0n1"), 0);
    simulator().add_node_fault({.node = "nvme0n1", .reread_error = EACCES, .times = 1});
    EXPECT_EQ(reread("/dev/nvme0n1"), EACCES);
    // Only the two re-reads that succeeded are recorded; the ENOTTY, EBUSY and EACCES attempts
    // leave no entry.
    EXPECT_EQ(simulator().partition_rereads(), (std::vector<std::string>{"/dev/nvme0n1", "/dev/nvme0n1"}));
}

TEST_F(NvmeSim, DownloadBeyondTheTransferLimitIsRefused) {
    Controller c;
    c.mdts = 1;  // 2 pages of 4 KiB
    simulator().add_controller(c);
    Bytes chunk(16384);
    // The limit is 4096 * 2^1 = 8192 bytes. 16384 is refused with a drive status and not with -1,
    // and exactly 8192 passes.
    EXPECT_EQ(admin("/dev/nvme0", download(chunk, 0), O_RDWR), 0x0002);
    chunk.resize(8192);
    EXPECT_EQ(admin("/dev/nvme0", download(chunk, 0), O_RDWR), 0);
}

TEST_F(NvmeSim, FaultsMatchNodeOpcodeAndLowDwordAndCountDown) {
    simulator().add_controller(Controller{});
    // `after` lets one matching command through, then `times` makes the next two fail, so four
    // commits give 0, 0x0112, 0x0112, 0.
    simulator().add_fault({.node = "nvme0", .opcode = 0x10, .status = 0x0112, .after = 1, .times = 2});
    // Names no node, so it applies to nvme0 as well. With os_error the ioctl itself fails with -1
    // instead of returning a drive status.
    simulator().add_fault({.opcode = 0x06, .cdw10_low = 1, .os_error = ENODEV, .times = 1});
    EXPECT_EQ(admin("/dev/nvme0", commit(1, 1)), 0);       // the first passes
    EXPECT_EQ(admin("/dev/nvme0", commit(1, 1)), 0x0112);  // then two fail
    EXPECT_EQ(admin("/dev/nvme0", commit(1, 1)), 0x0112);
    EXPECT_EQ(admin("/dev/nvme0", commit(1, 1)), 0);

    uint8_t data[4096];
    nvme_passthru_cmd identify{};
    identify.opcode = 0x06;
    identify.cdw10 = 1;
    identify.addr = reinterpret_cast<uintptr_t>(data);
    identify.data_len = sizeof data;
    EXPECT_EQ(admin("/dev/nvme0", identify), -1);
    EXPECT_EQ(admin("/dev/nvme0", identify), 0);
    // Indexes 0 to 3 are the commits, so 4 is the first identify: a command that a fault stopped
    // is still recorded.
    EXPECT_EQ(simulator().commands()[4].result, -1);
}

TEST_F(NvmeSim, NodesOpenOnlyWhilePresentAndDescriptorsAreTracked) {
    Controller late;
    late.appears_after = 3;
    simulator().add_controller(late);
    EXPECT_EQ(host().open_node("/dev/nvme0", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    // The node is absent until the host has slept the 3 seconds of appears_after.
    host().sleep_seconds(3);
    int fd = host().open_node("/dev/nvme0n1", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(simulator().open_descriptors(), 1);
    EXPECT_EQ(host().ioctl_node(fd, 0x1234, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(host().close_node(fd), 0);
    // A descriptor closed once is no longer known, so closing it again is EBADF and the open count
    // stays at 0.
    EXPECT_EQ(host().close_node(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(simulator().open_descriptors(), 0);
    EXPECT_EQ(host().open_node("/dev/nvme0n2", O_RDONLY), -1);
}

TEST_F(NvmeSim, LogPageLongerThanTheBufferIsRejectedLikeAnOverrun) {
    simulator().add_controller(Controller{});
    uint8_t data[512];
    nvme_passthru_cmd cmd{};
    cmd.opcode = 0x02;
    cmd.nsid = 0xFFFFFFFF;
    // The dword count in the upper half is zero-based: 255 asks for 256 dwords, 1024 bytes, twice
    // the size of the buffer. The call fails with -1.
    cmd.cdw10 = 0x02 | 255u << 16;  // 1024 bytes asked
    cmd.addr = reinterpret_cast<uintptr_t>(data);
    cmd.data_len = sizeof data;
    EXPECT_EQ(admin("/dev/nvme0", cmd), -1);
    // 127 asks for 128 dwords, which is exactly the 512 bytes of the buffer, so the refusal is
    // about the log identifier and comes back as a drive status.
    cmd.cdw10 = 0x42 | 127u << 16;  // a log the drive does not have
    EXPECT_EQ(admin("/dev/nvme0", cmd), 0x0109);
}

TEST_F(NvmeSim, SysfsTreeDescribesEachController) {
    Controller c;
    c.address = "0000:3b:00.0";
    c.physical_slot = "5";
    c.slot_label = "Bay 1\n";
    c.cap = 0x0002000000000000ull;
    simulator().add_controller(c);
    const std::string sys = simulator().sysfs_root();
    EXPECT_EQ(zpkg_test::read_file(sys + "/bus/pci/devices/0000:3b:00.0/label"), "Bay 1\n");
    // The slot's address has no function number: 0000:3b:00.0 becomes 0000:3b:00.
    EXPECT_EQ(zpkg_test::read_file(sys + "/bus/pci/slots/5/address"), "0000:3b:00\n");
    EXPECT_EQ(zpkg_test::read_file(sys + "/class/pci_bus/0000:3b/device/0000:3b:00.0/nvme/nvme0/nvme0n1/queue/"
                                         "max_sectors_kb"),
              "128\n");
    EXPECT_TRUE(zpkg_test::exists(sys + "/dev/char/240:0/nvme0n1"));
    EXPECT_TRUE(zpkg_test::exists(sys + "/block/nvme0n1/queue/max_segments"));
    // The mapping shows the controller's registers, which begin with the 64-bit capabilities
    // value, so the first 8 bytes must equal c.cap.
    void* bar = host().map_resource((sys + "/bus/pci/devices/0000:3b:00.0/resource0").c_str(), 4096);
    ASSERT_NE(bar, nullptr);
    uint64_t cap;
    memcpy(&cap, bar, sizeof cap);
    EXPECT_EQ(cap, c.cap);
    host().unmap_resource(bar, 4096);
}

}  // namespace
