/*
 * Exercises the mount status, raw I/O status, unmount, shutdown, format and sanitize calls against
 * a simulated drive. A test adds a controller, writes the mount table and scripts faults or tool
 * results, then makes the call and checks both its result and what the simulator recorded:
 * commands, detached paths, tools run and partition re-reads. DriveState supplies the set-up, and
 * the parameterised fixtures derive from it to run a table of cases. Recordings add up within a
 * test, so later counts include earlier steps. Scripting has to come before the call it is meant
 * to affect.
 */
#include "libhollin/nvmeapi.h"

#include "libhollin/tests/sim_fixture.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using hollin_test::SimTest;
using nvme_sim::Controller;

namespace {

using hollin_test::kGeneralFailure;
using hollin_test::kNullArgument;
using hollin_test::kUnmountFailed;

using Argv = std::vector<std::string>;

class DriveState : public SimTest {
protected:
    // Adds the first simulated drive. A non-zero vwc gives it a volatile write cache, which
    // decides whether a shutdown flushes; power_file set to false leaves its slot without the file
    // that switches the power. The slot number has to agree with the path read by power_file().
    void add_drive(uint8_t vwc = 0, bool power_file = true) {
        Controller c = drive(0);
        c.physical_slot = "5";
        c.vwc = vwc;
        c.slot_power_file = power_file;
        sim().add_controller(c);
    }
    // Keeps the argument lists alone and drops the outcomes, so a test can compare exactly which
    // tools ran, in what order and with which arguments.
    static std::vector<Argv> program_calls() {
        std::vector<Argv> out;
        for (const auto& call : sim().programs()) out.push_back(call.argv);
        return out;
    }
    std::string power_file() const { return zpkg_test::read_file(sim().sysfs_root() + "/bus/pci/slots/5/power"); }
    // The address of the controller that drive(0) describes; the second drive used further down
    // sits on the next bus, 0x3c.
    const NVME_ZORV_BDF kDrive = bdf(0, 0x3b);
};

// ---- mount status -----------------------------------------------------------------------------------------------

struct MountCase {
    const char* name;
    // Written as the kernel writes its mount table, with blanks and other special characters as
    // octal escapes; mount_point below holds the decoded text, or nothing when no match is
    // expected.
    const char* mounts;
    bool mounted;
    const char* mount_point;
};
// GoogleTest calls this to show a parameter; without it a failing case would be printed as raw
// bytes.
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class MountStatus : public DriveState, public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountStatus, WholeDeviceNamesAndDecodedMountPoints) {
    const MountCase& p = GetParam();
    add_drive();
    sim().set_mounts(p.mounts);
    char buffer[512];
    memset(buffer, 'x', sizeof buffer);
    // Both flags start at 7, a value the call does not produce, so finding 0 or 1 afterwards
    // proves that they were written. The buffer is filled with x for the same reason.
    NVME_MOUNT_STATUS status{.mounted = 7, .mountPoint = buffer, .inUse = 7};

    ASSERT_EQ(NVMEGetMountStatus(&kDrive, &status), 0u);
    EXPECT_EQ(status.mounted, p.mounted ? 1 : 0);
    EXPECT_EQ(std::string(buffer), p.mount_point);
    EXPECT_EQ(buffer[511], '\0');  // the rest of the caller's buffer is cleared
    EXPECT_EQ(status.inUse, 0);
    // The mount point reaches the in-use check as one argument, whatever it holds; nothing else runs.
    std::vector<Argv> expected;
    if (p.mounted) expected.push_back({"fuser", "-m", p.mount_point});
    EXPECT_EQ(program_calls(), expected);
}

// A line belongs to the drive when its first field is the device name itself or that name followed
// by p and digits. So nvme0n1 and nvme0n1p1 match, while nvme0n10, nvme0n1x and a bare nvme0n1p do
// not, nor does the name in the mount point column.
INSTANTIATE_TEST_SUITE_P(
    Erase, MountStatus,
    ::testing::Values(
        MountCase{"PartitionWithAnEscapedBlank", "/dev/nvme0n1p1 /mnt/a\\040b ext4 rw 0 0\n", true, "/mnt/a b"},
        MountCase{"WholeDevice", "sysfs /sys sysfs rw 0 0\n/dev/nvme0n1 /data xfs rw 0 0\n", true, "/data"},
        MountCase{"LongerDeviceNameIsAnotherDrive", "/dev/nvme0n10 /other ext4 rw 0 0\n", false, ""},
        MountCase{"DeviceNameInsideAnotherField", "/dev/sda1 /dev/nvme0n1 ext4 rw 0 0\n", false, ""},
        MountCase{"NotAPartitionSuffix", "/dev/nvme0n1x /x ext4 rw 0 0\n/dev/nvme0n1p /y ext4 rw 0 0\n", false,
                  ""},
        MountCase{"NothingMounted", "", false, ""},
        MountCase{"FirstMountOfTheDriveCounts",
                  "/dev/nvme0n1p2 /boot/efi vfat rw 0 0\n/dev/nvme0n1p3 / ext4 rw 0 0\n", true, "/boot/efi"},
        MountCase{"ShellTextInAMountPointIsJustText", "/dev/nvme0n1p1 /mnt/x;touch\\040PWNED ext4 rw 0 0\n", true,
                  "/mnt/x;touch PWNED"},
        MountCase{"TabNewlineAndBackslashEscapes", "/dev/nvme0n1p1 /m\\011t\\012n\\134x ext4 rw 0 0\n", true,
                  "/m\tt\nn\\x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveState, MountInUseWhenTheCheckNamesAProcess) {
    add_drive();
    sim().set_mounts("/dev/nvme0n1p1 /data ext4 rw 0 0\n");
    // Process numbers in the tool's output are what turn inUse to 1; the cases above, where the
    // tool printed nothing, end with 0.
    sim().add_program({.program = "fuser", .output = " 1234 5678", .exit_status = 0});
    char buffer[512] = {};
    NVME_MOUNT_STATUS status{.mounted = 0, .mountPoint = buffer, .inUse = 0};
    ASSERT_EQ(NVMEGetMountStatus(&kDrive, &status), 0u);
    EXPECT_EQ(status.mounted, 1);
    EXPECT_EQ(status.inUse, 1);
}

TEST_F(DriveState, MountStatusFailures) {
    add_drive();
    char buffer[512] = {};
    NVME_MOUNT_STATUS status{.mounted = 0, .mountPoint = buffer, .inUse = 0};
    EXPECT_EQ(NVMEGetMountStatus(&kDrive, nullptr), kNullArgument);
    NVME_MOUNT_STATUS no_buffer{};
    EXPECT_EQ(NVMEGetMountStatus(&kDrive, &no_buffer), kNullArgument);
    NVME_ZORV_BDF unknown = bdf(0, 0x99);
    EXPECT_EQ(NVMEGetMountStatus(&unknown, &status), 0x200000F5u);
    // Comes last because the table is gone from here on: a table that cannot be read must be an
    // error, not "nothing mounted".
    std::remove(sim().mounts_path().c_str());
    EXPECT_EQ(NVMEGetMountStatus(&kDrive, &status), kGeneralFailure);
}

TEST_F(DriveState, InUseCheckNeedsAnAbsoluteMountPointAndARunnableTool) {
    EXPECT_EQ(IsFileHandleOpen(nullptr), 1u);
    char empty[512] = {};
    NVME_MOUNT_STATUS status{.mounted = 1, .mountPoint = empty, .inUse = 9};
    EXPECT_EQ(IsFileHandleOpen(&status), 1u);
    // Still 9: a refused mount point returns before inUse is touched. Once the path is accepted,
    // as with /data below, the field is reset to 0 even though the tool cannot start.
    EXPECT_EQ(status.inUse, 9);
    // Text that would read as one of the tool's options is never handed to it.
    char option[512] = "-k";
    status.mountPoint = option;
    EXPECT_EQ(IsFileHandleOpen(&status), 1u);
    EXPECT_TRUE(sim().programs().empty());

    char data[512] = "/data";
    status.mountPoint = data;
    sim().add_program({.program = "fuser", .missing = true});
    EXPECT_EQ(IsFileHandleOpen(&status), 1u);
    EXPECT_EQ(status.inUse, 0);
}

// ---- raw I/O status ---------------------------------------------------------------------------------------------

struct RawIoCase {
    const char* name;
    std::string listing;
    int in_use;
};
void PrintTo(const RawIoCase& c, std::ostream* os) { *os << c.name; }

class RawIo : public DriveState, public ::testing::WithParamInterface<RawIoCase> {};

TEST_P(RawIo, DeviceMatchedByExactNameInTheOpenFileListing) {
    add_drive();
    sim().add_program({.program = "lsof", .output = GetParam().listing});
    int in_use = 7;
    ASSERT_EQ(NVMEGetRawIOStatus(&kDrive, &in_use), 0u);
    EXPECT_EQ(in_use, GetParam().in_use);
    // The tool is asked for its whole listing and never given the drive's name; the matching
    // happens in the library, which is why near-miss names are among the cases.
    EXPECT_EQ(program_calls(), (std::vector<Argv>{{"lsof", "-n", "-w"}}));
}

const std::string kHeader = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";

// The last case puts the match behind one 300-character line and 200 short ones and omits the
// final line end. A reader that handles lines only at a line end, or looks no further than the
// first piece of output, would miss it.
INSTANTIATE_TEST_SUITE_P(
    Erase, RawIo,
    ::testing::Values(
        RawIoCase{"OpenBlockDevice", kHeader + "dd 42 root 3r BLK 259,0 0t0 321 /dev/nvme0n1\n", 1},
        RawIoCase{"OpenPartition", kHeader + "dd 42 root 3r BLK 259,1 0t0 322 /dev/nvme0n1p3\n", 1},
        RawIoCase{"OtherDriveWithALongerName", kHeader + "dd 42 root 3r BLK 259,9 0t0 329 /dev/nvme0n10\n", 0},
        RawIoCase{"NothingOpen", kHeader, 0},
        RawIoCase{"MatchAfterALongListingWithoutFinalLineEnd",
                  kHeader + std::string(300, 'x') + "\n" +
                      [] {
                          std::string many;
                          for (int i = 0; i < 200; ++i) many += "bash " + std::to_string(i) + " root cwd DIR /\n";
                          return many;
                      }() + "dd 42 root 3r BLK 259,0 0t0 321 /dev/nvme0n1",
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveState, RawIoStatusFollowsTheListersExitStatus) {
    add_drive();
    EXPECT_EQ(NVMEGetRawIOStatus(&kDrive, nullptr), kNullArgument);
    const std::string open_listing = kHeader + "dd 42 root 3r BLK 259,0 0t0 321 /dev/nvme0n1\n";
    struct Case {
        const char* name;
        nvme_sim::ProgramScript lsof;
        uint32_t rc;
        int in_use;
    };
    // Exit status 1 is accepted, since the tool also uses it when it found nothing, and the
    // listing is still searched. Status 2, a signal (128 plus its number) or a failed start is an
    // error that leaves in_use at 7, so callers must look at the return code first.
    for (const Case& c : {
             Case{"exit 1 without output: nothing open", {.output = "", .exit_status = 1}, 0, 0},
             Case{"exit 1 after a listing naming the drive", {.output = open_listing, .exit_status = 1}, 0, 1},
             Case{"could not start", {.missing = true}, kGeneralFailure, 7},
             Case{"killed by SIGKILL", {.output = kHeader, .exit_status = 128 + 9}, kGeneralFailure, 7},
             Case{"killed after naming nothing yet", {.output = "", .exit_status = 128 + 15}, kGeneralFailure, 7},
             Case{"other failure status", {.output = "", .exit_status = 2}, kGeneralFailure, 7},
         }) {
        nvme_sim::ProgramScript script = c.lsof;
        script.program = "lsof";
        // Each script is used up by one run; otherwise it could still answer for the next case.
        script.times = 1;
        sim().add_program(script);
        int in_use = 7;
        EXPECT_EQ(NVMEGetRawIOStatus(&kDrive, &in_use), c.rc) << c.name;
        EXPECT_EQ(in_use, c.in_use) << c.name;
    }
}

// ---- unmount and shutdown ---------------------------------------------------------------------------------------

const char* kMountedTwice =
    "/dev/nvme0n1p1 /a ext4 rw 0 0\n/dev/nvme0n10 /b ext4 rw 0 0\n/dev/nvme0n1p2 /c\\040d ext4 rw 0 0\n";

TEST_F(DriveState, UnmountDetachesEveryMountOfTheDriveAndStopsAtTheFirstFailure) {
    add_drive();
    sim().set_mounts(kMountedTwice);
    EXPECT_EQ(do_umount("/dev/nvme0n1"), 0u);
    // The table's middle line belongs to nvme0n10, a different drive, so /b must stay out. The
    // escaped blank is decoded before the detach, because the kernel expects the real path.
    EXPECT_EQ(sim().unmounts(), (std::vector<std::string>{"/a", "/c d"}));

    sim().set_mounts(kMountedTwice);  // the detached ones left the table
    sim().add_unmount_fault({.target = "/a", .error = EBUSY});
    EXPECT_EQ(do_umount("/dev/nvme0n1"), kUnmountFailed);
    // Two detaches from the first call plus the failed attempt on /a make three: the simulator
    // records attempts, whether they succeed or not.
    EXPECT_EQ(sim().unmounts().size(), 3u);  // "/c d" was not tried again

    // No namespace found: nothing at all matches an empty device name.
    EXPECT_EQ(do_umount(""), 0u);
    EXPECT_EQ(sim().unmounts().size(), 3u);
    std::remove(sim().mounts_path().c_str());
    EXPECT_EQ(do_umount("/dev/nvme0n1"), kGeneralFailure);
}

TEST_F(DriveState, NestedMountsAreDetachedDeepestFirst) {
    // A lazy detach takes the mounts below its point along: detaching the parent first would leave the child's
    // own detach failing although nothing of the drive stays mounted.
    add_drive();
    sim().set_mounts(
        "/dev/nvme0n1p1 /srv ext4 rw 0 0\n/dev/sda1 /srv/other ext4 rw 0 0\n/dev/nvme0n1p2 /srv/data xfs rw 0 0\n"
        "/dev/nvme0n1p3 /srv/data/logs xfs rw 0 0\n");
    EXPECT_EQ(do_umount("/dev/nvme0n1"), 0u);
    EXPECT_EQ(sim().unmounts(), (std::vector<std::string>{"/srv/data/logs", "/srv/data", "/srv"}));
    // The table ends up empty although /srv/other, on a different device, was never detached by
    // name: it went along with /srv.
    EXPECT_EQ(zpkg_test::read_file(sim().mounts_path()), "");
}

TEST_F(DriveState, MountAlreadyGoneWithAnotherDetachCountsAsDetached) {
    // Below a bind mount of a shared mount, the drive's mount has a copy that propagates: detaching one copy
    // detaches the other, whose own detach then finds nothing mounted there.
    add_drive();
    sim().set_mounts(
        "/dev/nvme0n1p1 /srv ext4 rw 0 0\n/dev/nvme0n1p1 /mnt/srv ext4 rw 0 0\n"
        "/dev/nvme0n1p2 /srv/data xfs rw 0 0\n/dev/nvme0n1p2 /mnt/srv/data xfs rw 0 0\n");
    sim().add_mount_peers({"/srv/data", "/mnt/srv/data"});
    EXPECT_EQ(do_umount("/dev/nvme0n1"), 0u);
    // Ordered by depth: three path components first, then two, then one. Paths of equal depth keep
    // their table order, so /mnt/srv comes before /srv/data. The third attempt finds its mount
    // already gone with its peer, and the call still returns 0.
    EXPECT_EQ(sim().unmounts(), (std::vector<std::string>{"/mnt/srv/data", "/mnt/srv", "/srv/data", "/srv"}));
    EXPECT_EQ(zpkg_test::read_file(sim().mounts_path()), "");

    // A detach that fails while the mount stays listed is still a failure.
    sim().set_mounts("/dev/nvme0n1p1 /srv ext4 rw 0 0\n");
    // EINVAL is also what the kernel answers for a path that is not mounted, so the error alone
    // cannot decide; here the mount is still in the table, and that makes it a failure.
    sim().add_unmount_fault({.target = "/srv", .error = EINVAL, .times = 1});
    EXPECT_EQ(do_umount("/dev/nvme0n1"), kUnmountFailed);
}

TEST_F(DriveState, ShutdownWithAPartitionMountedInsideAnotherFlushesAndPowersOff) {
    add_drive(1);
    sim().set_mounts("/dev/nvme0n1p1 /srv ext4 rw 0 0\n/dev/nvme0n1p2 /srv/data xfs rw 0 0\n");
    EXPECT_EQ(NVMEShutdownDrive(&kDrive, 0), 0u);
    // The Identify is there to learn whether the drive has a volatile cache, so it precedes the
    // flush.
    ASSERT_EQ(sim().commands().size(), 2u);  // identify, then the flush
    EXPECT_TRUE(sim().commands().back().io);
    EXPECT_EQ(power_file(), "0\n");
}

TEST_F(DriveState, UnmountTakesTheWholeTableBeforeTheFirstDetach) {
    // Each detach takes its line out of the live table at once. Read piece by piece meanwhile, the table shifts
    // under the reader and mounts further down are passed over: left mounted while the call reports success.
    add_drive();
    std::string table;
    std::vector<std::string> detached;
    for (int i = 1; i <= 60; ++i) {
        table += "tmpfs /run/user/" + std::to_string(1000 + i) + " tmpfs rw,nosuid,nodev 0 0\n";
        table += "/dev/nvme0n1p" + std::to_string(i) + " /srv/d" + std::to_string(i) + " xfs rw 0 0\n";
        // The paths are equally deep, so they are expected in table order, from d1 to d60. Sixty
        // drive lines mixed with sixty foreign ones make the table long enough for a piecewise
        // read to go wrong.
        detached.push_back("/srv/d" + std::to_string(i));
    }
    sim().set_mounts(table);
    EXPECT_EQ(do_umount("/dev/nvme0n1"), 0u);
    EXPECT_EQ(sim().unmounts(), detached);
    EXPECT_EQ(zpkg_test::read_file(sim().mounts_path()).find("/dev/nvme0n1"), std::string::npos);
}

struct ShutdownCase {
    const char* name;
    uint8_t vwc;
    int skip_flush;
    bool flushed;
};
void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class Shutdown : public DriveState, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(Shutdown, UnmountsFlushesAVolatileCacheAndCutsTheSlotPower) {
    const ShutdownCase& p = GetParam();
    add_drive(p.vwc);
    sim().set_mounts(kMountedTwice);
    EXPECT_EQ(NVMEShutdownDrive(&kDrive, p.skip_flush), 0u);
    EXPECT_EQ(sim().unmounts(), (std::vector<std::string>{"/a", "/c d"}));
    std::vector<nvme_sim::Command> flushes;
    for (const auto& c : sim().commands())
        if (c.io) flushes.push_back(c);
    // A flush needs both a volatile cache and a zero skip_flush; on the other two cases the list
    // must be empty, yet the power is cut all the same.
    ASSERT_EQ(flushes.size(), p.flushed ? 1u : 0u);
    if (p.flushed) {
        EXPECT_EQ(flushes[0].opcode, 0x00);
        EXPECT_EQ(flushes[0].nsid, 1u);
        EXPECT_EQ(flushes[0].node, "/dev/nvme0n1");
    }
    EXPECT_EQ(power_file(), "0\n");
    EXPECT_TRUE(sim().programs().empty());  // the power write is a file write, not a command
}

INSTANTIATE_TEST_SUITE_P(Erase, Shutdown,
                         ::testing::Values(ShutdownCase{"VolatileCacheIsFlushed", 1, 0, true},
                                           ShutdownCase{"SkipFlushNeverFlushes", 1, 1, false},
                                           ShutdownCase{"NoVolatileCacheNoFlush", 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveState, ShutdownStopsOnAFailedUnmountOrFlushBeforeThePowerWrite) {
    add_drive(1);
    sim().set_mounts(kMountedTwice);
    // Limited to one use, so the second shutdown gets past the unmount and reaches the scripted
    // flush failure.
    sim().add_unmount_fault({.target = "/c d", .error = EBUSY, .times = 1});
    EXPECT_EQ(NVMEShutdownDrive(&kDrive, 0), kUnmountFailed);
    EXPECT_EQ(power_file(), "1\n");
    // No command at all, so the unmount comes even before the Identify. The power file still holds
    // 1, its value before a shutdown.
    EXPECT_TRUE(sim().commands().empty());

    sim().add_fault({.node = "nvme0n1", .opcode = 0x00, .status = 0x0002});
    EXPECT_EQ(NVMEShutdownDrive(&kDrive, 0), kGeneralFailure);
    EXPECT_EQ(power_file(), "1\n");
}

TEST_F(DriveState, SlotWithoutAPowerFileFailsAfterUnmountAndFlush) {
    add_drive(1, false);
    sim().set_mounts(kMountedTwice);
    EXPECT_EQ(NVMEShutdownDrive(&kDrive, 0), kGeneralFailure);
    EXPECT_EQ(sim().unmounts().size(), 2u);
    // The last command is the flush, so the call got through the first two steps and failed at the
    // power write. Nothing is rolled back: the file systems stay detached.
    EXPECT_EQ(sim().commands().back().io, true);

    Controller other = drive(1);  // no physical slot at all
    sim().add_controller(other);
    NVME_ZORV_BDF second = bdf(0, 0x3c);
    EXPECT_EQ(turn_off_pci_power(&second), kGeneralFailure);
}

// ---- erase ------------------------------------------------------------------------------------------------------

TEST_F(DriveState, UnknownEraseModeTouchesNothing) {
    add_drive();
    for (int mode : {3, -1, 100}) EXPECT_EQ(NVMEEraseDrive(&kDrive, mode), 266u) << mode;
    // Zero accesses means that not even the device node was opened: the mode is checked before
    // anything else happens. Modes 0, 1 and 2 are the accepted ones, so 3 is the nearest value
    // above them.
    EXPECT_EQ(sim().node_accesses(), 0);
    EXPECT_TRUE(sim().commands().empty());
    EXPECT_TRUE(sim().programs().empty());
    EXPECT_TRUE(sim().unmounts().empty());
}

struct FormatCase {
    const char* name;
    int mode;
    uint8_t flbas;
    uint8_t dps;
    uint32_t cdw10;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Format : public DriveState, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Format, KeepsTheCurrentFormatAndSetsTheEraseKind) {
    const FormatCase& p = GetParam();
    Controller c = drive(0);
    // Three formats to choose from: index 0 has 512-byte blocks, index 1 adds 8 bytes of metadata,
    // index 2 has 4096-byte blocks. The lbads value is a power of two, so 9 means 512 and 12 means
    // 4096.
    c.namespaces[0].lba_formats = {{.ms = 0, .lbads = 9}, {.ms = 8, .lbads = 9}, {.ms = 0, .lbads = 12}};
    c.namespaces[0].flbas = p.flbas;
    c.namespaces[0].dps = p.dps;
    sim().add_controller(c);
    sim().set_mounts("/dev/nvme0n1p1 /data ext4 rw 0 0\n");

    EXPECT_EQ(NVMEEraseDrive(&kDrive, p.mode), 0u);
    EXPECT_EQ(sim().unmounts(), (std::vector<std::string>{"/data"}));
    auto formats = with_opcode(0x80);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].cdw10, p.cdw10);
    // The all-ones namespace id addresses the format to all namespaces, even though the command
    // goes through the node of the first one.
    EXPECT_EQ(formats[0].nsid, 0xFFFFFFFFu);
    EXPECT_EQ(formats[0].timeout_ms, 120000u);
    EXPECT_EQ(formats[0].node, "/dev/nvme0n1");
    EXPECT_EQ(formats[0].access, O_RDONLY);
    // The kernel re-reads the partition table afterwards; no tool is needed for it (today's sfdisk could not).
    EXPECT_EQ(sim().partition_rereads(), (std::vector<std::string>{"/dev/nvme0n1"}));
    EXPECT_TRUE(program_calls().empty());
}

// The expected cdw10 is put together from bit fields. For 0x561, the low four bits keep format 1,
// bits 5 to 7 hold protection type 3 and bit 8 its position, both taken from dps 0x0B, and bits 9
// to 11 hold 2, a cryptographic erase. Mode 1 puts 1 there instead, a user data erase, which gives
// the 0x200 in 0x212.
INSTANTIATE_TEST_SUITE_P(Erase, Format,
                         ::testing::Values(FormatCase{"CryptoEraseWithMetadataAndProtection", 0, 1, 0x0B, 0x561},
                                           FormatCase{"UserDataEraseWithoutMetadata", 1, 2, 0x00, 0x212},
                                           FormatCase{"CryptoEraseFormatZero", 0, 0, 0x01, 0x430}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefreshCase {
    const char* name;
    const char* os_release;  // "": no file
    Argv argv;
    uint32_t result;
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class Refresh : public DriveState, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(Refresh, KernelRefusesTheReReadAndTheDistributionsToolIsTried) {
    add_drive();
    // The refusal has no use limit, and it is what forces the fallback: while the kernel re-reads
    // the table itself, no tool is run.
    sim().add_node_fault({.node = "nvme0n1", .reread_error = EINVAL});
    sim().set_os_release(GetParam().os_release);
    EXPECT_EQ(do_refresh_drive("/dev/nvme0n1"), GetParam().result);
    EXPECT_EQ(program_calls(), (std::vector<Argv>{GetParam().argv}));
    EXPECT_TRUE(sim().partition_rereads().empty());
}

const Argv kBlockdev = {"blockdev", "--rereadpt", "/dev/nvme0n1"};
const Argv kSfdisk = {"sfdisk", "-R", "/dev/nvme0n1"};

// The name is matched without regard to case and also inside PRETTY_NAME, and it selects blockdev
// for SLES and Ubuntu. Other names, or no file at all, lead to sfdisk, whose failure has to reach
// the caller.
INSTANTIATE_TEST_SUITE_P(
    Erase, Refresh,
    ::testing::Values(RefreshCase{"Sles", "NAME=\"SLES\"\nVERSION=\"15-SP5\"\n", kBlockdev, 0},
                      RefreshCase{"UpperCaseUbuntu", "NAME=\"UBUNTU\"\n", kBlockdev, 0},
                      RefreshCase{"UbuntuAsOsReleaseWritesIt", "NAME=\"Ubuntu\"\nID=ubuntu\n", kBlockdev, 0},
                      RefreshCase{"PrettyNameCountsToo", "NAME=\"Other\"\nPRETTY_NAME=\"SLES 15\"\n", kBlockdev, 0},
                      // Today's sfdisk no longer knows -R: the table was not re-read, and the caller hears so.
                      RefreshCase{"OtherDistribution", "NAME=\"Red Hat Enterprise Linux\"\n", kSfdisk,
                                  kGeneralFailure},
                      RefreshCase{"NoFile", "", kSfdisk, kGeneralFailure}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveState, FailedRefreshOrFormatIsReported) {
    add_drive();
    sim().set_os_release("NAME=\"Debian GNU/Linux\"\n");
    // The kernel refuses to re-read the table, and the tool fares no better.
    sim().add_node_fault({.node = "nvme0n1", .reread_error = EBUSY, .times = 1});
    // No script is set for sfdisk here, and the simulated tool then fails, so both ways of
    // re-reading the table are exhausted.
    EXPECT_EQ(NVMEEraseDrive(&kDrive, 1), kGeneralFailure);
    EXPECT_EQ(program_calls(), (std::vector<Argv>{kSfdisk}));
    EXPECT_TRUE(sim().partition_rereads().empty());

    // The kernel refuses and the fallback tool cannot be started.
    sim().add_node_fault({.node = "nvme0n1", .reread_error = EACCES, .times = 1});
    sim().add_program({.program = "sfdisk", .missing = true, .times = 1});
    EXPECT_EQ(NVMEEraseDrive(&kDrive, 1), kGeneralFailure);
    // A tool that did re-read the table counts.
    sim().add_node_fault({.node = "nvme0n1", .reread_error = EACCES, .times = 1});
    sim().add_program({.program = "sfdisk", .exit_status = 0, .times = 1});
    EXPECT_EQ(NVMEEraseDrive(&kDrive, 1), 0u);
    // The scripted refusals are used up, so this time the kernel re-reads the table. That accounts
    // for the counts below: three tool runs from the first three erases and one re-read from the
    // fourth.
    EXPECT_EQ(NVMEEraseDrive(&kDrive, 1), 0u);
    EXPECT_EQ(sim().programs().size(), 3u);
    EXPECT_EQ(sim().partition_rereads().size(), 1u);

    sim().add_fault({.opcode = 0x80, .status = 0x000A});
    EXPECT_EQ(NVMEEraseDrive(&kDrive, 0), kGeneralFailure);
    EXPECT_EQ(sim().programs().size(), 3u);  // no re-read after a failed format
    EXPECT_EQ(sim().partition_rereads().size(), 1u);

    sim().add_fault({.opcode = 0x06, .cdw10_low = 0, .status = 0x000B});
    EXPECT_EQ(NVMEEraseDrive(&kDrive, 0), kGeneralFailure);
}

struct MountedEraseCase {
    const char* name;
    // A common signature lets the mode-taking erase and the direct sanitize call run through the
    // same test; the lambdas in the case list fix the mode.
    std::function<uint32_t(const NVME_ZORV_BDF*)> erase;
};
void PrintTo(const MountedEraseCase& c, std::ostream* os) { *os << c.name; }

class MountedErase : public DriveState, public ::testing::WithParamInterface<MountedEraseCase> {};

// As the shutdown does, the erase stops where a file system of the drive stays mounted (or the mount table cannot
// be read): the drive receives no command at all, not even the Identify that the format starts with.
TEST_P(MountedErase, StopsBeforeAnyCommandReachesTheDrive) {
    add_drive();
    sim().set_mounts("/dev/nvme0n1p1 /data ext4 rw 0 0\n/dev/nvme0n1p2 /srv xfs rw 0 0\n");
    sim().add_unmount_fault({.target = "/srv", .error = EBUSY, .times = 1});
    EXPECT_EQ(GetParam().erase(&kDrive), kUnmountFailed);
    // /data is already detached when /srv fails and is not mounted again, so a caller that gets
    // this error may find some of the drive's file systems gone.
    EXPECT_EQ(sim().unmounts(), (std::vector<std::string>{"/data", "/srv"}));
    EXPECT_TRUE(sim().commands().empty());
    EXPECT_TRUE(sim().partition_rereads().empty());
    EXPECT_TRUE(sim().programs().empty());

    // An unreadable table gives a different code from a failed detach, but the erase is held back
    // in the same way.
    std::remove(sim().mounts_path().c_str());
    EXPECT_EQ(GetParam().erase(&kDrive), kGeneralFailure);
    EXPECT_TRUE(sim().commands().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Erase, MountedErase,
    ::testing::Values(
        MountedEraseCase{"CryptoFormat", [](const NVME_ZORV_BDF* d) { return NVMEEraseDrive(d, 0); }},
        MountedEraseCase{"UserDataFormat", [](const NVME_ZORV_BDF* d) { return NVMEEraseDrive(d, 1); }},
        MountedEraseCase{"SanitizeMode", [](const NVME_ZORV_BDF* d) { return NVMEEraseDrive(d, 2); }},
        MountedEraseCase{"Sanitize", [](const NVME_ZORV_BDF* d) { return NVMESanitizeErase(d); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveState, SanitizeStartsACryptoEraseAndReturnsTheRequestResult) {
    add_drive();
    sim().set_mounts("/dev/nvme0n1 /data ext4 rw 0 0\n");
    EXPECT_EQ(NVMEEraseDrive(&kDrive, 2), 0u);
    auto sanitizes = with_opcode(0x84);
    ASSERT_EQ(sanitizes.size(), 1u);
    // The low three bits hold 4, the cryptographic erase action, and bit 3 allows the drive to
    // leave a failed sanitize without restriction: 4 + 8 = 0x0C.
    EXPECT_EQ(sanitizes[0].cdw10, 0x0Cu);
    EXPECT_EQ(sanitizes[0].nsid, 0u);
    EXPECT_EQ(sanitizes[0].node, "/dev/nvme0n1");
    EXPECT_EQ(sanitizes[0].data_len, 0u);
    EXPECT_EQ(sim().unmounts(), (std::vector<std::string>{"/data"}));

    // Three kinds of failure stay distinguishable: a status from the drive is returned unchanged,
    // a request the system rejects gives all ones, and a node that cannot be opened gives a
    // library code of its own.
    sim().add_fault({.opcode = 0x84, .status = 0x401D, .times = 1});
    EXPECT_EQ(NVMESanitizeErase(&kDrive), 0x401Du);
    sim().add_fault({.opcode = 0x84, .os_error = EINVAL, .times = 1});
    EXPECT_EQ(NVMESanitizeErase(&kDrive), 0xFFFFFFFFu);
    sim().add_node_fault({.node = "nvme0n1", .open_error = EACCES});
    EXPECT_EQ(NVMESanitizeErase(&kDrive), 0x200000F4u);
}

}  // namespace
