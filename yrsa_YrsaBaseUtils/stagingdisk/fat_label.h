// The FAT volume-label reader behind both staging-disk searches (the device module's staging library and the
// package executable's update-control collector), each of which gives it its own names.
//
// The reader looks only at the boot sector and the root directory, the way the controller's staging partitions are
// made (FAT12, FAT16 or FAT32 with a volume-label entry in the root directory). It reads every SCSI disk of the
// host, so any USB stick reaches it: every count and offset the boot sector gives is checked before it is used,
// and a volume whose geometry does not add up simply has no label.
#pragma once

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <cstdint>
#include <memory>
#include <string>

namespace stagingdisk {

// Reads that end within this many bytes of the node's start are served from one buffer filled from offset 0.
inline constexpr uint32_t kStartBufferBytes = 0x11000;
// Reads further out go through a window of this size; longer requests are cut to it.
inline constexpr uint32_t kWindowBytes = 4096;
inline constexpr uint32_t kDirEntryBytes = 32;

// One label read of one node: the open descriptor (owned: closed with the reader) and its two buffers, allocated
// on first use.
struct BlockReader {
    BlockReader() = default;
    explicit BlockReader(int descriptor) : fd(descriptor) {}
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    sysio::UniqueFd fd;
    std::unique_ptr<unsigned char[]> start;  // kStartBufferBytes, node bytes from offset 0
    uint32_t startCount = 0;                 // bytes of `start` that hold node data
    std::unique_ptr<unsigned char[]> window; // kWindowBytes
    uint64_t windowOffset = 0;               // node offset of window[0]
    uint32_t windowCount = 0;                // bytes of `window` that hold node data
    // The label entry found last, kept here because the window it was read into is reused for later reads.
    unsigned char labelEntry[kDirEntryBytes] = {};
};

// Pointer to the node's bytes at `offset`, or null when they cannot all be read.
// - offset + length within kStartBufferBytes: served from the start buffer, which is (re)filled from offset 0 up
//   to offset + length when it holds fewer bytes.
// - otherwise: the length is cut to kWindowBytes and served from the window, which is read at `offset` unless it
//   already holds that range.
// `available`, when given, receives how many bytes the pointer may be read for (the length, or the cut length).
// The pointer stays valid until the next read through the window.
unsigned char* ReadBlock(BlockReader& reader, uint64_t offset, uint32_t length, uint32_t* available = nullptr);

enum class FatVersion { None, Fat12, Fat16, Fat32 };

// Reads the boot sector of the FAT volume at `offset` and points `entry` at its volume-label entry (the 32-byte
// root-directory entry whose attribute byte is exactly 8), leaving it untouched when there is none. The volume
// counts as FAT when its type text reads "MSWIN" or "FAT32   " at byte 82, or "FAT16   ", "MSDOS" or "FAT12   " at
// byte 54; its kind then follows from the cluster count (up to 4084 FAT12, up to 65524 FAT16, FAT32 above).
// - FAT12/16: the last label entry before the first entry with attribute 0 wins.
// - FAT32: the first label entry of the root cluster chain wins; an entry with attribute 0 ends the search, and
//   at most 99 clusters are looked at.
// Returns -1 when the boot sector cannot be read or its sector size is not 512, 1024, 2048 or 4096; 0 otherwise
// (FAT or not, label or not). `version`, when given, receives the kind (None when not FAT or the geometry is
// unusable).
int ProbeFatLabel(BlockReader& reader, uint64_t offset, unsigned char** entry, FatVersion* version = nullptr);

// The label text of a label entry: its 11-byte name field with the trailing blanks, ending early at a zero byte.
std::string FatLabelName(const unsigned char* entry);

// How a caller turns the label entry (kDirEntryBytes bytes) into its label text.
using LabelText = std::string (*)(const unsigned char* entry);

// The volume label of the FAT volume at the start of the node at `path` (opened read-only, non-blocking), as
// `text` gives it; empty when the node does not open, is not FAT or has no label entry.
std::string ReadFatLabel(const std::string& path, LabelText text = FatLabelName);
// The same, read through a node its caller opened (and judged to be the disk it means) itself; the descriptor is
// closed with the read. Empty for no descriptor.
std::string ReadFatLabel(sysio::UniqueFd node, LabelText text = FatLabelName);

}  // namespace stagingdisk
