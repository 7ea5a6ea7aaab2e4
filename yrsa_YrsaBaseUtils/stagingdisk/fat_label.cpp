/*
 * Looks up a FAT volume label through positional reads on a single descriptor. ReadFatLabel gives
 * the descriptor to a reader that lives for one lookup; ProbeFatLabel checks the boot sector,
 * works out the layout and walks the root directory, while ReadBlock picks the buffer that serves
 * each request. Both buffers are overwritten in place by later reads, so whatever must outlast the
 * next read is copied out first: the geometry into a struct, the label entry into the reader. The
 * entry handed back therefore points into the reader and has to be turned into text before the
 * reader goes away.
 */
#include "yrsa_YrsaBaseUtils/stagingdisk/fat_label.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace stagingdisk {

namespace {

constexpr uint32_t kBootSectorBytes = 512;
constexpr uint8_t kLabelAttribute = 0x08;
// The attribute byte directly follows the 11-byte name, hence the same number as kNameBytes.
constexpr uint32_t kAttributeOffset = 11;
constexpr uint32_t kNameBytes = 11;
constexpr int kMaxRootClusters = 99;
// Both limits are inclusive: 4084 clusters is still FAT12, 4085 is FAT16.
constexpr uint64_t kFat12MaxClusters = 4084;
constexpr uint64_t kFat16MaxClusters = 65524;
constexpr uint32_t kFat32ClusterMask = 0x0FFFFFFF;
constexpr uint32_t kFirstDataCluster = 2;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Reads `length` bytes at `offset`, going on after short reads; the number of bytes read (fewer at the node's end
// or on an error).
uint32_t read_at(int fd, unsigned char* into, uint32_t length, uint64_t offset) {
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // End of node and error both keep what was read so far; callers compare the count with
        // what they need.
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// Compares just the length of `text`, so "MSWIN" also accepts longer names that begin with it,
// while the blanks in "FAT32   " must match.
bool has_text(const unsigned char* boot, uint32_t at, const char* text) {
    return std::memcmp(boot + at, text, std::strlen(text)) == 0;
}

// The fields of the boot sector the reader uses, read once: the sector's buffer may be refilled later.
struct Geometry {
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t rootEntries = 0;
    uint64_t totalSectors = 0;
    uint64_t sectorsPerFat = 0;
    uint32_t rootCluster = 0;
};

Geometry read_geometry(const unsigned char* boot) {
    Geometry g;
    g.bytesPerSector = le16(boot + 11);
    g.sectorsPerCluster = boot[13];
    g.reservedSectors = le16(boot + 14);
    g.fatCount = boot[16];
    g.rootEntries = le16(boot + 17);
    g.totalSectors = le16(boot + 19);
    // A zero 16-bit count means the real one is in the 32-bit field; the FAT size below follows
    // the same rule.
    if (g.totalSectors == 0) g.totalSectors = le32(boot + 32);
    g.sectorsPerFat = le16(boot + 22);
    if (g.sectorsPerFat == 0) g.sectorsPerFat = le32(boot + 36);
    g.rootCluster = le32(boot + 44);
    return g;
}

// Going means the whole range was visited, Ended that the visitor stopped, Failed that a piece
// could not be read. The FAT32 search follows the cluster chain on Going alone.
enum class Walk { Going, Ended, Failed };

// Walks the directory entries of [offset, offset + bytes) piece by piece as the buffers serve them. `visit` sees
// each entry and returns false to end the walk.
template <typename Visit>
Walk walk_entries(BlockReader& reader, uint64_t offset, uint64_t bytes, Visit&& visit) {
    uint64_t done = 0;
    while (done + kDirEntryBytes <= bytes) {
        const uint64_t left = bytes - done;
        // The cap keeps the cast lossless. A 16384-byte root directory inside the start buffer
        // comes as one piece; further out the window serves it as four pieces of 128 entries.
        const uint32_t ask = left > kStartBufferBytes ? kStartBufferBytes : static_cast<uint32_t>(left);
        uint32_t got = 0;
        const unsigned char* piece = ReadBlock(reader, offset + done, ask, &got);
        if (piece == nullptr) return Walk::Failed;
        const uint32_t entries = got / kDirEntryBytes;
        // Without a whole entry `done` would stand still and the loop would not end.
        if (entries == 0) return Walk::Failed;
        for (uint32_t i = 0; i < entries; ++i) {
            if (!visit(piece + static_cast<size_t>(i) * kDirEntryBytes)) return Walk::Ended;
        }
        done += static_cast<uint64_t>(entries) * kDirEntryBytes;
    }
    return Walk::Going;
}

}  // namespace

unsigned char* ReadBlock(BlockReader& reader, uint64_t offset, uint32_t length, uint32_t* available) {
    // Written as a subtraction so that the check itself cannot wrap.
    if (offset > std::numeric_limits<uint64_t>::max() - length) return nullptr;
    const uint64_t end = offset + length;
    if (end <= kStartBufferBytes) {
        if (!reader.start) reader.start = std::make_unique<unsigned char[]>(kStartBufferBytes);
        if (reader.startCount < end) {
            reader.startCount = read_at(reader.fd.get(), reader.start.get(), static_cast<uint32_t>(end), 0);
            // startCount keeps the short count, so a later request that ends within those bytes is
            // still served.
            if (reader.startCount < end) return nullptr;
        }
        if (available != nullptr) *available = length;
        return reader.start.get() + offset;
    }

    const uint32_t cut = length > kWindowBytes ? kWindowBytes : length;
    if (!reader.window) reader.window = std::make_unique<unsigned char[]>(kWindowBytes);
    // The whole cut range must lie in the window; a partial overlap is read afresh at the new
    // offset.
    const bool held = reader.windowCount != 0 && offset >= reader.windowOffset &&
                      offset + cut <= reader.windowOffset + reader.windowCount;
    if (!held) {
        reader.windowOffset = offset;
        reader.windowCount = read_at(reader.fd.get(), reader.window.get(), cut, offset);
        if (reader.windowCount < cut) return nullptr;
    }
    if (available != nullptr) *available = cut;
    return reader.window.get() + (offset - reader.windowOffset);
}

int ProbeFatLabel(BlockReader& reader, uint64_t offset, unsigned char** entry, FatVersion* version) {
    // Set before the first return, so each early exit reports None.
    if (version != nullptr) *version = FatVersion::None;
    const unsigned char* boot = ReadBlock(reader, offset, kBootSectorBytes);
    if (boot == nullptr) return -1;

    const bool isFat = has_text(boot, 82, "MSWIN") || has_text(boot, 82, "FAT32   ") ||
                       has_text(boot, 54, "FAT16   ") || has_text(boot, 54, "MSDOS") || has_text(boot, 54, "FAT12   ");
    if (!isFat) return 0;

    const Geometry g = read_geometry(boot);
    // Besides limiting the sizes, this rules out a zero divisor in the rounding below.
    if (g.bytesPerSector != 512 && g.bytesPerSector != 1024 && g.bytesPerSector != 2048 && g.bytesPerSector != 4096)
        return -1;

    // A volume whose counts do not add up is not one the controller made: no label rather than a division by zero
    // or a cluster count that wrapped around.
    if (g.sectorsPerCluster == 0 || g.fatCount == 0) return 0;
    // Rounded up to whole sectors: 100 entries take 3200 bytes, which is 7 sectors of 512.
    const uint64_t rootDirSectors =
        (static_cast<uint64_t>(g.rootEntries) * kDirEntryBytes + g.bytesPerSector - 1) / g.bytesPerSector;
    const uint64_t firstDataSector = g.reservedSectors + static_cast<uint64_t>(g.fatCount) * g.sectorsPerFat;
    // The subtraction below is unsigned and would wrap to a huge cluster count.
    if (g.totalSectors < firstDataSector + rootDirSectors) return 0;
    // With 20480 sectors, 1 reserved, 2 FATs of 20, 32 root sectors and 4 sectors per cluster:
    // (20480 - 32 - 41) / 4 = 5101, so FAT16, whatever the type text says.
    const uint64_t clusterCount = (g.totalSectors - rootDirSectors - firstDataSector) / g.sectorsPerCluster;

    const FatVersion kind = clusterCount <= kFat12MaxClusters   ? FatVersion::Fat12
                            : clusterCount <= kFat16MaxClusters ? FatVersion::Fat16
                                                                : FatVersion::Fat32;
    if (version != nullptr) *version = kind;

    if (kind != FatVersion::Fat32) {
        // The last label entry before the first empty one wins. A piece of the root directory that cannot be read
        // ends the walk like an empty entry.
        bool labelled = false;
        // On FAT12/16 the root directory starts right after the FATs. The walk's result is not
        // needed: a label copied before a failed read still counts.
        walk_entries(reader, offset + firstDataSector * g.bytesPerSector,
                     static_cast<uint64_t>(g.rootEntries) * kDirEntryBytes, [&](const unsigned char* e) {
                         if (e[kAttributeOffset] == 0) return false;
                         if (e[kAttributeOffset] == kLabelAttribute) {
                             std::memcpy(reader.labelEntry, e, kDirEntryBytes);
                             labelled = true;
                         }
                         return true;
                     });
        if (labelled) *entry = reader.labelEntry;
        return 0;
    }

    // Data clusters are numbered from 2; anything outside them (including the end-of-chain marks) ends the chain.
    const uint64_t lastCluster = clusterCount + kFirstDataCluster - 1;
    const uint64_t clusterBytes = static_cast<uint64_t>(g.bytesPerSector) * g.sectorsPerCluster;
    uint64_t cluster = g.rootCluster;
    // The limit also stops a chain that loops back on itself.
    for (int round = 0; round < kMaxRootClusters; ++round) {
        // Checked before the subtraction of 2 below, which would wrap for clusters 0 and 1.
        if (cluster < kFirstDataCluster || cluster > lastCluster) return 0;
        const uint64_t at =
            offset + (firstDataSector + (cluster - kFirstDataCluster) * g.sectorsPerCluster) * g.bytesPerSector;
        bool labelled = false;
        const Walk walk = walk_entries(reader, at, clusterBytes, [&](const unsigned char* e) {
            if (e[kAttributeOffset] == 0) return false;
            if (e[kAttributeOffset] != kLabelAttribute) return true;
            std::memcpy(reader.labelEntry, e, kDirEntryBytes);
            labelled = true;
            return false;
        });
        if (labelled) {
            *entry = reader.labelEntry;
            return 0;
        }
        // Ended without a label means an entry with attribute 0, which closes the directory even
        // if the chain goes on.
        if (walk != Walk::Going) return 0;
        const unsigned char* next =
            ReadBlock(reader, offset + static_cast<uint64_t>(g.reservedSectors) * g.bytesPerSector + cluster * 4, 4);
        if (next == nullptr) return 0;
        // The top four bits are not part of the cluster number. An end mark such as 0x0FFFFFFF
        // stays above lastCluster and ends the next round.
        cluster = le32(next) & kFat32ClusterMask;
        if (cluster == 0) return 0;
    }
    return 0;
}

std::string FatLabelName(const unsigned char* entry) {
    const auto* name = reinterpret_cast<const char*>(entry);
    // The name field has no terminator of its own, so the search is bounded to its 11 bytes.
    const void* zero = std::memchr(name, 0, kNameBytes);
    return std::string(name, zero != nullptr ? static_cast<const char*>(zero) : name + kNameBytes);
}

std::string ReadFatLabel(const std::string& path, LabelText text) {
    return ReadFatLabel(sysio::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), text);
}

std::string ReadFatLabel(sysio::UniqueFd node, LabelText text) {
    if (!node.valid()) return {};
    // Ownership moves to the reader's own descriptor member, so it is closed once, on return.
    BlockReader reader(node.release());
    unsigned char* entry = nullptr;
    // The result can be ignored: on -1 `entry` stays null, which reads the same as no label.
    ProbeFatLabel(reader, 0, &entry);
    return entry != nullptr ? text(entry) : std::string();
}

}  // namespace stagingdisk
