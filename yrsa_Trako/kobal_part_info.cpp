// The partition tables and the partition-name rule.
#include "yrsa_Trako/kobal_part_info.h"

#include "yrsa_Trako/secure_kobal.h"

#include <algorithm>

namespace {

constexpr uint64_t kBytesPerMiB = 1048576;

// Rows that carry a layout of their own; every other row is reserved.
struct KnownPartition {
    uint16_t row;
    const char* name;
    uint16_t sizeMB;
    uint32_t type;
};

constexpr KnownPartition kKnownPartitions[] = {
    {1, "UEFI", 25, 1},           {2, "Service_Diags", 15, 2},   {3, "VESK", 100, 3},
    {4, "Online_Diags", 35, 1},   {5, "WinPE", 200, 1},          {21, "DriverStore", 150, 1},
    {22, "FirmwareImages", 160, 1}, {23, "TessarinLog", 2, 1},
};

// Rows 0-20 are the controller's own partitions, open to access; the rest are not.
constexpr uint16_t kLastAccessibleRow = 20;

std::string staticLabel(uint16_t row) {
    const std::string digits = std::to_string(row);
    return "KOV" + std::string(3 - std::min<size_t>(3, digits.size()), '0') + digits;
}

}  // namespace

KobalPartTable KobalPartInfoAtStart() {
    KobalPartTable table;
    for (uint16_t row = 0; row < kKobalPartRows; ++row) {
        kobalPartInfoEntry& entry = table[row];
        entry.partIndex = row;
        entry.partName = "Reserved";
        entry.isValid = 1;
        entry.volumeLabel = row == kDropBoxRow ? std::string(dynDriveName) : staticLabel(row);
        entry.accessFlag = row <= kLastAccessibleRow ? 1 : 0;
        entry.generation = "N/A";
    }
    for (const KnownPartition& known : kKnownPartitions) {
        kobalPartInfoEntry& entry = table[known.row];
        entry.partName = known.name;
        entry.sizeMB = known.sizeMB;
        entry.sizeBytes = known.sizeMB * kBytesPerMiB;
        entry.partType = known.type;
        entry.generation = "Nestra";
    }
    return table;
}

KobalPartTable kobalPartInfo = KobalPartInfoAtStart();
KobalPartTable kobalDynPartInfo{};

uint16_t secureKobal::getPartIndex(std::string name) {
    KOBAL_LOG("TRAKO info : PartName = [" + name + "]");
    if (name.size() < 6) {
        KOBAL_LOG("TRAKO error : PartName length is lesser than expected!!!");
        return 0;
    }
    // "KOV" and a three-digit number; the prefix is not checked and anything after the number is ignored.
    uint16_t number = 0;
    for (size_t i = 3; i < 6; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = static_cast<uint16_t>(number * 10 + (name[i] - '0'));
    }
    return number;
}
