/*
 * Exercises the firmware update path against a simulated controller: choosing a slot, sending the
 * image down in pieces and committing it. A test sets up a controller and its faults, writes an
 * image file, makes the library call, then compares the return code and the admin commands the
 * simulator recorded. The simulator holds the shared state, so controllers and faults have to be
 * in place before the call they are meant for. Case tables drive the chunk, slot, commit, download
 * failure and queue limit tests, while plain tests cover single errors and the sysfs search.
 */
#include "libhollin/nvmeapi.h"

#include "libhollin/tests/sim_fixture.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

using hollin_test::SimTest;
using nvme_sim::Bytes;
using nvme_sim::Controller;

namespace {

using hollin_test::kGeneralFailure;

// Multiplying by 131 alone repeats after 256 bytes, which would make each 4096-byte chunk the same
// and hide a swapped or repeated one. The i / 251 term breaks that: byte 0 is 1, byte 4096 is 17
// and byte 8192 is 33.
Bytes pattern(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 131 + i / 251 + 1);
    return image;
}

class Firmware : public SimTest {
protected:
    std::string write_image(const Bytes& image, const std::string& name = "image.bin") {
        zpkg_test::write_file(dir_ / name, std::string(image.begin(), image.end()));
        return dir_ / name;
    }
    const NVME_ZORV_BDF kDrive = bdf(0, 0x3b);
};

// ---- chunk size and padding -------------------------------------------------------------------------------------

struct ChunkCase {
    const char* name;
    size_t image_size;
    // Exponent of the drive's own limit, in units of its minimum page: 5 with a 4096-byte page
    // allows 4096 << 5 = 131072 bytes. The cases with 0 expect 4096-byte chunks.
    uint8_t mdts;
    // Exponent of the minimum page size, 4096 << mpsmin, so 1 means 8192 bytes and an mdts of 1
    // then allows 16384.
    uint64_t mpsmin;
    // Queue limits. One segment is held back, so 33 segments carry 32 * 4096 = 131072 bytes, the
    // same as 128 KiB of sectors.
    uint32_t max_segments, max_sectors_kb;
    std::vector<uint32_t> lengths;  // data length of each Firmware Image Download
};
// GoogleTest finds this overload through the parameter's namespace; without it a failing case
// would show the struct as raw bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class Chunks : public Firmware, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(Chunks, ImageGoesDownInChunksAtDwordOffsetsAndArrivesWhole) {
    const ChunkCase& p = GetParam();
    Controller c = drive(0);
    c.mdts = p.mdts;
    c.cap = p.mpsmin << 48;
    c.max_segments = p.max_segments;
    c.max_sectors_kb = p.max_sectors_kb;
    sim().add_controller(c);
    const Bytes image = pattern(p.image_size);

    ASSERT_EQ(NVMEUpdateFirmware(&kDrive, write_image(image).c_str()), 0u);

    auto downloads = with_opcode(0x11);
    ASSERT_EQ(downloads.size(), p.lengths.size());
    uint32_t offset = 0;
    for (size_t i = 0; i < downloads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(downloads[i].data_len, p.lengths[i]);
        EXPECT_EQ(downloads[i].cdw10, p.lengths[i] / 4 - 1);  // NUMD covers every byte sent
        // Both dword fields are derived from bytes: a 4096-byte chunk has a zero-based count of
        // 1023, and the chunk after it starts at dword 1024.
        EXPECT_EQ(downloads[i].cdw11, offset / 4);
        EXPECT_EQ(downloads[i].timeout_ms, 30000u);
        EXPECT_EQ(downloads[i].access, O_RDWR);
        EXPECT_EQ(downloads[i].node, "/dev/nvme0");
        offset += p.lengths[i];
    }
    // Every byte of the file reached the drive; the tail of an image that is not whole dwords is zero-padded.
    Bytes expected = image;
    // Rounds up to a multiple of four: 10001 + 3 = 10004 stays 10004, while 10000 + 3 = 10003
    // drops back to 10000.
    expected.resize((image.size() + 3) & ~size_t{3}, 0);
    EXPECT_EQ(sim().slot_image("nvme0", 2), expected);
}

// The chunk is the smaller of the drive's and the queue's limit, with 4096 as the floor. An
// exponent of 200 is no usable limit, so the queue's 131072 applies and 300000 - 262144 = 37856
// bytes remain for the last chunk. The 40000-byte image is cut at 8192 << 1 = 16384, leaving 7232.
INSTANTIATE_TEST_SUITE_P(
    Firmware, Chunks,
    ::testing::Values(
        ChunkCase{"TenThousandBytesIn4096ByteChunks", 10000, 0, 0, 33, 128, {4096, 4096, 1808}},
        ChunkCase{"OddSizedImagePadsItsLastChunk", 10001, 0, 0, 33, 128, {4096, 4096, 1812}},
        ChunkCase{"DriveAndQueueBothAllow128KiB", 65536, 5, 0, 33, 128, {65536}},
        ChunkCase{"MdtsZeroKeeps4096EvenWithABigQueue", 10000, 0, 0, 257, 1024, {4096, 4096, 1808}},
        ChunkCase{"SingleSegmentQueueStillSends4096", 10000, 5, 0, 1, 128, {4096, 4096, 1808}},
        ChunkCase{"ZeroSectorLimitStillSends4096", 10000, 5, 0, 33, 0, {4096, 4096, 1808}},
        ChunkCase{"HugeMdtsIsBoundedByTheQueue", 300000, 200, 0, 33, 128, {131072, 131072, 37856}},
        ChunkCase{"MinimumPageSizeScalesTheDriveLimit", 40000, 1, 1, 257, 1024, {16384, 16384, 7232}},
        ChunkCase{"ImageSmallerThanTheLimitsGoesInOnce", 4098, 5, 0, 33, 128, {4100}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- slot choice ------------------------------------------------------------------------------------------------

struct SlotCase {
    const char* name;
    uint8_t count;
    uint8_t read_only;
    uint8_t active;
    uint32_t rc;
    uint8_t slot;
    bool reads_log;
};
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class SlotChoice : public Firmware, public ::testing::WithParamInterface<SlotCase> {};

// The choice is the active slot plus one, going back to the first writable slot once the count is
// passed: active 3 of 3 gives 1, or 2 when slot 1 is read-only. With a single writable slot the
// running one is chosen again.
TEST_P(SlotChoice, NextSlotAfterTheRunningOne) {
    const SlotCase& p = GetParam();
    Controller c = drive(0);
    // The drive has seven slots in each case, so a wrap at 3 has to come from the count passed in,
    // not from what the log shows.
    c.slots.assign(7, "");
    c.active_slot = p.active;
    sim().add_controller(c);
    uint8_t slot = 0;
    EXPECT_EQ(get_inactive_slot(&kDrive, &slot, p.count, p.read_only), p.rc);
    EXPECT_EQ(slot, p.slot);
    EXPECT_EQ(with_opcode(0x02).size(), p.reads_log ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, SlotChoice,
    ::testing::Values(SlotCase{"ThreeSlotsReadOnlyActive1", 3, 1, 1, 0, 2, true},
                      SlotCase{"ThreeSlotsReadOnlyActive3WrapsPastSlot1", 3, 1, 3, 0, 2, true},
                      SlotCase{"ThreeSlotsReadOnlyActive2", 3, 1, 2, 0, 3, true},
                      SlotCase{"ThreeWritableSlotsActive3WrapsToSlot1", 3, 0, 3, 0, 1, true},
                      SlotCase{"SevenSlotsActive4", 7, 0, 4, 0, 5, true},
                      SlotCase{"OneWritableSlot", 1, 0, 1, 0, 1, true},
                      SlotCase{"OneReadOnlySlotFailsBeforeTheLog", 1, 1, 1, kGeneralFailure, 0, false},
                      SlotCase{"NoSlotsFailsBeforeTheLog", 0, 0, 1, kGeneralFailure, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- commit -----------------------------------------------------------------------------------------------------

struct CommitCase {
    const char* name;
    // 0x16 and 0x06 both report three slots in bits 3:1 with slot 1 writable; bit 4, set in 0x16,
    // says the drive can activate firmware without a reset.
    uint8_t frmw;
    std::vector<uint16_t> statuses;
    uint32_t rc;
    // 0x1A is slot 2 with action 3 (activate now) and 0x0A is slot 2 with action 1 (activate at
    // the next reset).
    std::vector<uint32_t> commits;  // CDW10 of each Firmware Commit: slot | action << 3
};
void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class Commit : public Firmware, public ::testing::WithParamInterface<CommitCase> {};

// The return code tells the caller what is left to do: 1 means the new firmware runs already, 0
// that a reset is needed and 2 that a power cycle is. Codes 3 to 7 name particular refusals.
TEST_P(Commit, StatusMapsToTheUpdateCode) {
    const CommitCase& p = GetParam();
    Controller c = drive(0);
    c.frmw = p.frmw;
    c.commit_statuses = p.statuses;
    sim().add_controller(c);
    EXPECT_EQ(NVMEUpdateFirmware(&kDrive, write_image(pattern(8192)).c_str()), p.rc);
    std::vector<uint32_t> commits;
    for (const auto& cmd : with_opcode(0x10)) {
        EXPECT_EQ(cmd.nsid, 0u);
        EXPECT_EQ(cmd.timeout_ms, 0u);
        commits.push_back(cmd.cdw10);
    }
    EXPECT_EQ(commits, p.commits);
}

// Status 0x112 on an immediate activation (0x1A) is retried once with activation at the next reset
// (0x0A); a second 0x112 ends in code 3. Status 0x200 has a zero code but type 2, so testing the
// low byte alone would count it as success.
INSTANTIATE_TEST_SUITE_P(
    Firmware, Commit,
    ::testing::Values(
        CommitCase{"ActivatedWithoutReset", 0x16, {}, 1, {0x1A}},
        CommitCase{"ActiveAtNextReset", 0x06, {}, 0, {0x0A}},
        CommitCase{"NeedsSubsystemResetIsThePowerCycleResult", 0x16, {0x110}, 2, {0x1A}},
        CommitCase{"NeedsConventionalResetIsTheResetResult", 0x16, {0x10B}, 0, {0x1A}},
        CommitCase{"NeedsControllerResetIsTheResetResult", 0x06, {0x111}, 0, {0x0A}},
        CommitCase{"MaxTimeViolationRetriedAtNextReset", 0x16, {0x112, 0}, 0, {0x1A, 0x0A}},
        CommitCase{"MaxTimeViolationTwice", 0x16, {0x112, 0x112}, 3, {0x1A, 0x0A}},
        CommitCase{"InvalidSlot", 0x06, {0x106}, 6, {0x0A}},
        CommitCase{"InvalidImage", 0x06, {0x107}, 7, {0x0A}},
        CommitCase{"SanitizeInProgress", 0x06, {0x01D}, 4, {0x0A}},
        CommitCase{"Lockdown", 0x06, {0x023}, 5, {0x0A}},
        CommitCase{"OtherCommandSpecificStatus", 0x06, {0x10C}, 0xFFFFFFFF, {0x0A}},
        CommitCase{"OtherGenericStatus", 0x06, {0x002}, 0xFFFFFFFF, {0x0A}},
        CommitCase{"StatusCodeZeroWithAnotherTypeIsAFailure", 0x16, {0x200}, 0xFFFFFFFF, {0x1A}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Firmware, RequestRejectedByTheDriverAndNoDevice) {
    sim().add_controller(drive(0));
    sim().add_fault({.opcode = 0x10, .os_error = EIO});
    EXPECT_EQ(NVMEUpdateFirmware(&kDrive, write_image(pattern(100)).c_str()), 0xEEEEEEEEu);
    EXPECT_EQ(activate_firmware("/dev/nvme7", 2, 0), 244u);
    EXPECT_EQ(activate_firmware(nullptr, 2, 0), 244u);
}

// ---- download failures ------------------------------------------------------------------------------------------

struct DownloadFailureCase {
    const char* name;
    uint16_t status;
    int os_error;
    uint32_t rc;
};
void PrintTo(const DownloadFailureCase& c, std::ostream* os) { *os << c.name; }

class DownloadFailure : public Firmware, public ::testing::WithParamInterface<DownloadFailureCase> {};

TEST_P(DownloadFailure, StopsAtTheFailingChunkWithoutACommit) {
    const DownloadFailureCase& p = GetParam();
    Controller c = drive(0);
    c.mdts = 0;
    sim().add_controller(c);
    // With chunks of 4096 bytes the 12288-byte image needs three downloads. The first passes, the
    // second fails, and a third would succeed, so going on after the error would show up as a
    // count of 3.
    sim().add_fault({.opcode = 0x11, .status = p.status, .os_error = p.os_error, .after = 1, .times = 1});
    EXPECT_EQ(NVMEUpdateFirmware(&kDrive, write_image(pattern(12288)).c_str()), p.rc);
    EXPECT_EQ(with_opcode(0x11).size(), 2u);
    EXPECT_TRUE(with_opcode(0x10).empty());
}

// Download and commit translate statuses separately: 0x107 is code 7 from a commit but the
// catch-all 0xFFFFFFFF here, while 0x114 has its own code 8.
INSTANTIATE_TEST_SUITE_P(
    Firmware, DownloadFailure,
    ::testing::Values(DownloadFailureCase{"OverlappingRange", 0x114, 0, 8},
                      DownloadFailureCase{"SanitizeInProgress", 0x01D, 0, 4},
                      DownloadFailureCase{"Lockdown", 0x023, 0, 5},
                      DownloadFailureCase{"OtherCommandSpecificStatus", 0x107, 0, 0xFFFFFFFF},
                      DownloadFailureCase{"StatusCodeZeroWithAnotherTypeIsAFailure", 0x300, 0, 0xFFFFFFFF},
                      DownloadFailureCase{"RejectedByTheDriver", 0, EINVAL, 0xEEEEEEEE}),
    [](const auto& info) { return std::string(info.param.name); });

// Each problem has its own code: 242 for no path, 248 for a missing file, 244 for an address
// without a drive and 246 for an empty image.
TEST_F(Firmware, ImageAndAddressProblemsStopBeforeAnyDownload) {
    sim().add_controller(drive(0));
    EXPECT_EQ(NVMEUpdateFirmware(&kDrive, nullptr), 242u);
    EXPECT_EQ(NVMEUpdateFirmware(&kDrive, (dir_ / "missing.bin").c_str()), 248u);
    NVME_ZORV_BDF unknown = bdf(0, 0x99);
    EXPECT_EQ(NVMEUpdateFirmware(&unknown, write_image(pattern(64)).c_str()), 244u);
    // An empty file has nothing to commit: the drive would otherwise activate whatever its slot held.
    EXPECT_EQ(NVMEUpdateFirmware(&kDrive, write_image({}, "empty.bin").c_str()), 246u);
    EXPECT_TRUE(with_opcode(0x11).empty());
    EXPECT_TRUE(with_opcode(0x10).empty());

    sim().add_fault({.opcode = 0x06, .cdw10_low = 1, .status = 0x0002});
    EXPECT_EQ(NVMEUpdateFirmware(&kDrive, write_image(pattern(64)).c_str()), kGeneralFailure);
}

TEST_F(Firmware, DeviceThatCannotBeOpenedForTheDownload) {
    sim().add_controller(drive(0));
    EXPECT_EQ(download_firmware_chunkwise("/dev/nvme5", write_image(pattern(64)).c_str(), &kDrive, 0), 244u);
    EXPECT_EQ(download_firmware_chunkwise("/dev/nvme0", (dir_ / "missing.bin").c_str(), &kDrive, 0), 248u);
}

// This path sends the whole image in one command: 10001 bytes are padded to 10004, giving a
// zero-based count of 10004 / 4 - 1 = 2500.
TEST_F(Firmware, SingleRequestDownloadPadsTheImage) {
    sim().add_controller(drive(0));
    const Bytes image = pattern(10001);
    EXPECT_EQ(download_firmware("/dev/nvme0", write_image(image).c_str()), 0u);
    auto downloads = with_opcode(0x11);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].data_len, 10004u);
    EXPECT_EQ(downloads[0].cdw10, 2500u);
    EXPECT_EQ(downloads[0].cdw11, 0u);
    EXPECT_EQ(downloads[0].access, O_RDONLY);
    Bytes expected = image;
    expected.resize(10004, 0);
    EXPECT_EQ(sim().downloaded_image("nvme0"), expected);

    EXPECT_EQ(download_firmware("/dev/nvme0", (dir_ / "missing.bin").c_str()), 263u);
    // This function has its own error codes: the low byte 0xF4 is 244, the plain code for a
    // missing device in the chunked path, and status 0x114 becomes a general failure instead of 8.
    EXPECT_EQ(download_firmware("/dev/nvme4", write_image(image).c_str()), 0x200000F4u);
    sim().add_fault({.opcode = 0x11, .status = 0x114});
    EXPECT_EQ(download_firmware("/dev/nvme0", write_image(image).c_str()), kGeneralFailure);
}

// ---- transfer limits from sysfs ---------------------------------------------------------------------------------

struct QueueCase {
    const char* name;
    const char* max_segments;  // null: no file
    const char* max_sectors_kb;
    uint32_t limit;
};
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class QueueLimit : public Firmware, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueueLimit, SmallerOfSectorsAndSegmentsNeverBelowAPage) {
    const QueueCase& p = GetParam();
    const std::string queue = dir_.mkdir("queue");
    if (p.max_segments != nullptr) zpkg_test::write_file(queue + "/max_segments", p.max_segments);
    if (p.max_sectors_kb != nullptr) zpkg_test::write_file(queue + "/max_sectors_kb", p.max_sectors_kb);
    EXPECT_EQ(get_os_mdts(queue.c_str()), p.limit);
}

// The limit is the smaller of (max_segments - 1) * 4096 and max_sectors_kb * 1024, so 257 segments
// and 64 KiB give 65536. Zero, negative, unreadable or absent values fall back to one page. The
// huge row would overflow if multiplied out and has to come back as the cap.
INSTANTIATE_TEST_SUITE_P(
    Firmware, QueueLimit,
    ::testing::Values(QueueCase{"SegmentsAndSectorsAgree", "33\n", "128\n", 131072},
                      QueueCase{"SectorsAreSmaller", "257\n", "64\n", 65536},
                      QueueCase{"SingleSegment", "1\n", "128\n", 4096},
                      QueueCase{"ZeroSectors", "33\n", "0\n", 4096},
                      QueueCase{"NegativeSegments", "-7\n", "128\n", 4096},
                      QueueCase{"NotANumber", "many\n", "128\n", 4096},
                      QueueCase{"MissingFile", "33\n", nullptr, 4096},
                      QueueCase{"HugeValuesAreCapped", "9223372036854775807\n", "99999999999999\n", 1u << 30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Firmware, NoQueueFolderGivesAPage) { EXPECT_EQ(get_os_mdts(nullptr), 4096u); }

TEST_F(Firmware, SysfsSearchFindsTheDeviceAndItsNamespaceQueue) {
    Controller c = drive(0);
    c.cap = 3ull << 48;
    sim().add_controller(c);
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);

    char device[256] = {};
    set_device_path_A(device, &kDrive);
    EXPECT_EQ(std::string(device), sim().sysfs_root() + "/devices/pci0000:00/0000:00:01.0/0000:3b:00.0");
    char queue[256] = {};
    set_device_path_B(queue, &kDrive);
    EXPECT_EQ(std::string(queue), std::string(device) + "/nvme/nvme0/nvme0n1/queue");
    EXPECT_EQ(get_mpsmin_val(&kDrive), 3u);

    // The walk leaves the host's working directory alone.
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
}

TEST_F(Firmware, SysfsSearchMatchesWholeAddressesOnly) {
    // A five-digit domain contains the text of domain 0's address: it must not answer for it.
    Controller c = drive(0);
    c.address = "10000:3b:00.0";
    sim().add_controller(c);
    // A search without a match leaves the buffer as it was, so callers have to initialise it; the
    // minimum page exponent then reads as 0.
    char device[256] = "untouched";
    set_device_path_A(device, &kDrive);
    EXPECT_STREQ(device, "untouched");
    char queue[256] = "untouched";
    set_device_path_B(queue, &kDrive);
    EXPECT_STREQ(queue, "untouched");
    EXPECT_EQ(get_mpsmin_val(&kDrive), 0u);
}

}  // namespace
