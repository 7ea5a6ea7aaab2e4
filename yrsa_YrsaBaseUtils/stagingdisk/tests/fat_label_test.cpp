// The FAT label reader against images made by mkfs.vfat, read back by blkid and mlabel, and against boot sectors
// and root directories rewritten to the shapes a stray USB stick or a damaged volume can have.
#include "yrsa_YrsaBaseUtils/stagingdisk/fat_label.h"

#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <string>

using stagingdisk::FatVersion;
using zpkg_test::dir_entry;
using zpkg_test::FatLayout;
using zpkg_test::le16_bytes;
using zpkg_test::le32_bytes;
using zpkg_test::patch_file;
using zpkg_test::ScratchDir;

namespace {

// Attribute bytes for hand-written directory entries. Combined with kFile, kLabel gives 0x28,
// which the reader must not take for a label because it compares the whole byte.
constexpr uint8_t kLabel = 0x08;
constexpr uint8_t kFile = 0x20;
constexpr uint8_t kDirectory = 0x10;

// Everything one probe reports, copied out so that it outlives the reader and its buffers.
struct Probe {
    int result = 0;
    std::string label;  // empty: no label entry
    FatVersion version = FatVersion::None;
};

// Calls ProbeFatLabel directly because ReadFatLabel drops the return value and the FAT kind, which
// these tests need to tell "not FAT" (0) from "unreadable" (-1).
Probe probe(const std::string& path) {
    Probe p;
    stagingdisk::BlockReader reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char* entry = nullptr;
    p.result = stagingdisk::ProbeFatLabel(reader, 0, &entry, &p.version);
    // The text is taken while `reader` is alive; `entry` points into it.
    if (entry != nullptr) p.label = stagingdisk::FatLabelName(entry);
    return p;
}

// ---- images as mkfs.vfat makes them

struct MadeImage {
    int fatBits;
    int sectorSize;
    // The kind the reader must derive from the cluster count, stated apart from fatBits, which
    // goes to the image maker.
    FatVersion version;
};

class MkfsImage : public ::testing::TestWithParam<MadeImage> {};

TEST_P(MkfsImage, LabelIsTheNameFieldAndAgreesWithTheReferenceReaders) {
    const MadeImage& c = GetParam();
    ScratchDir dir;
    const std::string image = dir / "volume.img";
    zpkg_test::make_fat_image(image, c.fatBits, c.sectorSize, "KOV022");

    const Probe p = probe(image);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.version, c.version);
    // The reader keeps the padding: six characters and five blanks fill the 11-byte field. The two
    // reference readers below are compared with the bare name.
    EXPECT_EQ(p.label, "KOV022     ");
    EXPECT_EQ(stagingdisk::ReadFatLabel(image), "KOV022     ");
    EXPECT_EQ(zpkg_test::blkid_label(image), "KOV022");
    EXPECT_EQ(zpkg_test::mlabel_label(image), "KOV022");
}

// Each FAT kind is paired with each of the four sector sizes ProbeFatLabel accepts, so every
// multiplication by the sector size is tried with more than the usual 512.
INSTANTIATE_TEST_SUITE_P(
    KindsAndSectorSizes, MkfsImage,
    ::testing::Values(MadeImage{12, 512, FatVersion::Fat12}, MadeImage{12, 1024, FatVersion::Fat12},
                      MadeImage{12, 2048, FatVersion::Fat12}, MadeImage{12, 4096, FatVersion::Fat12},
                      MadeImage{16, 512, FatVersion::Fat16}, MadeImage{16, 1024, FatVersion::Fat16},
                      MadeImage{16, 2048, FatVersion::Fat16}, MadeImage{16, 4096, FatVersion::Fat16},
                      MadeImage{32, 512, FatVersion::Fat32}, MadeImage{32, 1024, FatVersion::Fat32},
                      MadeImage{32, 2048, FatVersion::Fat32}, MadeImage{32, 4096, FatVersion::Fat32}),
    [](const auto& info) {
        // Yields names such as Fat16Sector2048. GoogleTest wants them unique within the suite and
        // made of letters and digits.
        return "Fat" + std::to_string(info.param.fatBits) + "Sector" + std::to_string(info.param.sectorSize);
    });

TEST(FatLabel, OtherVolumesAndMissingNodesHaveNoLabel) {
    ScratchDir dir;
    zpkg_test::make_ext4_image(dir / "ext4.img");
    const Probe ext4 = probe(dir / "ext4.img");
    // A readable volume of another kind is no error: the type-text check returns 0 and the version
    // keeps the None set at the start.
    EXPECT_EQ(ext4.result, 0);
    EXPECT_EQ(ext4.version, FatVersion::None);
    EXPECT_EQ(ext4.label, "");
    EXPECT_EQ(stagingdisk::ReadFatLabel(dir / "ext4.img"), "");
    // The failed open hands an invalid descriptor to the other overload, which returns an empty
    // label before it builds a reader.
    EXPECT_EQ(stagingdisk::ReadFatLabel(dir / "no-such-node"), "");

    // Shorter than a boot sector: unreadable, not "not FAT".
    zpkg_test::write_file(dir / "short.img", std::string(100, 'x'));
    // 100 bytes cannot fill the 512-byte boot sector, so ReadBlock gives null and the probe stops
    // before it looks at the type text.
    EXPECT_EQ(probe(dir / "short.img").result, -1);
}

// Runs the same reads against a block device node, the kind of node the disk search meets, where
// the other tests here use plain files.
TEST(FatLabel, LoopDeviceNodeReadsLikeTheImage) {
    ScratchDir dir;
    const struct {
        int fatBits;  // 0: ext4
        int sectorSize;
        std::string label;
    } cases[] = {{12, 512, "KOV022     "}, {16, 2048, "KOV022     "}, {32, 4096, "KOV022     "}, {0, 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fatBits);
        // The FAT width in the name gives each case its own image file in the shared folder.
        const std::string image = dir / ("volume" + std::to_string(c.fatBits) + ".img");
        if (c.fatBits == 0) {
            zpkg_test::make_ext4_image(image);
        } else {
            zpkg_test::make_fat_image(image, c.fatBits, c.sectorSize, "KOV022");
        }
        std::string why;
        auto loop = zpkg_test::LoopDevice::attach(image, &why);
        // Skipping returns from the test body, so the remaining cases are not run either; those
        // already checked keep their results.
        if (!loop) GTEST_SKIP() << why;
        EXPECT_EQ(stagingdisk::ReadFatLabel(loop->node()), c.label);
        EXPECT_EQ(stagingdisk::ReadFatLabel(loop->node()), stagingdisk::ReadFatLabel(image));
        // The ext4 case carries no "KOV022" label to compare with.
        if (c.fatBits != 0) {
            EXPECT_EQ(zpkg_test::blkid_label(loop->node()), "KOV022");
        }
    }
}

// ---- which label entry counts

struct RootLayout {
    const char* name;
    int fatBits;
    // Each string is one 32-byte entry. Only the entries given are overwritten; the rest of the
    // directory stays as the image maker left it.
    std::vector<std::string> entries;  // written over the start of the root directory
    std::string label;
};

class RootDirectory : public ::testing::TestWithParam<RootLayout> {};

TEST_P(RootDirectory, LabelEntryRule) {
    const RootLayout& c = GetParam();
    ScratchDir dir;
    const std::string image = dir / "volume.img";
    zpkg_test::make_fat_image(image, c.fatBits, 512, "KOV022");
    const FatLayout l = zpkg_test::read_fat_layout(image);
    // A FAT32 root directory is an ordinary cluster chain in the data area, while FAT12/16 keep
    // theirs in a fixed region in front of it, so the patch goes to a different place.
    const uint64_t root = c.fatBits == 32 ? l.cluster_offset(l.root_cluster) : l.root_dir_offset();
    std::string bytes;
    for (const auto& e : c.entries) bytes += e;
    patch_file(image, root, bytes);

    EXPECT_EQ(stagingdisk::ReadFatLabel(image), c.label);
}

// The same three entries on FAT16 and FAT32 show the opposite rules: FAT16 walks on and overwrites
// KOV022 with KOV0222, FAT32 stops at KOV022. "GONE" has attribute 0 and ends the walk before the
// label behind it is seen. The zero-byte case passes the length 11 explicitly, since a string
// built from the bare literal would stop at its first zero; 11 name bytes, the attribute and 20
// filler bytes make up the 32.
INSTANTIATE_TEST_SUITE_P(
    Entries, RootDirectory,
    ::testing::Values(
        RootLayout{"Fat16LastLabelBeforeTheEmptyEntryWins", 16,
                   {dir_entry("KOV022", kLabel), dir_entry("FILE", kFile), dir_entry("KOV0222", kLabel)},
                   "KOV0222    "},
        RootLayout{"Fat12LastLabelBeforeTheEmptyEntryWins", 12,
                   {dir_entry("KOV022", kLabel), dir_entry("KOV0223", kLabel)}, "KOV0223    "},
        RootLayout{"Fat32FirstLabelWins", 32,
                   {dir_entry("KOV022", kLabel), dir_entry("FILE", kFile), dir_entry("KOV0222", kLabel)},
                   "KOV022     "},
        RootLayout{"Fat16EmptyFirstEntryHidesTheLabel", 16,
                   {dir_entry("GONE", 0), dir_entry("KOV022", kLabel)}, ""},
        RootLayout{"Fat32EmptyFirstEntryHidesTheLabel", 32,
                   {dir_entry("GONE", 0), dir_entry("KOV022", kLabel)}, ""},
        RootLayout{"OnlyAttributeEightIsALabel", 16,
                   {dir_entry("KOV022", kLabel | kFile), dir_entry("SUBDIR", kDirectory)}, ""},
        RootLayout{"NameStopsAtAZeroByte", 16, {std::string("KOV\0\0\0\0\0\0\0\0", 11) + '\x08' + std::string(20, 'x')},
                   "KOV"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FAT32 root directory that runs over `clusters` clusters of file entries, with the label at the start of the
// last one.
std::string fat32_with_label_in_cluster(const ScratchDir& dir, int clusters) {
    const std::string image = dir / "deep.img";
    zpkg_test::make_fat_image(image, 32, 512, "KOV022");
    const FatLayout l = zpkg_test::read_fat_layout(image);
    std::string filler;
    // The filler must occupy the whole cluster: a single entry with attribute 0 would end the
    // search there instead of sending it to the next cluster. Repeated names do no harm, as the
    // reader looks at the attribute alone.
    for (uint64_t i = 0; i < l.cluster_bytes() / 32; ++i) filler += dir_entry("FILE" + std::to_string(i % 10), kFile);
    std::string fat;
    for (int i = 0; i < clusters; ++i) {
        const uint32_t cluster = l.root_cluster + static_cast<uint32_t>(i);
        const bool last = i == clusters - 1;
        // The filler also overwrites the label the image was made with, leaving DEEP as the one to
        // find. In the last cluster a single entry is enough, because the FAT32 search stops at
        // its first label.
        patch_file(image, l.cluster_offset(cluster), last ? dir_entry("DEEP", kLabel) : filler);
        // Clusters are chained in rising order. With the root at 2 and three clusters, the entries
        // for 2, 3 and 4 hold 3, 4 and the end mark.
        fat += le32_bytes(last ? 0x0FFFFFFF : cluster + 1);
    }
    // The chained clusters are neighbours, so their 4-byte FAT entries form one run that starts at
    // the root cluster's own entry.
    patch_file(image, l.fat_offset() + l.root_cluster * 4, fat);
    return image;
}

TEST(FatLabel, Fat32RootChainIsFollowedForAtMost99Clusters) {
    {
        ScratchDir dir;
        // Rounds 0 to 98 visit 99 clusters, so the label in the 99th is found in the very last
        // round.
        EXPECT_EQ(stagingdisk::ReadFatLabel(fat32_with_label_in_cluster(dir, 99)), "DEEP       ");
    }
    {
        ScratchDir dir;
        // The last round still reads the link to the 100th cluster, but the loop ends before that
        // cluster is looked at.
        EXPECT_EQ(stagingdisk::ReadFatLabel(fat32_with_label_in_cluster(dir, 100)), "");
    }
}

// ---- boot sectors that do not add up

struct Damage {
    const char* name;
    int fatBits;
    // Bytes written over the image: (offset, bytes); an offset of UINT64_MAX means "the root cluster's FAT entry".
    std::vector<std::pair<uint64_t, std::string>> patches;
    // -1 is expected for an unsupported sector size; counts or cluster numbers that do not fit
    // give 0.
    int result;
};

constexpr uint64_t kRootFatEntry = UINT64_MAX;

class DamagedVolume : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedVolume, GivesNoLabel) {
    const Damage& c = GetParam();
    ScratchDir dir;
    const std::string image = dir / "volume.img";
    zpkg_test::make_fat_image(image, c.fatBits, 512, "KOV022");
    const FatLayout l = zpkg_test::read_fat_layout(image);
    for (const auto& [offset, bytes] : c.patches)
        patch_file(image, offset == kRootFatEntry ? l.fat_offset() + l.root_cluster * 4 : offset, bytes);

    const Probe p = probe(image);
    EXPECT_EQ(p.result, c.result);
    // The label entry itself is still in the image, since the patches below touch the boot sector
    // alone. An empty label therefore shows that the boot sector checks stopped the search.
    EXPECT_EQ(p.label, "");
}

// The offsets are those read_geometry uses: 11 sector size, 13 sectors per cluster, 16 FAT count,
// 19 and 32 total sectors, 44 root cluster. The FAT32 total needs two patches, because the 32-bit
// count at 32 is read only when the 16-bit one at 19 is zero. Root clusters 0 and 1 lie below the
// first data cluster, 0x0FFFFFF0 above the last. 3072 is a multiple of 512 but not one of the four
// accepted sizes.
INSTANTIATE_TEST_SUITE_P(
    BootSectors, DamagedVolume,
    ::testing::Values(
        Damage{"SectorsPerClusterZero", 16, {{13, std::string(1, '\0')}}, 0},
        Damage{"Fat32SectorsPerClusterZero", 32, {{13, std::string(1, '\0')}}, 0},
        Damage{"NoFats", 16, {{16, std::string(1, '\0')}}, 0},
        Damage{"TotalBelowFirstDataSector", 16, {{19, le16_bytes(3)}}, 0},
        Damage{"Fat32TotalBelowFirstDataSector", 32, {{19, le16_bytes(0)}, {32, le32_bytes(40)}}, 0},
        Damage{"Fat32RootClusterZero", 32, {{44, le32_bytes(0)}}, 0},
        Damage{"Fat32RootClusterOne", 32, {{44, le32_bytes(1)}}, 0},
        Damage{"Fat32RootClusterBeyondTheVolume", 32, {{44, le32_bytes(0x0FFFFFF0)}}, 0},
        Damage{"SectorSize3072", 16, {{11, le16_bytes(3072)}}, -1},
        Damage{"SectorSizeZero", 16, {{11, le16_bytes(0)}}, -1},
        Damage{"NoFatTypeText", 16, {{54, "NTFS    "}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FatLabel, Fat32ChainPointingPastTheImageEndsTheSearch) {
    ScratchDir dir;
    const std::string image = dir / "volume.img";
    zpkg_test::make_fat_image(image, 32, 512, "KOV022");
    const FatLayout l = zpkg_test::read_fat_layout(image);
    std::string files;
    // A full cluster of file entries, so that the walk reaches its end and the chain is followed.
    for (uint64_t i = 0; i < l.cluster_bytes() / 32; ++i) files += dir_entry("FILE", kFile);
    patch_file(image, l.cluster_offset(l.root_cluster), files);
    // The next cluster is a valid number, but the node ends long before it.
    patch_file(image, l.fat_offset() + l.root_cluster * 4, le32_bytes(60000));
    // Cut right behind the root cluster: boot sector, FAT and root stay readable, and the first
    // read that fails is the one for cluster 60000.
    std::filesystem::resize_file(image, l.cluster_offset(l.root_cluster) + l.cluster_bytes());

    const Probe p = probe(image);
    // A directory cluster that cannot be read ends the search with 0.
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.label, "");
}

// ---- the two buffers

TEST(ReadBlock, ServesTheStartFromOneBufferAndTheRestThroughAWindow) {
    ScratchDir dir;
    // 0x20000 is 131072 bytes, well past the 69632 of the start buffer, which leaves room for
    // reads through the window.
    std::string bytes(0x20000, '\0');
    // Mixing in i >> 8 keeps the pattern from repeating every 256 bytes, so a read from the wrong
    // offset would show up.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) ^ (i >> 8));
    const std::string path = dir / "node";
    zpkg_test::write_file(path, bytes);
    stagingdisk::BlockReader reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));

    uint32_t got = 0;
    const unsigned char* p = stagingdisk::ReadBlock(reader, 100, 5000, &got);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(got, 5000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), got), bytes.substr(100, 5000));
    // The buffer is filled from offset 0, not from the requested 100: 100 + 5000 bytes.
    EXPECT_EQ(reader.startCount, 5100u);

    // A read ending exactly at the start buffer's end still comes from it.
    p = stagingdisk::ReadBlock(reader, stagingdisk::kStartBufferBytes - 16, 16, &got);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 16), bytes.substr(stagingdisk::kStartBufferBytes - 16, 16));
    // The larger request refilled the same buffer, now up to its full size.
    EXPECT_EQ(reader.startCount, stagingdisk::kStartBufferBytes);

    // One byte further and it goes through the window, cut to the window's size.
    p = stagingdisk::ReadBlock(reader, stagingdisk::kStartBufferBytes - 16, 10000, &got);
    ASSERT_NE(p, nullptr);
    // The window now starts at 69616 and holds 4096 bytes, up to 73711; the checks below rely on
    // that.
    EXPECT_EQ(got, stagingdisk::kWindowBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), got),
              bytes.substr(stagingdisk::kStartBufferBytes - 16, stagingdisk::kWindowBytes));

    // A range the window holds is served without reading the node again: rewritten bytes are not seen.
    patch_file(path, stagingdisk::kStartBufferBytes, std::string(64, 'Z'));
    p = stagingdisk::ReadBlock(reader, stagingdisk::kStartBufferBytes, 64, &got);
    ASSERT_NE(p, nullptr);
    // Offset 69632 is 16 bytes into the window, so the old pattern comes back and not the 'Z'
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 64), bytes.substr(stagingdisk::kStartBufferBytes, 64));

    // Ranges past the node's end are not there.
    EXPECT_EQ(stagingdisk::ReadBlock(reader, bytes.size() - 10, 20), nullptr);
    // Unchecked, the sum would wrap to 11 and look like a read from the very start of the node.
    EXPECT_EQ(stagingdisk::ReadBlock(reader, UINT64_MAX - 4, 16), nullptr);
}

TEST(ReadBlock, ShortNodeGivesNoStartBuffer) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "node", std::string(1000, 'a'));
    stagingdisk::BlockReader reader(::open((dir / "node").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(stagingdisk::ReadBlock(reader, 0, 2000), nullptr);
    // The failed call left 1000 bytes counted in the start buffer, exactly what this request
    // needs, so it is served without another read.
    EXPECT_NE(stagingdisk::ReadBlock(reader, 0, 1000), nullptr);
}

}  // namespace
