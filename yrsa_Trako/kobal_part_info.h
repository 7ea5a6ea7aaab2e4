#pragma once

// What the library knows of the partitions of the controller's staging storage: one process-wide table, built
// before the program's main routine, row 0 the drop box ("SECUPD") and rows 1-256 the static partitions "KOV001"
// to "KOV256". A session fills in per row which slot of the controller's partition masks holds the partition
// (secureKobal::getPartInfo, getDynPartInfo); attaching sets the mount point.
//
// Partition masks travel high byte first. A partition in slot s (0-7) has the mask value 1 << s; `partMask` keeps
// its two wire bytes with the first one in the low-order byte (slot 0 is kept as 0x0100), so the requests that
// name a partition put `partMask` into the record low-order byte first and send it unchanged.

#include <array>
#include <cstdint>
#include <string>

struct kobalPartInfoEntry {
    uint16_t partIndex = 0;   // the row's number, 0-256
    std::string partName;     // role name of the partition
    uint32_t isValid = 0;     // 1 in every row of kobalPartInfo
    uint16_t sizeMB = 0;
    std::string volumeLabel;  // partition name, also the FAT volume label of its disk
    uint32_t partType = 0;    // 0 for reserved rows, else 1, 2 or 3
    uint8_t accessFlag = 0;
    std::string generation;   // layout generation: "Nestra", or "N/A" for reserved rows
    std::string mountPoint;   // while attached; empty otherwise
    uint16_t partMask = 0;    // the partition's slot bit in wire order; 0 = not reported yet
    uint8_t isPresent = 0;    // a query of this process found the partition in a slot; never cleared
    uint64_t sizeBytes = 0;   // sizeMB x 1,048,576
};

inline constexpr size_t kKobalPartRows = 257;
// The highest static partition number; getPartIndex yields numbers up to 999.
inline constexpr uint16_t kKobalLastStaticPartition = 256;
// Row of the drop box.
inline constexpr uint16_t kDropBoxRow = 0;

using KobalPartTable = std::array<kobalPartInfoEntry, kKobalPartRows>;

// The partition table, indexed by partition number.
extern KobalPartTable kobalPartInfo;
// A table of the same shape, every field empty; nothing reads or writes it.
extern KobalPartTable kobalDynPartInfo;

// The content kobalPartInfo starts with.
KobalPartTable KobalPartInfoAtStart();

// The name of the drop box, which is also its disk's volume label.
inline constexpr char dynDriveName[] = "SECUPD";

// The wire form of the mask of slot s (0-7), as partMask keeps it.
constexpr uint16_t KobalSlotWireMask(unsigned slot) { return static_cast<uint16_t>((1u << slot) << 8); }
// Every slot 0-7 of a mask, in wire order.
inline constexpr uint16_t kAllStagingSlots = 0xFF00;
