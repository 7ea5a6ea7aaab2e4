// The staging-disk search over a fixture host: sysfs and device nodes below the host root, FAT images as disk
// nodes, and the simulated SCSI layer declaring which node sits at which address behind which adapter.
#include "yrsa_YrsaBaseUtils/stagingdisk/disk_search.h"

#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/scratch_dir.h"
#include "test_support/scsi_sim/scsi_disks.h"
#include "test_support/scsi_sim/scsi_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <scsi/scsi.h>
#include <scsi/sg.h>

#include <filesystem>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::Pair;
using zpkg_test::ScsiAddress;
using zpkg_test::ScsiRequest;
using zpkg_test::ScsiSim;

namespace {

std::vector<std::string> keys(const stagingdisk::DeviceMap& devices) {
    std::vector<std::string> out;
    for (const auto& [name, info] : devices) out.push_back(name);
    return out;
}

class DiskSearch : public ::testing::Test {
protected:
    DiskSearch() : host_(root_, std::nullopt, std::string("Linux")) {
        ScsiSim::instance().reset();
        log_.owner = "Finder";
        log_.emulatedStep = "GetEmulated";
        log_.write = [this](const std::source_location&, const std::string& text) { lines_.push_back(text); };
    }
    ~DiskSearch() override {
        EXPECT_EQ(ScsiSim::instance().open_count(), 0u) << "a SCSI node was left open";
        ScsiSim::instance().reset();
    }

    std::string node(const std::string& name) const { return disks_.node(name); }
    void disk(const std::string& name, const std::string& label) const { disks_.disk(name, label); }
    void sd(const std::string& name, ScsiAddress at, const std::string& label) const { disks_.sd(name, at, label); }
    void sg(const std::string& name, ScsiAddress at, bool emulated) const { disks_.sg(name, at, emulated); }
    bool search(bool skipSg, const std::string& label) {
        return stagingdisk::SearchDisks(skipSg, sgList_, devices_, label, device_, log_);
    }

    zpkg_test::ScratchDir root_;
    zpkg_test::FixtureHost host_;
    zpkg_test::ScsiDisks disks_{root_.path(), 12};
    stagingdisk::SearchLog log_;
    std::vector<std::string> lines_;
    std::vector<std::string> sgList_;
    stagingdisk::DeviceMap devices_;
    std::string device_ = "untouched";
};

TEST(DeviceName, SdStyleAndDecimalSuffixes) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "a"},     {25, "z"},     {26, "aa"},    {51, "az"},     {52, "ba"},   {701, "zz"},
        {702, "aaa"}, {703, "aab"},  {728, "aba"},  {18277, "zzz"}, {18278, "xxxx"}, {-1, "xxxx"}};
    for (const auto& [number, suffix] : cases) {
        EXPECT_EQ(stagingdisk::SdStyleSuffix(number), suffix) << number;
        EXPECT_EQ(stagingdisk::MakeDeviceName("/dev/sd", number, false), "/dev/sd" + suffix) << number;
    }
    EXPECT_EQ(stagingdisk::MakeDeviceName("/dev/sg", 10, true), "/dev/sg10");
}

TEST_F(DiskSearch, SkipSgTakesEverySdNodeThatAnswersInNameOrder) {
    sd("sdb", {2, 0, 0, 0}, "KOV022");
    sd("sda", {0, 0, 0, 0}, "");
    sd("sdaa", {1, 0, 0, 0}, "");
    disk("sdc", "KOV022");  // a node that answers no SCSI request is no disk

    ASSERT_TRUE(search(true, "KOV022"));
    EXPECT_THAT(keys(devices_), ElementsAre("/dev/sda", "/dev/sdaa", "/dev/sdb"));
    EXPECT_EQ(devices_.at("/dev/sdaa").block_device, "/dev/sdaa");
    EXPECT_EQ(device_, "/dev/sdb");
    EXPECT_TRUE(sgList_.empty());
    // Every candidate's whole disk is read first, then its first partition when the disk has no label.
    EXPECT_THAT(lines_, ElementsAre("Finder::GetDeviceWithLabel Start", "/dev/sda", "", "/dev/sdaa", "",
                                    "/dev/sdb", "KOV022     ", "Finder::GetDeviceWithLabel -> found a device",
                                    "/dev/sdb", "Finder::GetDeviceWithLabel :End"));
}

TEST_F(DiskSearch, SgModeKeepsOnlyEmulatedAdaptersAndPairsByAddress) {
    sg("sg0", {0, 0, 0, 0}, false);  // the SATA disk
    sg("sg1", {6, 0, 0, 0}, true);
    sg("sg10", {7, 1, 2, 3}, true);
    sg("sg2", {8, 0, 0, 0}, true);   // no sd node at its address
    sd("sda", {0, 0, 0, 0}, "KOV022");
    sd("sdb", {6, 0, 0, 0}, "SCRTCH");
    sd("sdc", {7, 1, 2, 3}, "KOV022");
    sd("sdd", {7, 1, 2, 4}, "KOV022");  // another lun of the same target

    ASSERT_TRUE(search(false, "KOV022"));
    EXPECT_THAT(keys(devices_), ElementsAre("/dev/sg1", "/dev/sg10", "/dev/sg2"));
    EXPECT_EQ(devices_.at("/dev/sg1").block_device, "/dev/sdb");
    EXPECT_EQ(devices_.at("/dev/sg10").block_device, "/dev/sdc");
    EXPECT_EQ(devices_.at("/dev/sg10").scsi_id.channel, 1);
    EXPECT_EQ(devices_.at("/dev/sg2").block_device, "");
    EXPECT_EQ(device_, "/dev/sdc");
    // sysfs lists "." and ".." as well; they answer no request and are passed over.
    EXPECT_THAT(sgList_, ::testing::UnorderedElementsAre("/dev/.", "/dev/..", "/dev/sg0", "/dev/sg1", "/dev/sg10",
                                                         "/dev/sg2"));
    EXPECT_THAT(lines_, ::testing::Contains("Finder::GetAllSGDevices sysfs_sg_dir exists"));
    EXPECT_THAT(lines_, ::testing::Not(::testing::Contains("/dev/sda")));

    // What the sg and sd nodes were asked, in order.
    std::vector<unsigned long> sg1, sdc;
    for (const ScsiRequest& r : ScsiSim::instance().requests()) {
        if (r.path == node("sg1")) sg1.push_back(r.request);
        if (r.path == node("sdc")) sdc.push_back(r.request);
    }
    EXPECT_THAT(sg1, ElementsAre(SG_EMULATED_HOST, SG_GET_SCSI_ID));
    EXPECT_THAT(sdc, ElementsAre(SCSI_IOCTL_GET_IDLUN, SCSI_IOCTL_GET_BUS_NUMBER));
}

TEST_F(DiskSearch, UnpairedSgEntryIsPassedOver) {
    // Read under its empty name, the entry would name root + "1" (the working folder's "1" on a real host).
    sg("sg1", {6, 0, 0, 0}, true);
    sd("sda", {0, 0, 0, 0}, "");
    zpkg_test::make_fat_image(root_.path() + "1", 12, 512, "KOV022");

    ASSERT_TRUE(search(false, "KOV022"));
    EXPECT_EQ(device_, "untouched");
    std::filesystem::remove(root_.path() + "1");
}

TEST_F(DiskSearch, WholeDiskWithoutFatFallsBackToItsFirstPartition) {
    zpkg_test::ScratchDir images;
    zpkg_test::make_fat_image(images / "part.img", 16, 512, "KOV022");
    zpkg_test::make_partitioned_disk(node("sdb"), images / "part.img");
    std::filesystem::copy_file(images / "part.img", node("sdb1"));
    ScsiSim::instance().add_sd(node("sdb"), {3, 0, 0, 0});

    ASSERT_TRUE(search(true, "KOV022"));
    EXPECT_EQ(device_, "/dev/sdb1");
    EXPECT_THAT(lines_, ::testing::Contains("/dev/sdb1"));
}

TEST_F(DiskSearch, LoopDeviceServesAsADiskNode) {
    zpkg_test::ScratchDir images;
    zpkg_test::make_fat_image(images / "volume.img", 16, 1024, "SECUPD");
    std::string why;
    auto loop = zpkg_test::LoopDevice::attach(images / "volume.img", &why);
    if (!loop) GTEST_SKIP() << why;
    std::filesystem::create_directories(root_ / "dev");
    std::filesystem::create_symlink(loop->node(), node("sdc"));
    ScsiSim::instance().add_sd(node("sdc"), {4, 0, 0, 0});

    ASSERT_TRUE(search(true, "SECUPD"));
    EXPECT_EQ(device_, "/dev/sdc");
}

TEST_F(DiskSearch, LabelMatchesByPrefixAndTheFirstInMapOrderWins) {
    const struct {
        const char* sda;
        const char* sdb;
        std::string wanted;
        std::string found;
    } cases[] = {
        {"KOV022", "KOV0221", "KOV022", "/dev/sda"},
        {"KOV0221", "KOV022", "KOV022", "/dev/sda"},
        {"KOV02", "KOV022", "KOV022", "/dev/sdb"},  // shorter than the wanted label
        {"SCRTCH", "SECUPD", "KOV022", "untouched"},
    };
    for (const auto& c : cases) {
        ScsiSim::instance().reset();
        devices_.clear();
        device_ = "untouched";
        sd("sda", {0, 0, 0, 0}, c.sda);
        sd("sdb", {1, 0, 0, 0}, c.sdb);
        EXPECT_TRUE(search(true, c.wanted));
        EXPECT_EQ(device_, c.found) << c.sda << " / " << c.sdb;
    }
}

TEST_F(DiskSearch, CallerChoosesTheLabelTextThatIsLoggedAndCompared) {
    // Each search keeps its own label text; the entry's bytes past the name field are the caller's to add.
    log_.labelText = [](const unsigned char* entry) {
        return stagingdisk::FatLabelName(entry) + "|" + std::to_string(entry[11]);
    };
    sd("sda", {0, 0, 0, 0}, "KOV022");
    ASSERT_TRUE(search(true, "KOV022     |8"));
    EXPECT_EQ(device_, "/dev/sda");
    EXPECT_THAT(lines_, ::testing::Contains("KOV022     |8"));
}

TEST_F(DiskSearch, ScanStepsThatFindNothingFailTheSearch) {
    // No emulated adapter at all: the sg step fails before any disk is read.
    sg("sg0", {0, 0, 0, 0}, false);
    sd("sda", {0, 0, 0, 0}, "KOV022");
    EXPECT_FALSE(search(false, "KOV022"));
    EXPECT_EQ(lines_.back(), "Finder::GetEmulated failed");
    EXPECT_EQ(device_, "untouched");

    // No sd node answers: the sd step fails.
    ScsiSim::instance().reset();
    lines_.clear();
    EXPECT_FALSE(search(true, "KOV022"));
    EXPECT_THAT(lines_, ElementsAre("Finder::GetDeviceWithLabel Start", "Finder::GetSDDevices failed"));
}

TEST_F(DiskSearch, WithoutSysfsSgNodesAreTriedByTheirDecimalNames) {
    zpkg_test::write_file(node("sg0"), "");
    zpkg_test::write_file(node("sg3"), "");
    zpkg_test::write_file(node("sga"), "");  // a letter name the sg driver never gives
    log_.repeatListStart = true;

    ASSERT_TRUE(stagingdisk::ListSgDevices(sgList_, log_));
    EXPECT_THAT(sgList_, ElementsAre("/dev/sg0", "/dev/sg3"));
    EXPECT_THAT(lines_, ElementsAre("Finder::GetAllSGDevices Start", "Finder::GetAllSGDevices Start"));
}

TEST(MatchSdToSg, AddressFieldsComeFromTheirBitsOfTheDeviceId) {
    stagingdisk::DeviceMap devices;
    sg_scsi_id at{};
    at.host_no = 5;
    at.channel = 2;
    at.scsi_id = 3;
    at.lun = 4;
    devices["/dev/sg1"] = {at, ""};
    at.lun = 3;
    at.scsi_id = 4;
    devices["/dev/sg2"] = {at, ""};

    // target id bits 0-7, lun 8-15, channel 16-23; the host comes from the bus number.
    const stagingdisk::ScsiIdLun idlun{0x05020403u, 0};
    EXPECT_TRUE(stagingdisk::MatchSdToSg(devices, "/dev/sdf", idlun, 5));
    EXPECT_THAT(devices, ElementsAre(Pair("/dev/sg1", ::testing::Field(&stagingdisk::SgDeviceInfo::block_device, "/dev/sdf")),
                                     Pair("/dev/sg2", ::testing::Field(&stagingdisk::SgDeviceInfo::block_device, ""))));
    EXPECT_FALSE(stagingdisk::MatchSdToSg(devices, "/dev/sdg", idlun, 6));
}

}  // namespace
