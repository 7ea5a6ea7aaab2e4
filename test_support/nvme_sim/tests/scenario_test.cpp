#include "test_support/nvme_sim/nvme_sim.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using nvme_sim::Controller;
using nvme_sim::Simulator;

// One admin command on a freshly opened node of `sim`, as the library issues it.
int admin(Simulator& sim, nvme_passthru_cmd cmd) {
    const int fd = sim.open("/dev/nvme0", O_RDWR);
    if (fd < 0) return -1;
    const int result = sim.ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
    sim.close(fd);
    return result;
}

// Downloads `image` whole and commits it to `slot` with `action`; the commit's status.
int flash(Simulator& sim, std::string image, uint32_t slot, uint32_t action) {
    nvme_passthru_cmd download{};
    download.opcode = 0x11;
    download.addr = reinterpret_cast<uintptr_t>(image.data());
    download.data_len = static_cast<uint32_t>(image.size());
    download.cdw10 = static_cast<uint32_t>(image.size() / 4 - 1);
    if (admin(sim, download) != 0) return -1;
    nvme_passthru_cmd commit{};
    commit.opcode = 0x10;
    commit.cdw10 = slot | action << 3;
    return admin(sim, commit);
}

std::string revision_of(const Controller& c) {
    const nvme_sim::Bytes id = Simulator::identify_controller(c);
    return std::string(id.begin() + 64, id.begin() + 72);
}

TEST(Scenario, SavedScenarioLoadsBackWithEveryField) {
    zpkg_test::ScratchDir dir;
    Simulator& sim = nvme_sim::simulator();
    sim.reset(dir.path());
    Controller c;
    c.name = "nvme3";
    c.address = "0001:3b:00.0";
    c.serial = "ABC";
    // What a drive reports need not be UTF-8.
    c.firmware = "1.0\xFF\xFE";
    c.ver = 0x00020000;
    c.identify_patches = {{.offset = 77, .bytes = {0xFF}}};
    c.namespaces[0].eui64 = 42;
    c.namespaces[0].lba_formats = {{.ms = 8, .lbads = 12}};
    c.logs[0x81] = {1, 2, 3, 4};
    c.telemetry = {9, 8, 7};
    c.slots = {"A", "\xC3\x28"};
    c.commit_statuses = {0x112, 0};
    c.physical_slot = "7";
    c.slot_power_file = false;
    sim.add_controller(c);
    Controller fabric;
    fabric.name = "nvme9";
    fabric.fabrics = true;
    sim.add_controller(fabric);
    sim.add_fault({.node = "nvme3", .opcode = 0x10, .status = 0x0110, .after = 1, .times = 1});
    sim.add_node_fault({.node = "nvme3", .close_error = 5});
    sim.set_driver_version("1.0\n");
    sim.add_program({.program = "fuser", .output = "1234", .exit_status = 0, .times = 2});
    sim.add_program({.program = "sfdisk", .missing = true});
    sim.add_unmount_fault({.target = "/mnt/a b", .error = 16});
    sim.set_mounts("/dev/nvme3n1 /mnt/a\\040b ext4 rw 0 0\n");
    sim.set_os_release("NAME=\"SLES\"\n");
    sim.save_scenario();
    const std::string saved = zpkg_test::read_file(dir / nvme_sim::kScenarioFile);

    // A second process would start from the file alone.
    Simulator other;
    std::string error;
    ASSERT_TRUE(other.load_scenario(dir.path(), &error)) << error;
    other.save_scenario();
    EXPECT_EQ(zpkg_test::read_file(dir / nvme_sim::kScenarioFile), saved);
    EXPECT_EQ(Simulator::identify_controller(*other.find("nvme3")), Simulator::identify_controller(c));
    EXPECT_EQ(Simulator::identify_namespace(other.find("nvme3")->namespaces[0]),
              Simulator::identify_namespace(c.namespaces[0]));
    EXPECT_EQ(zpkg_test::read_file(dir / "sys/module/nvme/version"), "1.0\n");
    EXPECT_EQ(zpkg_test::read_file(dir / "proc/mounts"), "/dev/nvme3n1 /mnt/a\\040b ext4 rw 0 0\n");
    EXPECT_EQ(zpkg_test::read_file(dir / "etc/os-release"), "NAME=\"SLES\"\n");
    EXPECT_EQ(other.find("nvme3")->commit_statuses, (std::vector<uint16_t>{0x112, 0}));
    EXPECT_EQ(other.find("nvme3")->slots, c.slots);
    EXPECT_EQ(Simulator::firmware_slot_log(*other.find("nvme3")), Simulator::firmware_slot_log(c));
}

TEST(Scenario, UnreadableScenarioIsReported) {
    zpkg_test::ScratchDir dir;
    Simulator sim;
    std::string error;
    EXPECT_FALSE(sim.load_scenario(dir.path(), &error));
    EXPECT_NE(error.find("scenario.json"), std::string::npos);
    zpkg_test::write_file(dir / nvme_sim::kScenarioFile, "{\"controllers\": [{\"mdts\": \"five\"}]}");
    EXPECT_FALSE(sim.load_scenario(dir.path(), &error));
    EXPECT_NE(error.find("type must be number"), std::string::npos) << error;
}

// What an image carries where the drive finds its revision (8 bytes), and the text the drive then names its slot
// by: blanks and NULs at the end dropped, every other byte kept, UTF-8 or not (an image of one's own may carry
// anything there).
struct ImageRevision {
    const char* name;
    std::string field;
    std::string slot_text;
};
void PrintTo(const ImageRevision& row, std::ostream* out) { *out << row.name; }

class CarriedOverRevision : public ::testing::TestWithParam<ImageRevision> {};

// An inventory run and an update run are separate processes: the second one, and any after it, must see the
// image the first committed and the revision the drive runs since, byte for byte.
TEST_P(CarriedOverRevision, CommittedImagesAndRevisionsCarryOverToTheNextProcess) {
    const ImageRevision& row = GetParam();
    zpkg_test::ScratchDir dir;
    {
        Simulator setup;
        setup.reset(dir.path());
        Controller c;
        c.mdts = 0;
        c.frmw = 0x16;
        c.slots = {"1.0.0", "", ""};
        c.revision_offset = 16;
        setup.add_controller(c);
        setup.save_scenario();
    }
    // What the drive held before any run: its slot 1 image, placed by the scenario's author.
    zpkg_test::write_file(dir / "received/nvme0/slot1.bin", "old image");
    std::string image(64, 'x');
    image.replace(16, 8, row.field);
    // The revision field as Identify reports it: the slot's text padded with blanks.
    const std::string reported = row.slot_text + std::string(8 - row.slot_text.size(), ' ');

    Simulator first;
    std::string error;
    ASSERT_TRUE(first.load_scenario(dir.path(), &error)) << error;
    EXPECT_EQ(first.slot_image("nvme0", 1), nvme_sim::Bytes({'o', 'l', 'd', ' ', 'i', 'm', 'a', 'g', 'e'}));
    ASSERT_EQ(flash(first, image, 2, 3), 0);
    EXPECT_EQ(revision_of(*first.find("nvme0")), reported);

    Simulator second;
    ASSERT_TRUE(second.load_scenario(dir.path(), &error)) << error;
    const Controller& after = *second.find("nvme0");
    EXPECT_EQ(revision_of(after), reported);
    EXPECT_EQ(after.active_slot, 2);
    EXPECT_EQ(after.slots, (std::vector<std::string>{"1.0.0", row.slot_text, ""}));
    EXPECT_EQ(second.slot_image("nvme0", 2), nvme_sim::Bytes(image.begin(), image.end()));
    EXPECT_EQ(zpkg_test::read_file(dir / "received/nvme0/slot1.bin"), "old image");

    // Placed for the next reset only: the slot is named after the image, the running revision stays.
    ASSERT_EQ(flash(second, std::string(64, 'y').replace(16, 8, "3.0.0   "), 3, 1), 0);
    Simulator third;
    ASSERT_TRUE(third.load_scenario(dir.path(), &error)) << error;
    EXPECT_EQ(revision_of(*third.find("nvme0")), reported);
    EXPECT_EQ(third.find("nvme0")->slots[1], row.slot_text);
    EXPECT_EQ(third.find("nvme0")->slots[2], "3.0.0");
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, CarriedOverRevision,
    ::testing::Values(ImageRevision{"Text", "2.0.0   ", "2.0.0"},
                      ImageRevision{"ErasedBytes", std::string(8, '\xFF'), std::string(8, '\xFF')},
                      ImageRevision{"BytesThatAreNoUtf8", std::string("\xC3\x28\x00\x9C\xE1 7\x80", 8),
                                    std::string("\xC3\x28\x00\x9C\xE1 7\x80", 8)}),
    [](const ::testing::TestParamInfo<ImageRevision>& info) { return std::string(info.param.name); });

}  // namespace
