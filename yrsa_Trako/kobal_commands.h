#pragma once

// The management controller's OEM requests for its staging storage (Kobal), as both executables send them: the
// staging library of the device module and the identity bridge of the package executable (which sends
// sub-commands 1, 10, 33 and 35). One table, so that the two never disagree on a number, a name or a length.
// Header only: the package executable includes it without linking the staging library.
//
// Byte notation of every user: "data byte i" is request byte 2 + i (after network function and command),
// "response data byte i" is response byte 3 + i (after network function, command and completion code). Lengths
// count network function and command (requests) and also the completion code (responses). The session handle
// travels in data bytes 1-2, low byte first.

#include <cstdint>
#include <string_view>

// Network function of the controller's OEM requests.
inline constexpr uint8_t kOrlixOemNetFn = 0x30;
// Network function of the standard application requests (cold reset, system info parameters).
inline constexpr uint8_t kIpmiAppNetFn = 0x06;
// Network function of the generic request of OEMIPMIRequestOrlixReset.
inline constexpr uint8_t kOrlixResetNetFn = 0x0B;

// The command byte of a network function 0x30 request sent through OEMIPMIRequest.
enum eOEMIPMIRequestType : uint8_t {
    OEM_KOBAL_REQUEST = 0xA2,       // data byte 0: the Kobal sub-command
    OEM_KOBAL_TYPE = 0xAD,          // data byte 0 = 0; response data byte 0: the Kobal type byte
    OEM_KOBAL_ACCESS_STATE = 0xAE,  // data byte 0 = 0; response data byte 0: 0 enabled, 2 maintenance recovery
    OEM_CAPABILITY_QUERY = 0xBF,    // data byte 0: selector (4 controller capability, 1 dependency check)
};

// Other network function 0x30 commands of the staging library.
inline constexpr uint8_t kOemCmdSystemGeneration = 0xBD;   // response data byte 5: generation code
inline constexpr uint8_t kOemCmdMaintenanceState = 0xA9;   // data byte 0 = 0x1E
inline constexpr uint8_t kOemCmdPowerSupplyData = 0xB0;    // data byte 0 = 0x0A, data byte 1: supply index
// Standard application commands (network function 0x06).
inline constexpr uint8_t kAppCmdColdReset = 0x02;
inline constexpr uint8_t kAppCmdGetSystemInfoParameters = 0x59;

// Kobal sub-commands: data byte 0 of a network function 0x30, command 0xA2 request.
enum eKobalSubCommand : uint8_t {
    KOBAL_BEGIN_SESSION = 0,
    KOBAL_END_SESSION = 1,
    KOBAL_RESET_SESSION_WD = 2,
    KOBAL_GET_PARTITION_INDEX_INFO = 3,
    KOBAL_GET_PARTITION_INFO = 4,
    KOBAL_ATTACH_PARTITIONS = 5,
    KOBAL_DETACH_PARTITIONS = 6,
    KOBAL_CREATE_DYNAMIC_PARTITION = 7,
    KOBAL_DELETE_DYNAMIC_PARTITION = 8,
    KOBAL_SECURE_UPDATE = 9,
    KOBAL_GET_STATUS = 10,
    KOBAL_CHANGE_PARTITION_ACCESS_TYPE = 11,
    KOBAL_REGISTER_SSIB_TASK = 12,
    KOBAL_GET_STATE_FLAG = 16,
    KOBAL_SET_STATE_FLAG = 17,
    KOBAL_BEGIN_SESSION_EXTENDED = 18,
    KOBAL_BEGIN_SECURE_UPDATE = 32,
    KOBAL_SUB_COMMAND_33 = 33,  // sent by the package executable only; it has no name in the debug logs
    KOBAL_PROCESS_SECURE_UPDATE = 34,
    KOBAL_END_SECURE_UPDATE = 35,
    KOBAL_STAGE_AND_UPDATE = 38,  // function byte in data byte 3; it has no name in the debug logs
    KOBAL_GET_ZORV_SYSTEM_INFO = 48,
};

// One row of the sub-command table. Lengths of 0: the staging library never sends the sub-command (the package
// executable's own senders give theirs).
struct KobalSubCommandInfo {
    eKobalSubCommand number;
    std::string_view name;  // as the debug logs show it; empty for numbers without a name
    uint16_t requestLength;
    uint16_t responseLength;
};

inline constexpr KobalSubCommandInfo kKobalSubCommands[] = {
    {KOBAL_BEGIN_SESSION, "BeginKOBALSession", 8, 9},
    {KOBAL_END_SESSION, "EndKOBALSession", 7, 5},
    {KOBAL_RESET_SESSION_WD, "ResetKOBALSessionWD", 0, 0},
    {KOBAL_GET_PARTITION_INDEX_INFO, "Getpartitionindexinfo", 7, 13},
    {KOBAL_GET_PARTITION_INFO, "GetPartitionInfo", 9, 14},
    {KOBAL_ATTACH_PARTITIONS, "AttachPartitions", 13, 7},
    {KOBAL_DETACH_PARTITIONS, "DetachPartitions", 13, 7},
    {KOBAL_CREATE_DYNAMIC_PARTITION, "CreateDynamicPartition", 14, 9},
    {KOBAL_DELETE_DYNAMIC_PARTITION, "DeleteDynamicPartition", 11, 11},
    {KOBAL_SECURE_UPDATE, "SecureKOBALUpdate", 13, 7},
    {KOBAL_GET_STATUS, "GetKOBALStatus", 8, 7},
    {KOBAL_CHANGE_PARTITION_ACCESS_TYPE, "ChangePartitionAccessType", 0, 0},
    {KOBAL_REGISTER_SSIB_TASK, "RegisterSSIBTask", 0, 0},
    {KOBAL_GET_STATE_FLAG, "getStateFlagCmd", 0, 0},
    {KOBAL_SET_STATE_FLAG, "setStateFlagCmd", 7, 7},
    {KOBAL_BEGIN_SESSION_EXTENDED, "BeginKOBALSessionExtended", 8, 9},
    {KOBAL_BEGIN_SECURE_UPDATE, "BeginSecureUpdate", 12, 8},
    {KOBAL_SUB_COMMAND_33, "", 12, 32},  // the package executable's begin of a secure update for a consumer
    {KOBAL_PROCESS_SECURE_UPDATE, "ProcessSecureUpdate", 29, 6},
    {KOBAL_END_SECURE_UPDATE, "EndSecureUpdate", 9, 6},
    {KOBAL_STAGE_AND_UPDATE, "", 8, 8},
    {KOBAL_GET_ZORV_SYSTEM_INFO, "GetZorvSystemInfo", 0, 0},
};

// Response length the package executable's update-control collector gives every staging sub-command it sends
// (33, 10, 35 and 1); the staging library's own lengths above are shorter.
inline constexpr uint16_t kCollectorKobalResponseLength = 32;

// Second forms of some sub-commands.
// DeleteDynamicPartition as CreateDynamicPartition sends it to clear the way for a new drop box.
inline constexpr uint16_t kDeleteDynamicPartitionInCreateRequestLength = 14;
inline constexpr uint16_t kDeleteDynamicPartitionInCreateResponseLength = 9;
// SecureKOBALUpdate with its longer request.
inline constexpr uint16_t kSecureUpdateLongRequestLength = 17;
// Stage-and-update request carrying the manifest's digest.
inline constexpr uint16_t kStageAndUpdateWithDigestRequestLength = 18;

// The table row of a sub-command; null for numbers that are not in the table.
constexpr const KobalSubCommandInfo* FindKobalSubCommand(uint8_t number) {
    for (const KobalSubCommandInfo& info : kKobalSubCommands) {
        if (info.number == number) return &info;
    }
    return nullptr;
}

// The name the debug logs give a sub-command; empty for numbers without one.
constexpr std::string_view KobalSubCommandName(uint8_t number) {
    const KobalSubCommandInfo* info = FindKobalSubCommand(number);
    return info != nullptr ? info->name : std::string_view();
}
