#pragma once

// Disk images for the staging-disk search, made by the host's own tools (mkfs.vfat, mkfs.ext4, sfdisk) and read
// back by its reference readers (blkid, mlabel), plus read-only loop devices over them. Builders throw on failure:
// a fixture that cannot be made is a broken test, not a finding.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

// Runs a program (no shell) and returns its standard output; `status` receives its exit code (-1 when it did not
// start or did not exit normally).
std::string run_tool(const std::vector<std::string>& argv, int* status = nullptr);

// A FAT image made by "mkfs.vfat -F <fatBits> -S <sectorSize> -s 1 -n <label>", one sector per cluster, sized so
// that its cluster count fits the FAT kind. Returns the image's size in bytes.
uint64_t make_fat_image(const std::string& path, int fatBits, int sectorSize, const std::string& label);
// An ext4 image of 4 MiB.
void make_ext4_image(const std::string& path);
// A whole-disk image: an MBR (sfdisk) with one FAT partition of type c starting at sector 2048, whose bytes are
// the image at `partitionImage`. Returns the partition's byte offset.
uint64_t make_partitioned_disk(const std::string& diskPath, const std::string& partitionImage);

// Overwrites bytes of a file in place.
void patch_file(const std::string& path, uint64_t offset, const std::string& bytes);
std::string le16_bytes(uint16_t value);
std::string le32_bytes(uint32_t value);
// A 32-byte directory entry: the 11-byte name (blank-padded) and the attribute byte.
std::string dir_entry(const std::string& name, uint8_t attribute);

// The layout of a FAT image as its boot sector gives it, for tests that rewrite parts of it.
struct FatLayout {
    uint32_t bytes_per_sector = 0;
    uint32_t sectors_per_cluster = 0;
    uint32_t reserved_sectors = 0;
    uint32_t fat_count = 0;
    uint32_t root_entries = 0;
    uint64_t sectors_per_fat = 0;
    uint32_t root_cluster = 0;
    uint64_t first_data_sector = 0;  // reserved + FATs x sectors per FAT: the FAT12/16 root directory

    uint64_t fat_offset() const { return static_cast<uint64_t>(reserved_sectors) * bytes_per_sector; }
    uint64_t root_dir_offset() const { return first_data_sector * bytes_per_sector; }
    uint64_t cluster_bytes() const { return static_cast<uint64_t>(bytes_per_sector) * sectors_per_cluster; }
    // Byte offset of a FAT32 data cluster (clusters count from 2; the FAT32 root directory has no fixed area).
    uint64_t cluster_offset(uint32_t cluster) const {
        return (first_data_sector + static_cast<uint64_t>(cluster - 2) * sectors_per_cluster) * bytes_per_sector;
    }
};
FatLayout read_fat_layout(const std::string& path);

// The label as `blkid -o value -s LABEL` and as `mlabel -s -i <image> ::` report it (trimmed).
std::string blkid_label(const std::string& path);
std::string mlabel_label(const std::string& image);

// A read-only loop device over an image, detached at the end of its life.
class LoopDevice {
public:
    // Nothing (and the reason in `why`) when this machine gives no loop device.
    static std::optional<LoopDevice> attach(const std::string& image, std::string* why);
    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&&) = delete;
    ~LoopDevice();

    const std::string& node() const { return node_; }

private:
    explicit LoopDevice(std::string node) : node_(std::move(node)) {}
    std::string node_;
};

}  // namespace zpkg_test
