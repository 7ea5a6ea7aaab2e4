#include "yrsa_wexoipmi/ipmi_brand_details.h"

#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_logger.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// The unit's interface object and lockdown record live for the process; the runner brackets every use with
// InitIPMILibrary / ReleaseIPMILibrary on one thread, so neither needs a lock.
WexoIPMIInterfaceImpl* g_interface = nullptr;
LockdownStatusResult g_lockdown{0, 0};

#define BRAND_LOG(function, level, ...) \
    WexoLogger::Log(WexoString(function), WexoString(__FILE__), __LINE__, level, __VA_ARGS__)

// Result given to a request made without a prepared interface object: the same as the library's "no usable
// response", so every caller falls back to its neutral answer instead of using a null object.
constexpr uint32_t kNoInterface = 320;

constexpr uint8_t kNetFnApp = 0x06;
constexpr uint8_t kNetFnOem = 0x30;
constexpr uint8_t kCmdColdReset = 0x02;
constexpr uint8_t kCmdGetSystemInfo = 0x59;
constexpr uint8_t kCmdIdentityModule = 0xA9;
constexpr uint8_t kCmdStaging = 0xA2;
constexpr uint8_t kCmdGeneration = 0xBD;
constexpr uint8_t kCmdLockdown = 0xD0;

constexpr uint8_t kCompletionOk = 0x00;

// One request and what came back. Response positions count from the network function (byte 2 is the completion
// code); `received` is the number of response bytes that actually arrived, never more than the buffer holds.
struct Exchange {
    _WexoIPMICommandData record{};
    uint32_t result = kNoInterface;

    uint32_t received() const { return std::min(record.ResponseLength, kWexoIPMIMaxBufferLength); }
    bool answered_ok() const { return result == 0 && received() > 2 && record.ResponseBuffer[2] == kCompletionOk; }
    uint8_t completion_code() const { return record.ResponseBuffer[2]; }
    // Response byte i, or 0 when the answer stopped before it.
    uint8_t byte(uint32_t i) const { return i < received() ? record.ResponseBuffer[i] : 0; }
};

Exchange send(std::initializer_list<uint8_t> request, uint32_t responseLength) {
    Exchange x;
    std::memset(&x.record, 0, sizeof(x.record));
    x.record.RequestLength = static_cast<uint32_t>(request.size());
    x.record.ResponseLength = responseLength;
    std::copy(request.begin(), request.end(), x.record.RequestBuffer);
    if (g_interface != nullptr) x.result = g_interface->IPMIRequest(&x.record);
    // Only an answered request says how many bytes arrived.
    if (x.result != 0) x.record.ResponseLength = 0;
    return x;
}

// A NUL-terminated copy on the heap (the caller releases it with free), or null when the allocation failed.
char* heap_copy(const uint8_t* bytes, size_t length) {
    char* text = static_cast<char*>(std::calloc(length + 1, 1));
    if (text != nullptr && length > 0) std::memcpy(text, bytes, length);
    return text;
}

const char* shown(const char* text) { return text != nullptr ? text : "(none)"; }

}  // namespace

extern "C" {

bool InitIPMILibrary() {
    if (g_interface == nullptr) g_interface = new (std::nothrow) WexoIPMIInterfaceImpl();
    if (g_interface != nullptr && g_interface->Initialize(static_cast<const _WexoIPMIConfiguration*>(nullptr)) == 0)
        return true;
    BRAND_LOG("InitIPMILibrary", WexoLogError, "Wexo IPMI Intialization Failed\n");
    return false;
}

int ReleaseIPMILibrary() {
    if (g_interface == nullptr) return 1;
    g_interface->Release();
    delete g_interface;
    g_interface = nullptr;
    return 1;
}

bool send_orlix_reset_cmd() {
    BRAND_LOG("send_orlix_reset_cmd", WexoLogInfo, "Entering send_orlix_reset_cmd function");
    // The controller may well answer a cold reset with an error code as it goes down; the request reaching it is
    // what counts.
    return send({kNetFnApp, kCmdColdReset}, 10).result == 0;
}

LockdownStatusResult getlockdownstatus() {
    BRAND_LOG("getlockdownstatus", WexoLogInfo, "Entering getlockdownstatus function");
    Exchange x = send({kNetFnOem, kCmdLockdown, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00}, 32);
    if (x.result == 0 && x.received() > 2) {
        switch (x.completion_code()) {
        case 0x00:
            g_lockdown.locked = x.byte(10) != 0 ? 1 : 0;
            g_lockdown.completion_code = 0;
            break;
        case 0x01:
        case 0x03:
        case 0x05:
        case 0xC1:
            g_lockdown.locked = 0;
            g_lockdown.completion_code = x.completion_code();
            break;
        default:
            // Another code says nothing about lockdown: the last known state stands.
            break;
        }
    }
    BRAND_LOG("getlockdownstatus", WexoLogInfo, "Exiting getlockdownstatus function");
    return g_lockdown;
}

int32_t GetPMStatus() {
    BRAND_LOG("GetPMStatus", WexoLogInfo, "Entered GetPMStatus Command ");
    Exchange x = send({kNetFnOem, kCmdIdentityModule, 0x12, 0x00, 0x00, 0x00}, 32);
    if (x.result != 0) return 0;
    if (x.received() <= 2) return -1;
    switch (x.completion_code()) {
    case 0x00:
        return x.byte(5);
    case 0x01:
    case 0x03:
    case 0xC1:
        return 0;
    case 0x05:
        return 1;
    default:
        return -1;
    }
}

char* GetProductName() {
    char* name = nullptr;
    Exchange x = send({kNetFnOem, kCmdIdentityModule, 0x14, 0x00, 0x00, 0x00}, 22);
    // The name is every byte after the identity-module header; an answer that stops before the first name byte
    // has none (its length must not be taken as a huge unsigned count).
    if (x.answered_ok() && x.received() > 5)
        name = heap_copy(x.record.ResponseBuffer + 5, x.received() - 5);
    BRAND_LOG("GetProductName", WexoLogDebug, "Product Name is %s", shown(name));
    return name;
}

char* GetDefaultProductName() {
    char* name = nullptr;
    Exchange x = send({kNetFnOem, kCmdIdentityModule, 0x13, 0x00, 0x00, 0x00}, 23);
    if (x.answered_ok()) {
        const uint8_t* start = x.record.ResponseBuffer + 5;
        const uint8_t* end = x.record.ResponseBuffer + std::max<uint32_t>(x.received(), 5);
        name = heap_copy(start, static_cast<size_t>(std::find(start, end, 0) - start));
    }
    BRAND_LOG("GetDefaultProductName", WexoLogDebug, "Default Product Name is %s", shown(name));
    return name;
}

char* GetDefaultSystemID() {
    // Parameter C9h, set selector 0, block selector 0.
    Exchange x = send({kNetFnApp, kCmdGetSystemInfo, 0x00, 0xC9, 0x00, 0x00}, 5);
    // Both id bytes must have arrived: a short answer is no id, not "0000".
    if (!x.answered_ok() || x.received() < 6) return nullptr;
    char digits[5];
    std::snprintf(digits, sizeof(digits), "%04X", static_cast<unsigned>(x.byte(4) | (x.byte(5) << 8)));
    char* id = heap_copy(reinterpret_cast<const uint8_t*>(digits), 4);
    if (id != nullptr) BRAND_LOG("GetDefaultSystemID", WexoLogDebug, "System ID is %s", id);
    return id;
}

bool check_is_system_Tarsel_or_higher() {
    Exchange x = send({kNetFnOem, kCmdGeneration}, 9);
    if (!x.answered_ok()) return false;
    const uint8_t generation = x.byte(8);
    BRAND_LOG("check_is_system_Tarsel_or_higher", WexoLogDebug, "System Gen code = %d\n", generation);
    // Bit 4 tells two variants of one generation apart: 60h-62h and 70h-72h are both this generation's family.
    const uint8_t family = generation & static_cast<uint8_t>(~0x10);
    return family == 0x60 || family == 0x61 || family == 0x62;
}

int EndSecureUpdate(const uint16_t* sessionHandle) {
    BRAND_LOG("EndSecureUpdate", WexoLogDebug, "In SEBrandDetails::EndSecureUpdate Function");
    const uint16_t handle = sessionHandle != nullptr ? *sessionHandle : 0;
    return static_cast<int>(send({kNetFnOem, kCmdStaging, 0x23, static_cast<uint8_t>(handle & 0xFF),
                                  static_cast<uint8_t>(handle >> 8), 0x00, 0x00, 0x00, 0x00},
                                 32)
                                .result);
}

int CloseKobalSession(const uint16_t* sessionHandle) {
    BRAND_LOG("CloseKobalSession", WexoLogDebug, "In IPMIBrandDetails::CloseKobalSession Function");
    const uint16_t handle = sessionHandle != nullptr ? *sessionHandle : 0;
    return static_cast<int>(send({kNetFnOem, kCmdStaging, 0x01, static_cast<uint8_t>(handle & 0xFF),
                                  static_cast<uint8_t>(handle >> 8), 0x00, 0x00},
                                 5)
                                .result);
}

int GetBrandInformationPath() {
    // Begin a secure update for consumer mode 7.
    Exchange x = send({kNetFnOem, kCmdStaging, 0x21, 0xFA, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 32);
    if (x.result != 0) return 0;
    if (!x.answered_ok()) {
        BRAND_LOG("GetBrandInformationPath", WexoLogDebug,
                  "GetBrandInformationPath:Begin Secure Kobal Update Command Failed");
        return 0;
    }
    const uint8_t low = x.byte(5);
    const uint8_t high = x.byte(6);
    if (low == 0 || high == 0) return 0;
    const uint16_t handle = static_cast<uint16_t>(low | (high << 8));
    // The controller needs a moment to set the session up before it can be ended.
    sysio::sleep_seconds(3);
    const int ended = EndSecureUpdate(&handle);
    const int closed = CloseKobalSession(&handle);
    if (ended != 0 && closed != 0)
        BRAND_LOG("GetBrandInformationPath", WexoLogDebug, "GetBrandInformationPath: EndKobalUpdate IPMIRequest Failed");
    else
        BRAND_LOG("GetBrandInformationPath", WexoLogDebug,
                  "GetBrandInformationPath: SecureKobalUpdate & EndKobalUpdate Successful");
    return 0;
}

}  // extern "C"
