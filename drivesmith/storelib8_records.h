#pragma once

// What the module exchanges with the RAID controller vendor's storelib8 library, which serves Ravox 12
// controllers. These are the library's binary interface: every layout is fixed byte for byte, little-endian, and
// the library fills buffers in place. The command record is followed by a variable number of data-buffer
// descriptors, so it lives in a byte buffer and its parts are reached through the offsets below.

#include "drivesmith/storelib_records.h"

#include <cstddef>
#include <cstdint>

// One data-buffer descriptor of the command record.
struct _SL8_DATA_BUF_T {
    uint64_t address = 0;    // of the buffer in the module's memory; 0 for an empty buffer
    uint32_t length = 0;     // bytes; 0 for an empty buffer
    uint32_t direction = 0;  // 1 the module sends the buffer, 2 the library fills it
    uint64_t reserved = 0;
};
static_assert(sizeof(_SL8_DATA_BUF_T) == 24);
static_assert(offsetof(_SL8_DATA_BUF_T, length) == 8 && offsetof(_SL8_DATA_BUF_T, direction) == 12 &&
              offsetof(_SL8_DATA_BUF_T, reserved) == 16);

// The response status block the library writes into every record.
inline constexpr std::size_t kSl8StatusSize = 1328;
struct _SL8_RSP_STATUS_T {
    uint8_t bytes[kSl8StatusSize] = {};
};
static_assert(sizeof(_SL8_RSP_STATUS_T) == kSl8StatusSize);

// The fixed part of the command record; descriptor i follows at kSl8RecordFixedSize + 24 × i.
struct _SL8_LIB_CMD_PARAM_T {
    uint32_t ctrlId = 0;          // controller index; 0xFFFFFFFF for the initialisation command
    uint32_t numDataBuffers = 0;  // descriptors behind the fixed part
    uint16_t cmd = 0;             // command code
    uint8_t cmdFlags = 0;         // 2 for every pass-through command
    uint8_t reserved0[13] = {};
    uint8_t initMarker = 0;       // 1 in the initialisation command only
    uint8_t reserved1[135] = {};
    _SL8_RSP_STATUS_T status;     // zero when sent
};
inline constexpr std::size_t kSl8RecordFixedSize = 1488;
static_assert(sizeof(_SL8_LIB_CMD_PARAM_T) == kSl8RecordFixedSize);
static_assert(offsetof(_SL8_LIB_CMD_PARAM_T, numDataBuffers) == 4 && offsetof(_SL8_LIB_CMD_PARAM_T, cmd) == 8 &&
              offsetof(_SL8_LIB_CMD_PARAM_T, cmdFlags) == 10 && offsetof(_SL8_LIB_CMD_PARAM_T, initMarker) == 24 &&
              offsetof(_SL8_LIB_CMD_PARAM_T, status) == 160);

// The controller list the initialisation command fills.
struct _SL8_CTRL_LIST_T {
    uint8_t bytes[40] = {};
};
static_assert(sizeof(_SL8_CTRL_LIST_T) == 40);

// The library's single entry point.
using PFN_ProcessLibCommand8 = uint32_t (*)(_SL8_LIB_CMD_PARAM_T*);

namespace sl8 {

inline constexpr std::size_t RecordSize(uint32_t dataBuffers) {
    return kSl8RecordFixedSize + sizeof(_SL8_DATA_BUF_T) * dataBuffers;
}
inline constexpr std::size_t DescriptorOffset(uint32_t index) {
    return kSl8RecordFixedSize + sizeof(_SL8_DATA_BUF_T) * index;
}

// Result codes of the talker itself; every other code comes from the library.
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kNoEntryPoint = 1;
inline constexpr uint32_t kLibraryNotLoaded = 0x10000001;
inline constexpr uint32_t kRecordNotAllocated = 0x1000000C;

// Command codes.
inline constexpr uint16_t kInitLib = 0x0000;           // SL8_INIT_LIB
inline constexpr uint16_t kScsiPassThru = 0x0200;      // SL8_SCSI_PASSTHRU
inline constexpr uint16_t kDcmdPassThru = 0x0202;      // SL8_DCMD_PASSTHRU
inline constexpr uint16_t kNvmeEncapPassThru = 0x0203; // SL8_NVME_ENCAP_PASSTHRU
inline constexpr uint8_t kPassThruFlags = 2;
inline constexpr uint32_t kInitControllerId = 0xFFFFFFFF;

// Descriptor directions.
inline constexpr uint32_t kToLibrary = 1, kFromLibrary = 2;

// The controller list: the 16-bit count the module reads.
inline constexpr std::size_t kCtrlListCount = 2;

// Fields of the status block (offsets within the block).
namespace status {
inline constexpr std::size_t kSLStatus = 0;
inline constexpr std::size_t kComStatus = 4;
inline constexpr std::size_t kSLExtStat = 8;
inline constexpr std::size_t kMpiFunction = 16;
inline constexpr std::size_t kIOCStatus = 18;
inline constexpr std::size_t kIOCLoginfo = 20;
// DCMD extended status.
inline constexpr std::size_t kFwExtStatus0 = 24, kFwExtStatus1 = 28, kFwStatus = 32;
// SCSI extended status.
inline constexpr std::size_t kScsiCdb = 24, kScsiCdbSize = 32, kScsiState = 56, kScsiStatus = 58,
                             kSenseLength = 60, kSenseData = 64;
// NVMe extended status.
inline constexpr std::size_t kNvmeCommand = 24, kNvmeCommandSize = 128, kNvmeErrorCount = 152,
                             kNvmeErrorData = 154;
// The error response of a command the drive did not complete cleanly is the drive's completion queue entry: the
// status field lies in bits 17-31 of its dword 3 (bit 16 is the phase tag).
inline constexpr std::size_t kNvmeCompletionSize = 16, kNvmeCompletionDword3 = kNvmeErrorData + 12;
// The extended status ends where the data-buffer status entries begin; lengths the library reports for the
// sense or error data are bounded by it.
inline constexpr std::size_t kExtendedStatusEnd = 1040;
inline constexpr std::size_t kDataBufferCount = 1040, kDataBufferEntries = 1044, kDataBufferEntrySize = 8;
inline constexpr std::size_t kDataBufferLength = 0, kDataBufferInfo = 4;
// Entries that fit into the block, whatever count the library reports.
inline constexpr std::size_t kMaxDataBufferEntries = (kSl8StatusSize - kDataBufferEntries) / kDataBufferEntrySize;
}  // namespace status

using storelib::Get16;
using storelib::Get32;
using storelib::Put16;
using storelib::Put32;

}  // namespace sl8
