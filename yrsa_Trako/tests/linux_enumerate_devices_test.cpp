// CLinuxEnumerateDevices and the label reader in the staging library's names: what the debug log says, what the
// search hands back, over a fixture host with the simulated SCSI layer. The search's own rules are tested with the
// shared code (yrsa_YrsaBaseUtils/stagingdisk/tests).
#include "yrsa_Trako/linux_enumerate_devices.h"

#include "test_support/fat_image/fat_image.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/scsi_sim/scsi_sim.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/tests/trako_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zpkg_test::ScsiSim;

namespace {

// Names in the results, such as /dev/sdb1, are host paths, while the files behind them lie under
// root_; node() gives the path a test writes to, for example root_/dev/sdb.
class EnumerateDevices : public TrakoFixture {
protected:
    EnumerateDevices() : host_(root_, std::nullopt, std::string("Linux")) {
        // The simulated SCSI layer is one instance for the whole process, so devices left by an
        // earlier test would turn up in this search unless they are dropped first.
        ScsiSim::instance().reset();
        enableDebugLog();
        // The log has to be open before a search object is made, because the first test expects
        // the line its constructor writes.
        openKobalDebugLog(__FILE__, __LINE__);
    }
    ~EnumerateDevices() override {
        // The locals of the test body, the search among them, are gone by now, so a node still
        // open here was left open by the search.
        EXPECT_EQ(ScsiSim::instance().open_count(), 0u);
        ScsiSim::instance().reset();
    }

    std::string node(const std::string& name) const { return root_ / ("dev/" + name); }

    // root_ must stay declared before host_: members are built in this order and host_ is given
    // root_, and on the way out host_ goes while the folder still exists.
    zpkg_test::ScratchDir root_;
    zpkg_test::FixtureHost host_;
};

TEST_F(EnumerateDevices, FindsTheFirstPartitionOfAnUnlabelledDiskInSkipSgMode) {
    zpkg_test::ScratchDir images;
    zpkg_test::make_fat_image(images / "part.img", 16, 512, "KOV022");
    zpkg_test::make_partitioned_disk(node("sdb"), images / "part.img");
    std::filesystem::copy_file(images / "part.img", node("sdb1"));
    // A disk with another label, which the search has to read and pass by; its label is expected
    // in the log padded with blanks to 11 characters.
    zpkg_test::make_fat_image(node("sdaa"), 12, 512, "SECUPD");
    zpkg_test::write_file(node("sda"), std::string(4096, '\0'));
    // Registered in the reverse of the order expected below, so that the order of the map can only
    // come from the names. They compare as text: sdaa stands before sdb, although the kernel names
    // it after sdz.
    ScsiSim::instance().add_sd(node("sdb"), {3, 0, 0, 0});
    ScsiSim::instance().add_sd(node("sdaa"), {2, 0, 0, 0});
    ScsiSim::instance().add_sd(node("sda"), {1, 0, 0, 0});

    std::string device = "untouched";
    {
        // The block ends the search's life before the log is read, since the destructor's own line
        // is among those expected.
        CLinuxEnumerateDevices search(true);
        EXPECT_TRUE(search.GetDeviceWithLabel("KOV022", device));
        std::vector<std::string> order;
        for (const auto& [name, info] : search.deviceMap()) order.push_back(name);
        EXPECT_THAT(order, ElementsAre("/dev/sda", "/dev/sdaa", "/dev/sdb"));
    }
    EXPECT_EQ(device, "/dev/sdb1");

    const std::string log = debugLog();
    for (const char* line : {"CEnumerateDevices::CLinuxEnumerateDevices", "CEnumerateDevices::GetDeviceWithLabel Start",
                             ": SECUPD     \n", "CEnumerateDevices::GetDeviceWithLabel -> found a device",
                             ": /dev/sdb1\n", "CEnumerateDevices::GetDeviceWithLabel :End",
                             "CEnumerateDevices::~CLinuxEnumerateDevices"})
        EXPECT_THAT(log, HasSubstr(line));
}

TEST_F(EnumerateDevices, WithoutAnEmulatedAdapterTheSearchFails) {
    zpkg_test::write_file(root_ / "sys/class/scsi_generic/sg0", "");
    zpkg_test::write_file(node("sg0"), "");
    ScsiSim::instance().add_sg(node("sg0"), {0, 0, 0, 0}, false);
    // The disk does carry the label asked for, so the failure comes from the sg device registered
    // with false above and not from a missing label.
    zpkg_test::make_fat_image(node("sda"), 12, 512, "KOV022");
    ScsiSim::instance().add_sd(node("sda"), {0, 0, 0, 0});

    std::string device = "untouched";
    CLinuxEnumerateDevices search(false);
    EXPECT_FALSE(search.GetDeviceWithLabel("KOV022", device));
    EXPECT_EQ(device, "untouched");
    // The sg node is found and listed, yet it never reaches the device map: the search gives up
    // between the two steps and leaves the caller's string alone.
    EXPECT_THAT(search.sgDevices(), ::testing::Contains("/dev/sg0"));
    EXPECT_TRUE(search.deviceMap().empty());
    EXPECT_THAT(debugLog(), HasSubstr("CEnumerateDevices::GetAllSGDevices sysfs_sg_dir exists"));
    EXPECT_THAT(debugLog(), HasSubstr("CEnumerateDevices::GetEumlatedSGDevices failed"));
}

TEST_F(EnumerateDevices, ScanStepsByTheirOwnNames) {
    zpkg_test::write_file(root_ / "sys/class/scsi_generic/sg4", "");
    zpkg_test::write_file(node("sg4"), "");
    ScsiSim::instance().add_sg(node("sg4"), {6, 0, 1, 0}, true);
    zpkg_test::make_fat_image(node("sdc"), 12, 512, "KOV022");
    // The same four numbers as sg4: this address is what ties sdc to it.
    ScsiSim::instance().add_sd(node("sdc"), {6, 0, 1, 0});

    CLinuxEnumerateDevices search(false);
    // The steps run in the order the search needs them: sg nodes first, then the emulated ones
    // among them, then the disks matched to those. The map is keyed by sg names here, whereas in
    // the skip mode above it is keyed by disk names.
    EXPECT_TRUE(search.GetAllSGDevices());
    EXPECT_TRUE(search.GetEumlatedSGDevices());
    EXPECT_TRUE(search.GetSDDevices());
    EXPECT_EQ(search.deviceMap().at("/dev/sg4").block_device, "/dev/sdc");
    // The packed form holds the host in the top byte and the target id in the lowest: host 6, id
    // 2. sg4 is host 6, id 1, so the same host alone must not count as a match.
    CLinuxEnumerateDevices::scsi_idlun other{0x06000002u, 0};
    EXPECT_FALSE(search.SearchSGDevice("/dev/sdd", other, 6));
}

TEST(MakeDeviceName, WritesPrefixAndSuffix) {
    // Letters count without a zero digit: 26 names have one letter (0 to 25), 676 have two (26 to
    // 701) and 17576 have three (702 to 18277). For 701, 701 - 26 = 675 = 25 * 26 + 25, which
    // gives zz. From 18278 on the suffix is xxxx.
    const struct {
        const char* prefix;
        int number;
        int decimal;
        const char* name;
    } cases[] = {
        {"/dev/sd", 0, 0, "/dev/sda"},       {"/dev/sd", 25, 0, "/dev/sdz"},     {"/dev/sd", 26, 0, "/dev/sdaa"},
        {"/dev/sd", 701, 0, "/dev/sdzz"},    {"/dev/sd", 702, 0, "/dev/sdaaa"},  {"/dev/sd", 18277, 0, "/dev/sdzzz"},
        {"/dev/sd", 18278, 0, "/dev/sdxxxx"}, {nullptr, 3, 0, "/dev/sgd"},       {nullptr, 12, 1, "/dev/sg12"},
    };
    for (const auto& c : cases) {
        char out[32];
        // Filled so that a zero byte left over on the stack cannot pass for the terminator the
        // function has to write.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(CLinuxEnumerateDevices::MakeDeviceName(out, c.prefix, c.number, c.decimal), out);
        EXPECT_STREQ(out, c.name) << c.number;
    }
}

TEST(TrakoLabelReader, ReadsImagesAndLoopNodes) {
    zpkg_test::ScratchDir dir;
    zpkg_test::make_fat_image(dir / "fat32.img", 32, 4096, "KOV022");
    zpkg_test::make_ext4_image(dir / "ext4.img");
    EXPECT_EQ(getLabel(dir / "fat32.img"), "KOV022     ");
    // An image without a FAT label and a file that does not exist give the same empty string; a
    // caller cannot tell them apart.
    EXPECT_EQ(getLabel(dir / "ext4.img"), "");
    EXPECT_EQ(getLabel(dir / "missing"), "");

    std::string why;
    auto loop = zpkg_test::LoopDevice::attach(dir / "fat32.img", &why);
    // Attaching a loop device needs rights the test may lack; the checks on plain image files have
    // run by then.
    if (!loop) GTEST_SKIP() << why;
    EXPECT_EQ(getLabel(loop->node()), "KOV022     ");
}

TEST(TrakoLabelReader, RecordLevelReader) {
    zpkg_test::ScratchDir dir;
    const std::string image = dir / "fat16.img";
    zpkg_test::make_fat_image(image, 16, 512, "KOV001");
    EXPECT_EQ(open_dev((dir / "missing").c_str()), nullptr);

    auto dev = open_dev(image.c_str());
    ASSERT_NE(dev, nullptr);
    unsigned char* entry = nullptr;
    EXPECT_EQ(getLabel(dev.get(), 0, &entry), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry), 11), "KOV001     ");
    EXPECT_EQ(entry[11], 0x08);
    // Byte 11 of a FAT directory entry holds its attributes, and 0x08 marks the volume label.
    const unsigned char* boot = get_buffer(dev.get(), 0, 512);
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot) + 54, 8), "FAT16   ");

    // A sector size the reader does not take: -1, and the entry is left as it was.
    zpkg_test::patch_file(image, 11, zpkg_test::le16_bytes(3072));
    auto damaged = open_dev(image.c_str());
    unsigned char sentinel = 0;
    // Pointed at a known byte, so that an entry left alone can be told from one set to null or to
    // a new record.
    entry = &sentinel;
    EXPECT_EQ(getLabel(damaged.get(), 0, &entry), -1);
    EXPECT_EQ(entry, &sentinel);
}

}  // namespace
