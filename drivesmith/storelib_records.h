#pragma once

// What the module exchanges with the RAID controller vendor's storelib libraries. These are the libraries' binary
// interface: every layout is fixed byte for byte, little-endian, and the libraries fill buffers in place.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// The command record every storelib entry point takes. Every byte the module does not fill stays zero.
struct _SL_LIB_CMD_PARAM_T {
    uint8_t cmdType = 0;       // command group (see the command codes below)
    uint8_t cmd = 0;           // command within the group
    uint8_t initOption = 0;    // 1 in the SL_INIT_LIB record: the library's extended application configuration
    uint8_t reserved0 = 0;
    uint32_t ctrlId = 0;       // bits 24-27 select a library variant; the talker clears bits 28-31
    uint8_t reference[8] = {}; // drive commands: 16-bit device id at 0; logical-drive commands: target id at 2
    uint8_t cmdArg[4] = {};    // command argument (the field form only)
    uint8_t reserved1[8] = {};
    uint32_t dataSize = 0;     // bytes at pData
    void* pData = nullptr;
};
static_assert(sizeof(_SL_LIB_CMD_PARAM_T) == 40);
static_assert(offsetof(_SL_LIB_CMD_PARAM_T, ctrlId) == 4 && offsetof(_SL_LIB_CMD_PARAM_T, reference) == 8 &&
              offsetof(_SL_LIB_CMD_PARAM_T, cmdArg) == 16 && offsetof(_SL_LIB_CMD_PARAM_T, dataSize) == 28 &&
              offsetof(_SL_LIB_CMD_PARAM_T, pData) == 32);

// The controller list of SL_INIT_LIB and of the controller-list command.
inline constexpr std::size_t kMaxControllers = 64;
struct _SL_CTRL_LIST_T {
    uint16_t count = 0;
    uint8_t reserved[2] = {};
    uint32_t ctrlId[kMaxControllers] = {};
};
static_assert(sizeof(_SL_CTRL_LIST_T) == 260);

// The entry point every variant exports under its own name.
using PFN_ProcessLibCommand = uint32_t (*)(_SL_LIB_CMD_PARAM_T*);

namespace storelib {

// Return codes the module tells apart.
inline constexpr uint32_t kSuccess = 0;
// The talker's own: the variant's library cannot be opened or its entry point is missing.
inline constexpr uint32_t kLibraryNotReady = 32770;
inline constexpr uint32_t kInvalidController = 32778;  // SL_ERR_INVALID_CTRL
inline constexpr uint32_t kDriveInNoLogicalDrive = 32793;
inline constexpr uint32_t kNothingToActOn = 32794;    // answer of the controller-list command

// Command groups and commands (group, command).
inline constexpr uint8_t kTypeLibrary = 0, kTypeController = 1, kTypePhysicalDrive = 2, kTypeLogicalDrive = 3,
                         kTypePassThrough = 6;
inline constexpr uint8_t kInitLib = 0;                 // group 0
inline constexpr uint8_t kControllerList = 3;          // group 0
inline constexpr uint8_t kExitLib = 9;                 // group 0
inline constexpr uint8_t kGetCtrlProperties = 1;       // group 1
inline constexpr uint8_t kFlashCtrlFirmware = 3;       // group 1
inline constexpr uint8_t kPhysicalDriveList = 4;       // group 1
inline constexpr uint8_t kGetLdList = 13;              // group 1
inline constexpr uint8_t kGetPatrolReadStatus = 14;    // group 1
inline constexpr uint8_t kGetPatrolReadProperties = 15;// group 1
inline constexpr uint8_t kSetPatrolReadProperties = 16;// group 1
inline constexpr uint8_t kStartPatrolRead = 17;        // group 1
inline constexpr uint8_t kStopPatrolRead = 18;         // group 1
inline constexpr uint8_t kGetPdInfo = 0;               // group 2
inline constexpr uint8_t kGetPdProgress = 7;           // group 2
inline constexpr uint8_t kGetLdOfPd = 16;              // group 2
inline constexpr uint8_t kGetLdInfo = 0;               // group 3
inline constexpr uint8_t kGetLdProgress = 8;           // group 3
inline constexpr uint8_t kScsiPassThrough = 0;         // group 6
inline constexpr uint8_t kNvmeEncapPassThrough = 4;    // group 6

// Data lengths of the answers, and where the counts and entries the module reads lie in them.
inline constexpr uint32_t kCtrlListSize = sizeof(_SL_CTRL_LIST_T);
inline constexpr uint32_t kCtrlPropertiesSize = 64;
inline constexpr uint32_t kPdListSize = 6152;
inline constexpr std::size_t kPdListCountOffset = 4, kPdListEntriesOffset = 8, kPdListEntrySize = 24;
inline constexpr uint32_t kLdListSize = 4104;
inline constexpr std::size_t kLdListEntriesOffset = 8, kLdListEntrySize = 16;
inline constexpr uint32_t kPatrolReadStatusSize = 16;
inline constexpr uint32_t kPatrolReadPropertiesSize = 208;
inline constexpr uint32_t kPdInfoSize = 512;
inline constexpr uint32_t kPdProgressSize = 32;
inline constexpr uint32_t kLdOfPdSize = 260;
inline constexpr std::size_t kLdOfPdTargetsOffset = 4;
inline constexpr uint32_t kLdInfoSize = 384;
inline constexpr uint32_t kLdProgressSize = 36;

// How many entries of a `size`-byte answer fit behind `offset` when each takes `entry` bytes: the most a count
// reported by the library may index.
constexpr std::size_t EntriesThatFit(std::size_t size, std::size_t offset, std::size_t entry) {
    return size > offset ? (size - offset) / entry : 0;
}

// The SCSI pass-through block (command group 6, command 0): a 64-byte header, then the data.
namespace passthru {
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kDeviceId = 0;    // 16 bits
inline constexpr std::size_t kFixed = 2;       // 16 bits, always 1
inline constexpr std::size_t kDirection = 4;   // 0 none, 1 to the drive, 2 from the drive
inline constexpr std::size_t kTimeout = 8;     // 16 bits, always 30
inline constexpr std::size_t kScsiStatus = 10;
inline constexpr std::size_t kCdbLength = 11;
inline constexpr std::size_t kCdb = 12;        // 16 bytes
inline constexpr std::size_t kSense = 28;      // 32 bytes
inline constexpr std::size_t kDataLength = 60; // 32 bits
inline constexpr std::size_t kMaxCdb = 16, kSenseSize = 32;
inline constexpr uint8_t kNoData = 0, kDataOut = 1, kDataIn = 2;
inline constexpr uint16_t kTimeoutValue = 30;
}  // namespace passthru

// Little-endian fields of the blocks; the blocks are plain bytes, so these never alias a typed object.
inline uint16_t Get16(const uint8_t* block, std::size_t offset) {
    return static_cast<uint16_t>(block[offset] | (block[offset + 1] << 8));
}
inline uint32_t Get32(const uint8_t* block, std::size_t offset) {
    return static_cast<uint32_t>(block[offset]) | (static_cast<uint32_t>(block[offset + 1]) << 8) |
           (static_cast<uint32_t>(block[offset + 2]) << 16) | (static_cast<uint32_t>(block[offset + 3]) << 24);
}
inline void Put16(uint8_t* block, std::size_t offset, uint16_t value) {
    block[offset] = static_cast<uint8_t>(value);
    block[offset + 1] = static_cast<uint8_t>(value >> 8);
}
inline void Put32(uint8_t* block, std::size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Log texts: each byte as two hexadecimal digits followed by a blank, and a code as "0x" and hexadecimal digits.
inline std::string HexBytes(const uint8_t* bytes, std::size_t count) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof byte, "%02x ", bytes[i]);
        text += byte;
    }
    return text;
}
inline std::string HexNumber(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace storelib
