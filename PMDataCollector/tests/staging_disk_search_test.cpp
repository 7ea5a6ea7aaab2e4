// USBDevice::GetDeviceWithLabel as the package executable links it: the shared search in the collector's names,
// over a fixture host whose disk nodes are FAT images made by mkfs.vfat, with the simulated SCSI layer declaring
// which node sits at which address behind which adapter. The collector's label text is checked against fatlabel.
#include "PMDataCollector/staging_disk_label.h"
#include "PMDataCollector/usb_device.h"

#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/scratch_dir.h"
#include "test_support/scsi_sim/scsi_disks.h"
#include "test_support/scsi_sim/scsi_sim.h"

#include "yrsa_YrsaBaseUtils/stagingdisk/fat_label.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using zpkg_test::FatLayout;
using zpkg_test::FixtureHost;
using zpkg_test::le16_bytes;
using zpkg_test::le32_bytes;
using zpkg_test::patch_file;
using zpkg_test::ScratchDir;
using zpkg_test::ScsiAddress;
using zpkg_test::ScsiSim;

namespace {

constexpr uint8_t kLabelAttribute = 0x08;
// The label entry as mkfs.vfat leaves it: the blank-padded eleven-byte name, without the attribute behind it.
const std::string kSecupdText = "SECUPD     ";

// The label as fatlabel (dosfstools) reads it: the name field without its trailing blanks.
std::string fatlabel(const std::string& image) {
    int status = -1;
    std::string out = zpkg_test::run_tool({"fatlabel", image}, &status);
    EXPECT_EQ(status, 0) << "fatlabel " << image;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

int probe(const std::string& image) {
    stagingdisk::BlockReader reader(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char* entry = nullptr;
    return stagingdisk::ProbeFatLabel(reader, 0, &entry);
}

TEST(ReadVolumeLabel, EveryFatKindAgreesWithFatlabelAndRunsPastTheNameField) {
    for (const int bits : {12, 16, 32}) {
        ScratchDir dir;
        const std::string image = dir / "volume.img";
        zpkg_test::make_fat_image(image, bits, 512, "SECUPD");
        const std::string label = ReadVolumeLabel(image);
        const std::string reference = fatlabel(image);
        EXPECT_EQ(reference, "SECUPD") << "FAT" << bits;
        EXPECT_EQ(label.compare(0, reference.size(), reference), 0) << "FAT" << bits << ": " << label;
        EXPECT_EQ(label, kSecupdText) << "FAT" << bits;
    }
}

TEST(ReadVolumeLabel, LabelTextIsTheNameFieldWhenNoZeroByteFollows) {
    // A label entry whose 32 bytes are all set: the text is the eleven name bytes, not the entry or what lies behind.
    ScratchDir dir;
    const std::string image = dir / "volume.img";
    zpkg_test::make_fat_image(image, 16, 512, "SECUPD");
    const FatLayout l = zpkg_test::read_fat_layout(image);
    const std::string full = zpkg_test::dir_entry("SECUPD", kLabelAttribute).substr(0, 12) + std::string(20, 'X');
    patch_file(image, l.root_dir_offset(), full + std::string(64, 'Y'));
    EXPECT_EQ(ReadVolumeLabel(image), full.substr(0, 11));
}

// ---- the search through USBDevice

struct LogLine {
    std::string file;
    std::string text;
};

// The "<file>:<line> <text>" lines on the standard error stream.
std::vector<LogLine> parse_log(const std::string& captured) {
    static const std::regex shape("([^: ]+):([0-9]+) (.*)");
    std::vector<LogLine> lines;
    std::stringstream in(captured);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, shape)) {
            ADD_FAILURE() << "log line not in <file>:<line> <text> form: " << line;
            continue;
        }
        lines.push_back({m[1], m[3]});
    }
    return lines;
}

class LabelSearch : public ::testing::Test {
protected:
    LabelSearch() : host_(root_, std::nullopt, std::string("Linux")) { ScsiSim::instance().reset(); }
    ~LabelSearch() override {
        EXPECT_EQ(ScsiSim::instance().open_count(), 0u) << "a SCSI node was left open";
        ScsiSim::instance().reset();
    }

    std::string node(const std::string& name) const { return disks_.node(name); }
    void disk(const std::string& name, const std::string& label) const { disks_.disk(name, label); }
    void sd(const std::string& name, ScsiAddress at, const std::string& label) const { disks_.sd(name, at, label); }
    void sg(const std::string& name, ScsiAddress at, bool emulated) const { disks_.sg(name, at, emulated); }

    // One GetDeviceWithLabel on `usb`; the log texts it wrote land in texts_.
    bool search(USBDevice& usb) {
        ::testing::internal::CaptureStderr();
        const bool ran = usb.GetDeviceWithLabel(device_);
        texts_.clear();
        for (const LogLine& line : parse_log(::testing::internal::GetCapturedStderr())) {
            EXPECT_EQ(line.file, "disk_search.cpp") << line.text;
            texts_.push_back(line.text);
        }
        return ran;
    }
    // A USBDevice looking for SECUPD, in skip-sg mode or not.
    static std::unique_ptr<USBDevice> usb(bool skipSg) {
        ::testing::internal::CaptureStderr();
        auto made = std::make_unique<USBDevice>(skipSg ? 1 : 0);
        ::testing::internal::GetCapturedStderr();
        made->SetLabel("SECUPD");
        return made;
    }

    ScratchDir root_;
    FixtureHost host_;
    zpkg_test::ScsiDisks disks_{root_.path(), 16};
    std::string device_ = "untouched";
    std::vector<std::string> texts_;
};

TEST_F(LabelSearch, SgModeReadsOnlyDisksBehindTheEmulatedAdapterAndLogsEachStep) {
    sg("sg0", {2, 0, 0, 0}, true);   // the controller's USB disk
    sg("sg1", {0, 0, 0, 0}, false);  // a SATA disk: never read, although it carries the label too
    sd("sda", {0, 0, 0, 0}, "SECUPD");
    sd("sdb", {2, 0, 0, 0}, "SECUPD");
    auto device = usb(false);

    ASSERT_TRUE(search(*device));
    EXPECT_EQ(device_, "/dev/sdb");
    EXPECT_THAT(texts_, ElementsAre("USBDevice::GetDeviceWithLabel Start", "USBDevice::GetAllSGDevices Start",
                                    "USBDevice::GetAllSGDevices sysfs_sg_dir exists",
                                    "USBDevice::GetAllSGDevices Start", "/dev/sdb", kSecupdText,
                                    "USBDevice::GetDeviceWithLabel -> found a device", "/dev/sdb",
                                    "USBDevice::GetDeviceWithLabel :End"));
}

TEST_F(LabelSearch, WholeDiskWithoutFatIsRetriedAsItsFirstPartition) {
    sd("sda", {0, 0, 0, 0}, "");
    zpkg_test::make_fat_image(node("sda1"), 32, 512, "SECUPD");
    auto device = usb(true);

    ASSERT_TRUE(search(*device));
    EXPECT_EQ(device_, "/dev/sda1");
    EXPECT_THAT(texts_, ElementsAre("USBDevice::GetDeviceWithLabel Start", "/dev/sda", kSecupdText,
                                    "USBDevice::GetDeviceWithLabel -> found a device", "/dev/sda1",
                                    "USBDevice::GetDeviceWithLabel :End"));
}

TEST_F(LabelSearch, LabelMatchesByItsPrefix) {
    struct Case {
        const char* disk;
        bool found;
    };
    const Case cases[] = {{"SECUPD", true}, {"SECUPDX", true}, {"SECUPD2026", true}, {"SECUP", false},
                          {"XSECUPD", false}};
    for (const Case& c : cases) {
        ScsiSim::instance().reset();
        device_ = "untouched";
        sd("sda", {0, 0, 0, 0}, c.disk);
        auto device = usb(true);
        ASSERT_TRUE(search(*device)) << c.disk;
        EXPECT_EQ(device_, c.found ? "/dev/sda" : "untouched") << c.disk;
    }
}

TEST_F(LabelSearch, OfTwoLabelledDisksTheEntryWhoseKeySortsFirstWins) {
    // sg10 sorts before sg2 byte-wise, so its disk wins although sda is scanned first.
    sg("sg2", {1, 0, 0, 0}, true);
    sg("sg10", {2, 0, 0, 0}, true);
    sd("sda", {1, 0, 0, 0}, "SECUPD");
    sd("sdb", {2, 0, 0, 0}, "SECUPD");
    auto sgMode = usb(false);
    ASSERT_TRUE(search(*sgMode));
    EXPECT_EQ(device_, "/dev/sdb");

    // In skip-sg mode the keys are the disk names.
    device_ = "untouched";
    auto skipSg = usb(true);
    ASSERT_TRUE(search(*skipSg));
    EXPECT_EQ(device_, "/dev/sda");
}

TEST_F(LabelSearch, NothingFoundStillEndsTheScanAndLeavesTheDeviceUnchanged) {
    sd("sda", {0, 0, 0, 0}, "OTHER");
    auto device = usb(true);
    ASSERT_TRUE(search(*device));
    EXPECT_EQ(device_, "untouched");
    EXPECT_THAT(texts_, ElementsAre("USBDevice::GetDeviceWithLabel Start", "/dev/sda",
                                    "OTHER      ", "USBDevice::GetDeviceWithLabel :End"));
}

TEST_F(LabelSearch, FailedScanStepsAreLoggedUnderUSBDevice) {
    // No sg node behind an emulated adapter.
    sg("sg0", {0, 0, 0, 0}, false);
    sd("sda", {0, 0, 0, 0}, "SECUPD");
    auto sgMode = usb(false);
    EXPECT_FALSE(search(*sgMode));
    EXPECT_EQ(texts_.back(), "USBDevice::GetEmulatedSGDevices failed");
    EXPECT_EQ(device_, "untouched");

    // No disk answers the SCSI requests.
    ScsiSim::instance().reset();
    auto skipSg = usb(true);
    EXPECT_FALSE(search(*skipSg));
    EXPECT_THAT(texts_, ElementsAre("USBDevice::GetDeviceWithLabel Start", "USBDevice::GetSDDevices failed"));
}

// ---- volumes whose boot sector or root directory does not add up: no label, and the search goes on

struct Damage {
    const char* name;
    int fatBits;
    // Bytes written over the image: (offset, bytes); offsets from kRootDir on are relative to the root directory.
    std::vector<std::pair<uint64_t, std::string>> patches;
    int probeResult;
};

constexpr uint64_t kRootDir = uint64_t{1} << 40;

class DamagedDisk : public LabelSearch, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDisk, GivesNoLabelAndTheSearchGoesOn) {
    const Damage& c = GetParam();
    sd("sda", {0, 0, 0, 0}, "");
    const std::string image = node("sda1");
    zpkg_test::make_fat_image(image, c.fatBits, 512, "SECUPD");
    const FatLayout l = zpkg_test::read_fat_layout(image);
    for (const auto& [offset, bytes] : c.patches)
        patch_file(image, offset >= kRootDir ? l.root_dir_offset() + (offset - kRootDir) : offset, bytes);

    EXPECT_EQ(probe(image), c.probeResult);
    EXPECT_EQ(ReadVolumeLabel(image), "");
    auto device = usb(true);
    ASSERT_TRUE(search(*device));
    EXPECT_EQ(device_, "untouched");
    EXPECT_THAT(texts_, ElementsAre("USBDevice::GetDeviceWithLabel Start", "/dev/sda", "",
                                    "USBDevice::GetDeviceWithLabel :End"));
}

INSTANTIATE_TEST_SUITE_P(
    BootSectors, DamagedDisk,
    ::testing::Values(
        Damage{"SectorsPerClusterZero", 16, {{13, std::string(1, '\0')}}, 0},
        Damage{"Fat32SectorsPerClusterZero", 32, {{13, std::string(1, '\0')}}, 0},
        Damage{"NoFats", 16, {{16, std::string(1, '\0')}}, 0},
        Damage{"Fat32NoFats", 32, {{16, std::string(1, '\0')}}, 0},
        Damage{"Fat32RootClusterZero", 32, {{44, le32_bytes(0)}}, 0},
        Damage{"Fat32RootClusterOne", 32, {{44, le32_bytes(1)}}, 0},
        // Counts whose differences would wrap: fewer total sectors than the FATs and root directory take.
        Damage{"TotalBelowFirstDataSector", 16, {{19, le16_bytes(3)}}, 0},
        Damage{"Fat32TotalBelowFirstDataSector", 32, {{19, le16_bytes(0)}, {32, le32_bytes(40)}}, 0},
        Damage{"ReservedSectorsBeyondTheVolume", 16, {{14, le16_bytes(0xFFFF)}}, 0},
        Damage{"SectorSize3072", 16, {{11, le16_bytes(3072)}}, -1},
        // A file entry with attribute 0 in front of the label ends the FAT16 root-directory scan.
        Damage{"Fat16FileWithAttributeZeroHidesTheLabel",
               16,
               {{kRootDir, zpkg_test::dir_entry("README  TXT", 0) + zpkg_test::dir_entry("SECUPD", kLabelAttribute)}},
               0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LabelSearch, BootSectorShorterThanASectorGivesNoLabel) {
    sd("sda", {0, 0, 0, 0}, "");
    zpkg_test::write_file(node("sda1"), std::string(100, 'F'));
    EXPECT_EQ(probe(node("sda1")), -1);
    auto device = usb(true);
    ASSERT_TRUE(search(*device));
    EXPECT_EQ(device_, "untouched");
}

}  // namespace
