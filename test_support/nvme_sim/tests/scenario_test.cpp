#include "test_support/nvme_sim/nvme_sim.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

namespace {

using nvme_sim::Controller;
using nvme_sim::Simulator;

TEST(Scenario, SavedScenarioLoadsBackWithEveryField) {
    zpkg_test::ScratchDir dir;
    Simulator& sim = nvme_sim::simulator();
    sim.reset(dir.path());
    Controller c;
    c.name = "nvme3";
    c.address = "0001:3b:00.0";
    c.serial = "ABC";
    c.ver = 0x00020000;
    c.identify_patches = {{.offset = 77, .bytes = {0xFF}}};
    c.namespaces[0].eui64 = 42;
    c.namespaces[0].lba_formats = {{.ms = 8, .lbads = 12}};
    c.logs[0x81] = {1, 2, 3, 4};
    c.telemetry = {9, 8, 7};
    c.slots = {"A", "B"};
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

}  // namespace
