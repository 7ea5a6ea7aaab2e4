/*
 * Builds small disk images by sizing a file, running a host tool on it and, for a partitioned
 * disk, copying a file system in at its offset. The builders go through run_or_throw, which turns
 * a failing tool into an exception, while the label readers and LoopDevice use run_tool and judge
 * the result themselves. read_fat_layout takes the offsets from the boot sector, and patch_file
 * with the byte helpers can then rewrite chosen places.
 */
#include "test_support/fat_image/fat_image.h"

#include "test_support/fs_helpers.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace zpkg_test {

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void run_or_throw(const std::vector<std::string>& argv) {
    sysio::SpawnOptions options;
    options.timeout = std::chrono::seconds(60);
    const sysio::SpawnResult result = sysio::spawn(argv, options);
    if (!result.started || result.exit_code() != 0) {
        std::string command;
        for (const auto& arg : argv) command += arg + " ";
        throw std::runtime_error("fixture tool failed: " + command + ": " + result.err);
    }
}

void resize(const std::string& path, uint64_t bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // resize_file needs a file that exists; the bytes it adds read as zeros.
    write_file(path, "");
    std::filesystem::resize_file(path, bytes);
}

uint16_t le16(const std::string& s, size_t at) {
    // Each char goes through uint8_t first, since a signed char of 0x80 or more would spread its
    // sign into the high byte. The bytes 00 02 give 0x0200, which is 512.
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | (static_cast<uint32_t>(le16(s, at + 2)) << 16); }

}  // namespace

std::string run_tool(const std::vector<std::string>& argv, int* status) {
    sysio::SpawnOptions options;
    options.timeout = std::chrono::seconds(60);
    const sysio::SpawnResult result = sysio::spawn(argv, options);
    if (status != nullptr) *status = result.started ? result.exit_code() : -1;
    return result.out;
}

uint64_t make_fat_image(const std::string& path, int fatBits, int sectorSize, const std::string& label) {
    // Sector counts that give each FAT kind its cluster count with one sector per cluster.
    const uint64_t sectors = fatBits == 12 ? 2048 : fatBits == 16 ? 8192 : 72000;
    // With 512-byte sectors this is 1 MiB for FAT12, 4 MiB for FAT16 and 36,864,000 bytes for
    // FAT32. FAT12 must stay below 4085 clusters and FAT32 needs at least 65525, so a changed
    // sector count must keep to those limits.
    const uint64_t bytes = sectors * static_cast<uint64_t>(sectorSize);
    resize(path, bytes);
    run_or_throw({"mkfs.vfat", "-F", std::to_string(fatBits), "-S", std::to_string(sectorSize), "-s", "1", "-n",
                  label, path});
    return bytes;
}

void make_ext4_image(const std::string& path) {
    resize(path, 4 << 20);
    // -F makes mkfs.ext4 accept a regular file in place of a block device.
    run_or_throw({"mkfs.ext4", "-q", "-F", path});
}

uint64_t make_partitioned_disk(const std::string& diskPath, const std::string& partitionImage) {
    constexpr uint64_t kStartSector = 2048;
    const std::string partition = read_file(partitionImage);
    resize(diskPath, kStartSector * 512 + partition.size());
    const std::string script = diskPath + ".sfdisk";
    // No size is given, so the partition takes the rest of the disk, which was sized as 1,048,576
    // bytes plus the partition image.
    write_file(script, "label: dos\nstart=" + std::to_string(kStartSector) + ", type=c\n");
    run_or_throw({"/bin/sh", "-c", "sfdisk -q '" + diskPath + "' < '" + script + "'"});
    // Written after sfdisk has made the table; it starts at byte 1,048,576 and so leaves the MBR
    // in sector 0 as it is.
    patch_file(diskPath, kStartSector * 512, partition);
    return kStartSector * 512;
}

void patch_file(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    // The file is opened without O_TRUNC or O_CREAT, so bytes outside the range stay and a missing
    // file is an error. A range past the end makes the file longer.
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot patch " + path);
}

std::string le16_bytes(uint16_t value) {
    return {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}

std::string le32_bytes(uint32_t value) {
    // Low half first: 0x12345678 gives the bytes 78 56 34 12.
    return le16_bytes(static_cast<uint16_t>(value & 0xffff)) + le16_bytes(static_cast<uint16_t>(value >> 16));
}

std::string dir_entry(const std::string& name, uint8_t attribute) {
    std::string entry(32, '\0');
    std::string padded = name;
    // Cuts a longer name as well as padding a shorter one. No dot is handled, so the caller passes
    // the on-disk form, such as "README  TXT".
    padded.resize(11, ' ');
    entry.replace(0, 11, padded);
    entry[11] = static_cast<char>(attribute);
    return entry;
}

FatLayout read_fat_layout(const std::string& path) {
    std::string boot(512, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open counts as -1 bytes read, so one check below covers it and a short read.
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, boot.data(), boot.size(), 0);
    if (fd >= 0) ::close(fd);
    if (n != 512) throw std::runtime_error("no boot sector in " + path);
    FatLayout l;
    l.bytes_per_sector = le16(boot, 11);
    l.sectors_per_cluster = static_cast<uint8_t>(boot[13]);
    l.reserved_sectors = le16(boot, 14);
    l.fat_count = static_cast<uint8_t>(boot[16]);
    l.root_entries = le16(boot, 17);
    // FAT32 leaves the 16-bit count at offset 22 zero and keeps its count in the 32-bit field at
    // 36.
    l.sectors_per_fat = le16(boot, 22) != 0 ? le16(boot, 22) : le32(boot, 36);
    // Means something on FAT32 only; on FAT12 and FAT16 these bytes are part of the volume label.
    l.root_cluster = le32(boot, 44);
    // With 32 reserved sectors and 2 FATs of 563 sectors, the result is 32 + 1126 = 1158.
    l.first_data_sector = l.reserved_sectors + static_cast<uint64_t>(l.fat_count) * l.sectors_per_fat;
    return l;
}

std::string blkid_label(const std::string& path) {
    // /dev/null as the cache file makes blkid read the image itself, not an answer remembered from
    // an earlier image at this path.
    return trimmed(run_tool({"blkid", "-c", "/dev/null", "-o", "value", "-s", "LABEL", path}));
}

std::string mlabel_label(const std::string& image) {
    // "Volume label is KOV022     " (mtools pads the name field)
    const std::string out = run_tool({"mlabel", "-s", "-i", image, "::"});
    const std::string marker = "Volume label is ";
    const size_t at = out.find(marker);
    return at == std::string::npos ? std::string() : trimmed(out.substr(at + marker.size()));
}

std::optional<LoopDevice> LoopDevice::attach(const std::string& image, std::string* why) {
    int status = -1;
    const std::string node = trimmed(run_tool({"losetup", "--find", "--show", "--read-only", image}, &status));
    if (status != 0 || node.empty()) {
        if (why != nullptr) *why = "losetup could not attach a loop device here (exit " + std::to_string(status) + ")";
        return std::nullopt;
    }
    return LoopDevice(node);
}

// A moved-from string may keep its text, so it is cleared; otherwise both objects would detach the
// same node.
LoopDevice::LoopDevice(LoopDevice&& other) noexcept : node_(std::move(other.node_)) { other.node_.clear(); }

LoopDevice::~LoopDevice() {
    if (!node_.empty()) run_tool({"losetup", "--detach", node_});
}

}  // namespace zpkg_test
