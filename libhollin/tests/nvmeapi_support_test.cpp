/*
 * Checks the library's building blocks against a simulated drive: decoding status words and
 * version numbers, Identify and Flush commands, PCI configuration reads, slot names and the
 * address check. Tests add controllers or faults to the simulator, call a function, then look at
 * its result, in places together with the recorded commands and sleeps. Time is simulated too, so
 * the waits between open attempts are read back as a list instead of being lived through. A fault
 * limited by its times value is used up by the calls that follow it, which makes the order of
 * calls matter.
 */
#include "libhollin/nvmeapi.h"

#include "libhollin/tests/sim_fixture.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using hollin_test::SimTest;
using nvme_sim::Controller;

namespace {

using hollin_test::kGeneralFailure;
using hollin_test::kOpenFailed;
using hollin_test::kBadAddress;

// ---- completion status ------------------------------------------------------------------------------------------

TEST(CompletionStatus, SplitsCodeTypeRetryDelayMoreAndDoNotRetry) {
    struct {
        // The low byte is the status code. Of the upper byte, bits 2:0 are the code type, 4:3 the
        // retry delay, 5 More and 6 Do Not Retry; bit 7 is not part of the result.
        uint16_t word;
        // Earlier content of the second output byte, whose top bit has to survive: 0x1823 gives
        // 0x18, and with 0x80 set before, 0x98.
        uint8_t before1;
        uint8_t sc, byte1;
    } table[] = {
        {0x0000, 0x00, 0x00, 0x00},
        {0x0106, 0x00, 0x06, 0x01},  // SCT 1, SC 06: invalid firmware slot
        {0x0114, 0x00, 0x14, 0x01},
        {0x401D, 0x00, 0x1D, 0x40},  // DNR with sanitize in progress
        {0x7FFF, 0x00, 0xFF, 0x7F},
        {0x1823, 0x80, 0x23, 0x98},  // CRD 3; bit 7 of the second byte stays as it was
        {0xFFFF, 0x00, 0xFF, 0x7F},
    };
    for (const auto& row : table) {
        uint8_t fields[2] = {0xAA, row.before1};
        parse_completion_status_field(row.word, fields);
        EXPECT_EQ(fields[0], row.sc) << std::hex << row.word;
        EXPECT_EQ(fields[1], row.byte1) << std::hex << row.word;
    }
    parse_completion_status_field(0x0106, nullptr);
    print_last_command(nullptr);
}

// ---- NVMe version of the drive -------------------------------------------------------------------------------------

class SpecVersion : public SimTest {};

TEST_F(SpecVersion, DecodedFromVer) {
    struct {
        // Major in the upper half, minor in bits 15:8, a third digit in bits 7:0. A non-zero third
        // digit is appended to the minor one: 0x00010201 gives 2 * 10 + 1 = 21, whereas 0x00010400
        // stays 4.
        uint32_t ver;
        uint16_t major, minor;
    } table[] = {
        {0x00010201, 1, 21}, {0x00010400, 1, 4}, {0x00020000, 2, 0}, {0x00010300, 1, 3},
        {0x00010000, 1, 0},  {0x00020100, 2, 1}, {0x00010209, 1, 29},
    };
    for (const auto& row : table) {
        uint16_t version[2] = {0xEEEE, 0xEEEE};
        EXPECT_EQ(get_nvme_drive_spec_version("/dev/nvme0", row.ver, version), 0u);
        // The result is stored minor first: index 1 holds the major number.
        EXPECT_EQ(version[1], row.major) << std::hex << row.ver;
        EXPECT_EQ(version[0], row.minor) << std::hex << row.ver;
    }
    EXPECT_TRUE(sim().commands().empty());  // VER given: no drive access
}

TEST_F(SpecVersion, ZeroVerFallsBackOnTheNamespaceEui64) {
    Controller with_eui = drive(0);
    // The EUI64 field came with NVMe 1.1, so a non-zero value is taken as 1.1 when VER reads zero.
    // A drive without one counts as 1.0.
    with_eui.namespaces[0].eui64 = 0x0025380000000001ull;
    sim().add_controller(with_eui);
    sim().add_controller(drive(1));

    uint16_t version[2] = {};
    EXPECT_EQ(get_nvme_drive_spec_version("/dev/nvme0", 0, version), 0u);
    EXPECT_EQ(version[1], 1);
    EXPECT_EQ(version[0], 1);
    EXPECT_EQ(get_nvme_drive_spec_version("/dev/nvme1", 0, version), 0u);
    EXPECT_EQ(version[1], 1);
    EXPECT_EQ(version[0], 0);
    // A drive that cannot answer is taken for 1.0 as well.
    EXPECT_EQ(get_nvme_drive_spec_version("/dev/nvme7", 0, version), 0u);
    EXPECT_EQ(version[1], 1);
    EXPECT_EQ(version[0], 0);

    auto commands = sim().commands();
    // Three calls but two commands: the missing nvme7 cannot be asked, yet its call still returns
    // success with version 1.0.
    ASSERT_EQ(commands.size(), 2u);
    for (const auto& c : commands) {
        EXPECT_EQ(c.opcode, 0x06);
        EXPECT_EQ(c.nsid, 1u);
        EXPECT_EQ(c.cdw10, 0u);
        EXPECT_EQ(c.data_len, 4096u);
    }
}

// ---- identify -----------------------------------------------------------------------------------------------------

class Identify : public SimTest {};

TEST_F(Identify, ReturnsTheControllerData) {
    Controller c = drive(0);
    c.model = std::string(40, 'M');  // fills the field: no terminator inside it
    sim().add_controller(c);
    uint8_t data[4096];
    ASSERT_EQ(get_identify_data("/dev/nvme0", data), 0u);
    EXPECT_EQ(nvme_sim::Bytes(data, data + 4096), nvme_sim::Simulator::identify_controller(c));
    EXPECT_TRUE(sim().sleeps().empty());
}

// Opens at simulated seconds 0 and 5 fail, and the one at 10 finds the node that appears after 7,
// hence two sleeps and a single command.
TEST_F(Identify, NodeThatAppearsLateIsWaitedFor) {
    Controller late = drive(0);
    late.appears_after = 7;
    sim().add_controller(late);
    uint8_t data[4096];
    EXPECT_EQ(get_identify_data("/dev/nvme0", data), 0u);
    EXPECT_EQ(sim().sleeps(), (std::vector<unsigned>{5, 5}));
    EXPECT_EQ(with_opcode(0x06).size(), 1u);
}

// Four attempts with three waits of 5 seconds between them; there is no sleep after the last
// failure.
TEST_F(Identify, NodeThatNeverAppearsFailsAfterThreeRetries) {
    uint8_t data[4096];
    EXPECT_EQ(get_identify_data("/dev/nvme0", data), kOpenFailed);
    EXPECT_EQ(sim().sleeps(), (std::vector<unsigned>{5, 5, 5}));
    EXPECT_EQ(sim().now(), 15);
}

TEST_F(Identify, OtherOpenErrorsAreNotRetried) {
    sim().add_controller(drive(0));
    sim().add_node_fault({.node = "nvme0", .open_error = EACCES});
    uint8_t data[4096];
    EXPECT_EQ(get_identify_data("/dev/nvme0", data), kOpenFailed);
    EXPECT_TRUE(sim().sleeps().empty());

    // EAGAIN is waited out like a missing node, while EACCES above fails at once, since waiting
    // would not change permissions. Two failures mean the third attempt succeeds.
    sim().add_node_fault({.node = "nvme9", .open_error = EAGAIN, .times = 2});
    Controller busy = drive(9);
    sim().add_controller(busy);
    EXPECT_EQ(get_identify_data("/dev/nvme9", data), 0u);
    EXPECT_EQ(sim().sleeps(), (std::vector<unsigned>{5, 5}));
}

// Drive status and driver error look the same to the caller here, whereas an open failure keeps
// its own code. Each fault is used once, so it cannot carry over into the next check.
TEST_F(Identify, CommandErrorsCollapseToGeneralFailure) {
    sim().add_controller(drive(0));
    uint8_t data[4096];
    sim().add_fault({.opcode = 0x06, .status = 0x4002, .times = 1});
    EXPECT_EQ(get_identify_data("/dev/nvme0", data), kGeneralFailure);
    sim().add_fault({.opcode = 0x06, .os_error = EINVAL, .times = 1});
    EXPECT_EQ(get_identify_data("/dev/nvme0", data), kGeneralFailure);
    EXPECT_EQ(get_namespace_data("/dev/nvme0", data, 2, 0), kGeneralFailure);  // no namespace 2
    EXPECT_EQ(get_namespace_data("/dev/nvme5", data, 1, 0), kOpenFailed);
}

// The data has arrived by the time close fails, so the result stands and the errno just goes to
// stderr. EINTR is 4.
TEST_F(Identify, FailedCloseIsReportedButDoesNotChangeTheResult) {
    sim().add_controller(drive(0));
    sim().add_node_fault({.node = "nvme0", .close_error = EINTR, .times = 1});
    uint8_t data[4096];
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_identify_data("/dev/nvme0", data), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "close errno: 4\n");
}

TEST_F(Identify, FlushGoesThroughTheIoRequestOnNamespaceOne) {
    sim().add_controller(drive(0));
    ASSERT_EQ(do_flush("/dev/nvme0n1"), 0u);
    auto commands = sim().commands();
    ASSERT_EQ(commands.size(), 1u);
    // Opcode 0x00 means Flush in the I/O command set and something else in the admin set, so the
    // request has to take the I/O route.
    EXPECT_TRUE(commands[0].io);
    EXPECT_EQ(commands[0].opcode, 0x00);
    EXPECT_EQ(commands[0].nsid, 1u);
    EXPECT_EQ(commands[0].data_len, 0u);
    EXPECT_EQ(commands[0].node, "/dev/nvme0n1");
    EXPECT_EQ(do_flush("/dev/nvme3n1"), kOpenFailed);
}

// ---- PCI configuration --------------------------------------------------------------------------------------------

class PciConfig : public SimTest {};

TEST_F(PciConfig, IdentifiersAndLinkValues) {
    Controller c = drive(0);
    c.vendor_id = 0x144d;
    c.device_id = 0xa824;
    c.subsystem_vendor_id = 0x1028;
    c.subsystem_device_id = 0x1fbc;
    c.max_link_speed = 5;
    c.max_link_width = 16;
    c.current_link_speed = 2;
    c.negotiated_link_width = 1;
    sim().add_controller(c);
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    NVME_PCI_INFO info{};
    ASSERT_EQ(get_pci_info(&where, &info), 0u);
    EXPECT_EQ(info.vendorId, 0x144d);
    EXPECT_EQ(info.deviceId, 0xa824);
    EXPECT_EQ(info.subsystemVendorId, 0x1028);
    EXPECT_EQ(info.subsystemDeviceId, 0x1fbc);
    EXPECT_EQ(info.maxLinkSpeed, 5);
    EXPECT_EQ(info.maxLinkWidth, 16);
    EXPECT_EQ(info.currentLinkSpeed, 2);
    EXPECT_EQ(info.negotiatedLinkWidth, 1);

    // Configuration space is little-endian: a four-byte read at 0 has the device ID above the
    // vendor ID, and one byte at 0x2C is the low half of 0x1028.
    EXPECT_EQ(pcie_config_read(&where, 0x00, 4), 0xa824144du);
    EXPECT_EQ(pcie_config_read(&where, 0x2C, 1), 0x28u);
    EXPECT_EQ(pcie_config_read(&where, 0x2C, 0), 0u);
    EXPECT_EQ(pcie_config_read(&where, 0x2C, 5), 0u);
    EXPECT_EQ(pcie_config_read(&where, 4095, 2), 0u);  // runs past the end: nothing read
    NVME_ZORV_BDF gone = bdf(0, 0x77);
    // A device that is absent gives 255 even for a two-byte read, not 0xFFFF.
    EXPECT_EQ(pcie_config_read(&gone, 0x00, 2), 255u);
}

TEST_F(PciConfig, CapabilityListWithoutPcieOrLoopingEndsIn249) {
    Controller plain = drive(0);
    plain.pcie_capability = false;
    sim().add_controller(plain);
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    NVME_PCI_INFO info{};
    EXPECT_EQ(get_pci_info(&where, &info), 249u);

    // A capability pointing at itself must not hang the walk.
    Controller looping = drive(1);
    sim().add_controller(looping);
    const std::string config = sim().sysfs_root() + "/bus/pci/devices/0000:3c:00.0/config";
    std::string bytes = zpkg_test::read_file(config);
    // The byte after a capability's ID points to the next capability. Writing 0x50 at 0x51 makes
    // the entry at 0x50 follow itself, so the PCIe entry is not reached.
    bytes[0x51] = 0x50;
    zpkg_test::write_file(config, bytes);
    NVME_ZORV_BDF second = bdf(0, 0x3c);
    EXPECT_EQ(get_pci_info(&second, &info), 249u);

    // A vanished device reads all ones and ends the same way.
    NVME_ZORV_BDF gone = bdf(0, 0x77);
    EXPECT_EQ(get_pci_info(&gone, &info), 249u);
}

// ---- slot label and physical slot --------------------------------------------------------------------------------

class Slots : public SimTest {};

// Reading stops after the first line end, which is kept, or at 39 characters, since the 40th byte
// of the field is the terminator.
TEST_F(Slots, LabelIsTheFirstLineWithItsLineEndBoundedByTheField) {
    struct {
        std::string file;
        std::string label;
    } table[] = {
        {"Bay 4\nsecond line\n", "Bay 4\n"},
        {std::string(60, 'L') + "\n", std::string(39, 'L')},
        {"NoLineEnd", "NoLineEnd"},
    };
    for (const auto& row : table) {
        sim().reset(dir_.path());
        Controller c = drive(0);
        c.slot_label = row.file;
        sim().add_controller(c);
        NVME_ZORV_BDF where = bdf(0, 0x3b);
        NVME_DRIVE_INFO info{};
        EXPECT_EQ(populate_bay_slot_from_dsm_label(&where, &info), 0u);
        EXPECT_EQ(std::string(info.slotLabel, strnlen(info.slotLabel, 40)), row.label);
        EXPECT_EQ(info.slotLabel[39], '\0');
    }

    sim().reset(dir_.path());
    sim().add_controller(drive(0));  // no label file
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    NVME_DRIVE_INFO info{};
    // Without a label file the field keeps what the caller put there.
    strcpy(info.slotLabel, "as passed");
    populate_bay_slot_from_dsm_label(&where, &info);
    EXPECT_STREQ(info.slotLabel, "as passed");
}

// Slot addresses carry no function number, so domain, bus and device decide the match.
TEST_F(Slots, PhysicalSlotMatchesDomainBusAndDevice) {
    Controller a = drive(0);
    a.physical_slot = "12";
    sim().add_controller(a);
    Controller b = drive(1);
    b.address = "0002:3b:00.0";  // same bus and device as nvme0, other domain
    b.physical_slot = "7";
    sim().add_controller(b);
    // Holds the same address as slot 12, so a search that looked at dot entries could return
    // .hidden as the name. The entry after it has to be passed over because its address cannot be
    // parsed.
    zpkg_test::write_file(sim().sysfs_root() + "/bus/pci/slots/.hidden/address", "0000:3b:00\n");
    zpkg_test::write_file(sim().sysfs_root() + "/bus/pci/slots/broken/address", "garbage\n");

    char name[256] = {};
    NVME_ZORV_BDF first = bdf(0, 0x3b);
    ASSERT_EQ(get_phy_slot(&first, name), 0u);
    EXPECT_STREQ(name, "12");
    memset(name, 0, sizeof name);
    NVME_ZORV_BDF second = bdf(2, 0x3b);
    ASSERT_EQ(get_phy_slot(&second, name), 0u);
    EXPECT_STREQ(name, "7");
    NVME_ZORV_BDF none = bdf(0, 0x50);
    EXPECT_EQ(get_phy_slot(&none, name), kGeneralFailure);
}

TEST_F(Slots, NoSlotFolderIsAGeneralFailure) {
    char name[256] = {};
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    EXPECT_EQ(get_phy_slot(&where, name), kGeneralFailure);
}

// ---- address check ------------------------------------------------------------------------------------------------

class AddressCheck : public SimTest {};

TEST_F(AddressCheck, ListedControllersOnly) {
    sim().add_controller(drive(0));
    Controller fn = drive(1);
    // Highest device and function a PCI address can hold; sysfs writes them in hex, so 1f is
    // device 31.
    fn.address = "0000:5e:1f.7";
    sim().add_controller(fn);
    struct {
        NVME_ZORV_BDF bdf;
        uint32_t rc;
    } table[] = {
        {bdf(0, 0x3b), 0},
        {bdf(0, 0x5e, 31, 7), 0},
        {bdf(0, 0x5e, 31, 6), kBadAddress},
        {bdf(1, 0x3b), kBadAddress},
        {bdf(0, 0x3c), kBadAddress},
    };
    for (const auto& row : table) EXPECT_EQ(is_valid_bdf(&row.bdf), row.rc) << int(row.bdf.bus);
    // A listing nobody can read is a general failure rather than "not a drive".
    EXPECT_EQ(sim().commands().size(), 0u);
}

TEST_F(AddressCheck, ControllerWithoutSysfsLinkIsPassedOver) {
    sim().add_controller(drive(0));
    // Has a character node yet cannot be resolved to a PCI address; the search must go on and
    // still find drive 0.
    sim().add_node({.name = "nvme4", .type = "char", .major = 240, .minor = 44});  // no /sys/dev/char entry
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    EXPECT_EQ(is_valid_bdf(&where), 0u);
}

}  // namespace
