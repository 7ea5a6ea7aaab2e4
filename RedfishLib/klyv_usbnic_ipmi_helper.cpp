/*
 * Talks to the management controller over IPMI to read and change the USB NIC settings, fetch an
 * access token and find out the controller's kind and generation. Requests are built as a record
 * by MakeRequest, extended by Append where a value follows, passed to Send, and reduced by
 * ResultOf to one number: 0 for success, 1 for transport failure, otherwise the completion code.
 * One process-wide helper owns the IPMI interface and remembers the controller kind, the
 * generation and the pass-through address and subnet. That memory imposes an order:
 * SetIPandPTModeTarsel sends the remembered address, so it has to be read or set first.
 */
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"

#include "RedfishLib/klyv_build_settings.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "yrsa_wexoipmi/ipmi_processor.h"
#include "yrsa_wexoipmi/wexo_ipmi_command_data.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include <strings.h>

namespace {

// The network function and the command are the first two bytes of a request; MakeRequest puts them
// ahead of the data.
constexpr uint8_t kNetFnOem = 0x30;
constexpr uint8_t kNetFnOemGroup = 0x2E;
constexpr uint8_t kCmdUsbnicSettings = 0xCF;
constexpr uint8_t kCmdDataSet = 0xD6;
constexpr uint8_t kCmdLockdown = 0xD0;
constexpr uint8_t kCmdStaging = 0xA2;
constexpr uint8_t kCmdGeneration = 0xBD;
constexpr uint8_t kCmdNicPort = 0x02;

constexpr uint8_t kSubControllerState = 0x10;  // staging table's getStateFlagCmd
constexpr uint8_t kOpRead = 0x01;
constexpr uint8_t kOpWrite = 0x00;
// The second data byte of a settings request. The methods ending in Tarsel send 0x02, their
// counterparts 0x00.
constexpr uint8_t kVariantLegacy = 0x00;
constexpr uint8_t kVariantTarsel = 0x02;
// The second data byte of a kCmdDataSet request, choosing which data set is read or written.
constexpr uint8_t kDataSetAddressText = 0x00;
constexpr uint8_t kDataSetToken = 0x06;

// Byte positions inside the settings record, sent low byte first. The fields adjoin: 16 address
// bytes at 0x04 end at 0x14, 16 host address bytes there end at 0x24, and 4 subnet bytes there end
// at 0x28, so changing one field's size moves those behind it.
constexpr uint16_t kPositionPassThrough = 0x00;
constexpr uint16_t kPositionControllerAddress = 0x04;
constexpr uint16_t kPositionEmptyControllerAddress = 0x10;
constexpr uint16_t kPositionHostAddress = 0x14;
constexpr uint16_t kPositionSubnet = 0x24;
constexpr uint16_t kPositionVlan = 0x28;

constexpr uint8_t kCompletionOk = 0x00;
constexpr uint8_t kCompletionInvalidCommand = 0xC1;
constexpr uint8_t kPassThroughOn = 0x15;
constexpr uint8_t kPassThroughOff = 0x00;

// Also returned by GetOAuthTokenLength when the controller answers but holds no token, so that
// callers retry in the same way.
constexpr uint32_t kResultTransportFailed = 1;
// Each attempt repeats the whole exchange, from the client identification to the last chunk.
constexpr int kTokenAttempts = 5;
constexpr uint16_t kTokenChunk = 64;
// The token data set starts with the two length bytes; the token follows.
constexpr uint16_t kTokenOffset = 2;

// Address values are sent at this fixed size whatever their own length, so a shorter new address
// leaves nothing of a longer old one behind.
constexpr size_t kAddressValueBytes = 16;

// A request record, zeroed as a whole, with no configuration (the IPMI library's defaults apply).
_WexoIPMICommandData MakeRequest(uint8_t netfn, uint8_t cmd, std::initializer_list<uint8_t> data,
                                 uint32_t responseLength) {
    // Lays out network function, command, then data: six data bytes give a RequestLength of 8. The
    // copy has no bound of its own, so the data list must fit the buffer behind the first two
    // bytes.
    _WexoIPMICommandData record{};
    record.RequestBuffer[0] = netfn;
    record.RequestBuffer[1] = cmd;
    std::copy(data.begin(), data.end(), record.RequestBuffer + 2);
    record.RequestLength = static_cast<uint32_t>(2 + data.size());
    // ResponseLength goes in as the room wanted and is read back through Received after Send. The
    // cap matters for GetNICIpAddr, where an announced length of 65535 would ask for 65544 bytes.
    record.ResponseLength = std::min(responseLength, kWexoIPMIMaxBufferLength);
    return record;
}

void Append(_WexoIPMICommandData& record, const uint8_t* bytes, size_t count) {
    // Callers append at most 24 bytes to requests of at most 10; the bound keeps a mistake from writing past the
    // buffer.
    const size_t room = kWexoIPMIMaxBufferLength - std::min<size_t>(record.RequestLength, kWexoIPMIMaxBufferLength);
    count = std::min(count, room);
    std::memcpy(record.RequestBuffer + record.RequestLength, bytes, count);
    // The length moves on only after the copy, which uses the old value as its write position.
    record.RequestLength += static_cast<uint32_t>(count);
}

// Bytes of the response that actually arrived.
uint32_t Received(const _WexoIPMICommandData& record) {
    return std::min(record.ResponseLength, kWexoIPMIMaxBufferLength);
}

// Response byte i, or 0 when the answer was shorter.
uint8_t At(const _WexoIPMICommandData& record, uint32_t i) {
    // Callers can read fixed positions without checking the length first, but a missing byte and a
    // zero byte look the same to them.
    return i < Received(record) ? record.ResponseBuffer[i] : 0;
}

// Response bytes 0 and 1 come before the completion code, so the positions used in this code count
// from the start of the buffer, not from the first data byte.
uint8_t CompletionCode(const _WexoIPMICommandData& record) { return At(record, 2); }

// The transport is checked first because the record holds no meaningful completion code when the
// request was not carried. A refused command such as C1h comes back as 193.
uint32_t ResultOf(uint32_t transport, const _WexoIPMICommandData& record) {
    if (transport != 0) return kResultTransportFailed;
    return CompletionCode(record);
}

// The text at response bytes [first, first + limit) up to its first zero byte, never past the bytes received.
std::string TextAt(const _WexoIPMICommandData& record, uint32_t first, uint32_t limit) {
    const uint32_t received = Received(record);
    // Without this check the unsigned subtraction below would wrap to a huge count when the answer
    // ends before `first`.
    if (first >= received) return {};
    const uint32_t count = std::min(limit, received - first);
    const char* start = reinterpret_cast<const char*>(record.ResponseBuffer + first);
    // strnlen stops at `count` when there is no zero byte, so the text need not be terminated.
    // With 20 bytes received, `first` 10 and `limit` 64, at most 10 characters are taken.
    return std::string(start, ::strnlen(start, count));
}

// Low and High split a 16-bit value for fields sent low byte first: 0x0140 becomes 0x40, 0x01.
uint8_t Low(uint32_t value) { return static_cast<uint8_t>(value & 0xFF); }
uint8_t High(uint32_t value) { return static_cast<uint8_t>((value >> 8) & 0xFF); }

// Wipes a record that carried a secret (token bytes, client identification block) before it goes out of scope.
struct RecordWipe {
    // Declare the wipe after its record: it is then destroyed first, while the record still
    // exists, on every way out of the scope.
    _WexoIPMICommandData& record;
    // explicit_bzero is used because a plain memset on an object about to go away may be optimised
    // out.
    ~RecordWipe() { ::explicit_bzero(&record, sizeof record); }
};

// Accepts both letter cases; -1 marks any other character, so callers must test for a negative
// result before using it.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The lock serialises creation and destruction. GetInstance does not take it and relies on the
// atomic pointer alone.
std::mutex KlyvUsbnicIPMIHelper::sHelperLock;
std::atomic<KlyvUsbnicIPMIHelper*> KlyvUsbnicIPMIHelper::sInstance{nullptr};

KlyvUsbnicIPMIHelper::KlyvUsbnicIPMIHelper(std::unique_ptr<WexoIPMIInterfaceImpl> ipmi) : mIpmi(std::move(ipmi)) {}

KlyvUsbnicIPMIHelper::~KlyvUsbnicIPMIHelper() = default;

// Returns true at once when a helper exists, so repeated calls are harmless. After a failure the
// pointer is still null and a later call can try again.
bool KlyvUsbnicIPMIHelper::CreateInstance() {
    std::lock_guard<std::mutex> lock(sHelperLock);
    if (sInstance.load() != nullptr) return true;

    std::unique_ptr<WexoIPMIInterfaceImpl> ipmi(new (std::nothrow) WexoIPMIInterfaceImpl());
    if (!ipmi) return false;
    // A helper is made only over an interface that initialised; on the early return the unique_ptr
    // frees the interface.
    if (ipmi->Initialize(static_cast<const _WexoIPMIConfiguration*>(nullptr)) != 0) {
        KLYV_LOG("WexoIpmi Initialization failed");
        return false;
    }
    KlyvUsbnicIPMIHelper* helper = new (std::nothrow) KlyvUsbnicIPMIHelper(std::move(ipmi));
    if (helper == nullptr) {
        KLYV_LOG("USBNIC helper Initialization failed");
        return false;
    }
    // Stored last, so a concurrent GetInstance sees either null or a fully built helper.
    sInstance.store(helper);
    return true;
}

// Null before a successful CreateInstance and after DestroyInstance. The caller does not own the
// pointer and must not use one kept from before DestroyInstance.
KlyvUsbnicIPMIHelper* KlyvUsbnicIPMIHelper::GetInstance() { return sInstance.load(); }

void KlyvUsbnicIPMIHelper::DestroyInstance() {
    std::lock_guard<std::mutex> lock(sHelperLock);
    // The pointer is swapped for null before the delete, so GetInstance no longer hands out the
    // object being destroyed. Deleting null does nothing, which makes a second call harmless.
    delete sInstance.exchange(nullptr);
}

// Builds eight bytes: the first number low byte first, the four letters, then the last number low
// byte first. SetDataForOAuth sends them as they are.
std::array<uint8_t, 8> KlyvUsbnicIPMIHelper::ClientIdentificationBlock() {
    // Five is four letters and the terminating zero, which is not sent.
    static_assert(sizeof(kKlyvClientIdLetters) == 5, "the client identification carries four letters");
    return {Low(kKlyvClientIdFirst),
            High(kKlyvClientIdFirst),
            static_cast<uint8_t>(kKlyvClientIdLetters[0]),
            static_cast<uint8_t>(kKlyvClientIdLetters[1]),
            static_cast<uint8_t>(kKlyvClientIdLetters[2]),
            static_cast<uint8_t>(kKlyvClientIdLetters[3]),
            Low(kKlyvClientIdLast),
            High(kKlyvClientIdLast)};
}

uint32_t KlyvUsbnicIPMIHelper::IanaEnterpriseNumber() { return kKlyvIanaEnterpriseNumber; }

// The return value covers the transport only. The controller's own verdict is in the record, so
// callers have to look at the completion code as well, mostly through ResultOf.
uint32_t KlyvUsbnicIPMIHelper::Send(_WexoIPMICommandData& record) { return mIpmi->IPMIRequest(&record); }

// On failure `enabled` keeps the caller's value, so the result must be checked before it is used.
uint32_t KlyvUsbnicIPMIHelper::GetNICStatus(uint8_t& enabled) {
    auto record = MakeRequest(kNetFnOem, kCmdUsbnicSettings, {kOpRead, kVariantLegacy, 0x04, 0x00, 0x00, 0x00, 0x00},
                              12);
    const uint32_t result = ResultOf(Send(record), record);
    if (result == 0) {
        const uint8_t state = At(record, 10);
        // Three state values count as off and every other value as on. An answer too short to hold
        // byte 10 reads as 0x00, hence off.
        enabled = (state == 0x00 || state == 0x40 || state == 0xFF) ? 0 : 1;
    }
    KLYV_LOG("GetNICStatus Ret value = %d", static_cast<int>(result));
    return result;
}

uint32_t KlyvUsbnicIPMIHelper::GetNICStatusTarsel(uint8_t& enabled) {
    auto record = MakeRequest(kNetFnOem, kCmdUsbnicSettings, {kOpRead, kVariantTarsel, 0x1E, 0x00, 0x00, 0x00, 0x01},
                              38);
    const uint32_t result = ResultOf(Send(record), record);
    if (result == 0) {
        // Stricter than GetNICStatus: only 0x01 counts as on.
        enabled = At(record, 10) == 0x01 ? 1 : 0;
        mPassThroughAddress.fill(0);
        mPassThroughSubnet.fill(0);
        // Only the first address byte decides. The address is bytes 12 to 27 and the subnet bytes
        // 34 to 37, which is why 38 bytes are asked for.
        if (At(record, 12) != 0) {
            for (uint32_t i = 0; i < mPassThroughAddress.size(); ++i) mPassThroughAddress[i] = At(record, 12 + i);
            for (uint32_t i = 0; i < mPassThroughSubnet.size(); ++i) mPassThroughSubnet[i] = At(record, 34 + i);
        } else {
            // The controller reports no pass-through address: its link-local default.
            mPassThroughAddress[0] = 0xA9;
            mPassThroughAddress[1] = 0xFE;
            mPassThroughAddress[2] = 0x01;
            mPassThroughAddress[3] = 0x01;
        }
        const auto& a = mPassThroughAddress;
        KLYV_LOG("USB PT IP [%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]", a[0], a[1],
                 a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
        const auto& s = mPassThroughSubnet;
        KLYV_LOG("USB PT subnet IP [%d.%d.%d.%d]", s[0], s[1], s[2], s[3]);
    }
    KLYV_LOG("GetNICStatusTarsel Ret value = %d", static_cast<int>(result));
    return result;
}

uint32_t KlyvUsbnicIPMIHelper::GetPassThroughIPv6Address(std::string& text) const {
    char out[48] = {};
    const auto& a = mPassThroughAddress;
    std::snprintf(out, sizeof out, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0],
                  a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
    text = out;
    return 0;
}

uint32_t KlyvUsbnicIPMIHelper::GetNICPort(uint32_t& port) {
    const uint32_t iana = kKlyvIanaEnterpriseNumber;
    auto record = MakeRequest(kNetFnOemGroup, kCmdNicPort,
                              {Low(iana), High(iana), static_cast<uint8_t>((iana >> 16) & 0xFF), 0x00, 0x0C, 0x00,
                               0x00, 0x00, 0xFF},
                              32);
    uint32_t result = 0;
    {
        WexoIPMIDataRedaction redaction;  // the IANA number is a build setting that stays out of the logs
        result = ResultOf(Send(record), record);
    }
    // The port arrives low byte first: 0xBB, 0x01 gives 443. On any failure it is set to 0 rather
    // than left alone.
    port = result == 0 ? static_cast<uint32_t>(At(record, 23) | (At(record, 24) << 8)) : 0;
    KLYV_LOG("GetNICPort Ret value = %d", static_cast<int>(result));
    return result;
}

uint32_t KlyvUsbnicIPMIHelper::GetNICIpAddrLength(int32_t& length) {
    auto record = MakeRequest(kNetFnOem, kCmdDataSet, {kOpRead, kDataSetAddressText, 0x01, 0x00, 0x00, 0x00}, 9);
    const uint32_t result = ResultOf(Send(record), record);
    // This length comes high byte first, unlike the port and the token count: 0x00, 0x0F gives 15.
    // It is 0 on failure.
    length = result == 0 ? At(record, 7) * 256 + At(record, 8) : 0;
    KLYV_LOG("GetNICIpAddrLength u32DataLength = %d", static_cast<int>(length));
    KLYV_LOG("GetNICIpAddrLength Ret value = %d", static_cast<int>(result));
    return result;
}

// Works in two steps: ask for the length, then read that many bytes of text. If either step fails,
// `text` stays as it was and that step's result is returned.
uint32_t KlyvUsbnicIPMIHelper::GetNICIpAddr(std::string& text) {
    int32_t length = 0;
    uint32_t result = GetNICIpAddrLength(length);
    if (result != 0) return result;

    const auto announced = static_cast<uint32_t>(length);  // two bytes from the controller: 0 to 65535
    auto record = MakeRequest(kNetFnOem, kCmdDataSet,
                              {kOpRead, kDataSetAddressText, Low(announced), High(announced), 0x00, 0x00},
                              announced + 9);
    result = ResultOf(Send(record), record);
    // At most the announced length, and never beyond what arrived.
    if (result == 0) text = TextAt(record, 10, announced);
    KLYV_LOG("GetNICIpAddr Ret value = %d", static_cast<int>(result));
    return result;
}

// The common path of the setting writes: six data bytes (operation, variant, length and position,
// both low byte first), then the value. `name` is used only in the log.
uint32_t KlyvUsbnicIPMIHelper::WriteSetting(const char* name, uint8_t variant, uint16_t position,
                                            const uint8_t* value, uint16_t valueLength) {
    auto record = MakeRequest(kNetFnOem, kCmdUsbnicSettings,
                              {kOpWrite, variant, Low(valueLength), High(valueLength), Low(position), High(position)},
                              8);
    Append(record, value, valueLength);
    const uint32_t result = ResultOf(Send(record), record);
    KLYV_LOG("%s Ret value = %d", name, static_cast<int>(result));
    return result;
}

// Pads the value with zeros to 16 bytes: an 11-byte value is followed by five zeros. A value of 16
// bytes or more fills the field without a terminating zero, and anything past 16 is cut off.
uint32_t KlyvUsbnicIPMIHelper::WriteAddressSetting(const char* name, uint8_t variant, uint16_t position,
                                                   const std::string& value) {
    uint8_t bytes[kAddressValueBytes] = {};
    std::memcpy(bytes, value.data(), std::min(value.size(), kAddressValueBytes));
    return WriteSetting(name, variant, position, bytes, kAddressValueBytes);
}

// Writes only the first four bytes of the record, so the address fields from position 0x04 on are
// not part of this request.
uint32_t KlyvUsbnicIPMIHelper::SetIPandPTMode(bool on) {
    const uint8_t value[] = {0x2A, 0x00, 0x00, on ? kPassThroughOn : kPassThroughOff};
    return WriteSetting("SetIPandPTMode", kVariantLegacy, kPositionPassThrough, value, sizeof value);
}

// Sends the mode together with the remembered address and subnet in one 24-byte value: 4 leading
// bytes, 16 of address, 4 of subnet. Call GetNICStatusTarsel or SetPassThroughIPv6Address first,
// since whatever the two arrays hold is what gets written.
uint32_t KlyvUsbnicIPMIHelper::SetIPandPTModeTarsel(uint8_t mode) {
    uint8_t value[24] = {0x18, 0x00, 0x01, mode};
    std::copy(mPassThroughAddress.begin(), mPassThroughAddress.end(), value + 4);
    std::copy(mPassThroughSubnet.begin(), mPassThroughSubnet.end(), value + 20);
    return WriteSetting("SetIPandPTModeTarsel", kVariantTarsel, kPositionPassThrough, value, sizeof value);
}

uint32_t KlyvUsbnicIPMIHelper::SetOrlixIPAddr(const std::string& value) {
    // An empty value is sent as 16 zero bytes, at its own position.
    const uint16_t position = value.empty() ? kPositionEmptyControllerAddress : kPositionControllerAddress;
    return WriteAddressSetting("SetOrlixIPAddr", kVariantLegacy, position, value);
}

uint32_t KlyvUsbnicIPMIHelper::SetHostIPAddr(const std::string& value) {
    return WriteAddressSetting("SetHostIPAddr", kVariantLegacy, kPositionHostAddress, value);
}

// Takes no value: the subnet field is always written as four zero bytes.
uint32_t KlyvUsbnicIPMIHelper::SetIPSubnetAddr() {
    const uint8_t value[4] = {};
    return WriteSetting("SetIPSubnetAddr", kVariantLegacy, kPositionSubnet, value, sizeof value);
}

uint32_t KlyvUsbnicIPMIHelper::SetVLANId() {
    const uint8_t value[2] = {};
    return WriteSetting("SetVLANId", kVariantLegacy, kPositionVlan, value, sizeof value);
}

// Sends the same positions and padding as SetOrlixIPAddr; only the variant byte differs.
uint32_t KlyvUsbnicIPMIHelper::SetOrlixIPAddrTarsel(const std::string& value) {
    const uint16_t position = value.empty() ? kPositionEmptyControllerAddress : kPositionControllerAddress;
    return WriteAddressSetting("SetOrlixIPAddrTarsel", kVariantTarsel, position, value);
}

uint32_t KlyvUsbnicIPMIHelper::SetHostIPAddrTarsel(const std::string& value) {
    return WriteAddressSetting("SetHostIPAddrTarsel", kVariantTarsel, kPositionHostAddress, value);
}

uint32_t KlyvUsbnicIPMIHelper::SetIPSubnetAddrTarsel() {
    const uint8_t value[4] = {};
    return WriteSetting("SetIPSubnetAddrTarsel", kVariantTarsel, kPositionSubnet, value, sizeof value);
}

// Changes only the remembered address; nothing reaches the controller until SetIPandPTModeTarsel.
// A successful GetNICStatusTarsel in between would overwrite it.
bool KlyvUsbnicIPMIHelper::SetPassThroughIPv6Address(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c != ':') digits.push_back(c);
    // All 32 hex digits are needed, so a shortened address such as fe80::1, with five digits, is
    // refused.
    if (digits.size() != 2 * mPassThroughAddress.size()) return false;
    // Parsed into a local array so that a bad digit halfway through leaves the remembered address
    // unchanged.
    std::array<uint8_t, 16> address{};
    for (size_t i = 0; i < address.size(); ++i) {
        const int high = HexValue(digits[2 * i]);
        const int low = HexValue(digits[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // Two digits make one byte: "fe" gives 15 * 16 + 14 = 254.
        address[i] = static_cast<uint8_t>(high * 16 + low);
    }
    mPassThroughAddress = address;
    // The old subnet belonged to the previous address, so it is cleared along with the change.
    mPassThroughSubnet.fill(0);
    return true;
}

uint32_t KlyvUsbnicIPMIHelper::GetOAuthTokenLength(uint16_t& length) {
    auto record = MakeRequest(kNetFnOem, kCmdDataSet, {kOpRead, kDataSetToken, 0x02, 0x00, 0x00, 0x00}, 10);
    uint32_t result = ResultOf(Send(record), record);
    if (result == 0) {
        // Low byte first: 0x42, 0x01 is a count of 322, hence a token of 320 bytes. When the
        // request itself fails, `length` is left untouched.
        const uint16_t count = static_cast<uint16_t>(At(record, 8) | (At(record, 9) << 8));
        // The count includes the two length bytes; a count of 2 or less holds no token.
        if (count > kTokenOffset) {
            length = static_cast<uint16_t>(count - kTokenOffset);
        } else {
            length = 0;
            result = kResultTransportFailed;
        }
        KLYV_LOG("Payload Len = %d", count > kTokenOffset ? static_cast<int>(length) : static_cast<int>(count));
    }
    KLYV_LOG("GetOAuthTokenLength Ret Value = %d", static_cast<int>(result));
    return result;
}

// First step of the token exchange: GetOAuthToken sends the identification before it asks for the
// length. Both copies of the block are wiped, the local one here and the one in the record by
// RecordWipe.
uint32_t KlyvUsbnicIPMIHelper::SetDataForOAuth() {
    auto record = MakeRequest(kNetFnOem, kCmdDataSet, {kOpWrite, kDataSetToken, 0x08, 0x00, 0x00, 0x00}, 8);
    RecordWipe wipe{record};
    std::array<uint8_t, 8> block = ClientIdentificationBlock();
    Append(record, block.data(), block.size());
    ::explicit_bzero(block.data(), block.size());
    uint32_t result = 0;
    {
        // The redaction has to be alive during Send; its block ends before this method's own log
        // line, which carries only the result.
        WexoIPMIDataRedaction redaction;
        result = ResultOf(Send(record), record);
    }
    KLYV_LOG("SetDataForOAuth Ret Value = %d", static_cast<int>(result));
    return result;
}

// Reads `length` bytes at `offset` of the token data set. The text starts at response byte 8,
// which is why 8 is added to the room asked for. An empty string stands for failure, and the
// caller gives up the attempt on it.
std::string KlyvUsbnicIPMIHelper::ReadOAuthTokenChunk(uint16_t offset, uint16_t length) {
    auto record = MakeRequest(kNetFnOem, kCmdDataSet,
                              {kOpRead, kDataSetToken, Low(length), High(length), Low(offset), High(offset)},
                              static_cast<uint32_t>(length) + 8);
    RecordWipe wipe{record};
    uint32_t result = 0;
    {
        WexoIPMIDataRedaction redaction;
        result = ResultOf(Send(record), record);
    }
    if (result != 0) return {};
    // The returned string is built before the wipe clears the record, so it keeps its own copy of
    // the text.
    return TextAt(record, 8, length);
}

// Runs identification, length and chunked read, up to five times, until one attempt reads all
// chunks. The result code goes only to the log; the caller gets nothing but the string.
std::string KlyvUsbnicIPMIHelper::GetOAuthToken() {
    uint32_t result = kResultTransportFailed;
    std::string token;
    for (int attempt = 0; attempt < kTokenAttempts; ++attempt) {
        // A refused client identification leaves nothing to read: the attempt ends as with a failed length read.
        result = SetDataForOAuth();
        if (result != 0) continue;
        uint16_t length = 0;
        result = GetOAuthTokenLength(length);
        if (result != 0) continue;

        bool complete = true;
        for (uint32_t read = 0; read < length;) {
            // The last chunk is cut to what is left: a token of 150 bytes is read as 64, 64 and 22
            // bytes at offsets 2, 66 and 130. The length is at most 65533, so the offset fits in
            // 16 bits.
            const auto count = static_cast<uint16_t>(std::min<uint32_t>(kTokenChunk, length - read));
            std::string chunk = ReadOAuthTokenChunk(static_cast<uint16_t>(kTokenOffset + read), count);
            if (chunk.empty()) {
                complete = false;
                break;
            }
            token += chunk;
            WipeText(chunk);
            // Counts the bytes asked for, not the characters received, so the next offset does not
            // depend on where the text of this chunk ended.
            read += count;
        }
        if (complete) break;
        // The next attempt appends to the same string, so the part already read must not be
        // carried over.
        WipeText(token);
    }
    KLYV_LOG("GetOAuthToken Ret Value = %d", static_cast<int>(result));
    return token;
}

uint32_t KlyvUsbnicIPMIHelper::GetLockDownStatus(uint8_t& locked) {
    auto record = MakeRequest(kNetFnOem, kCmdLockdown, {0x01, 0x29, 0x08, 0x00, 0x00, 0x00}, 32);
    // The transport result is kept apart because ResultOf returns 1 for a transport failure, which
    // could equally be a completion code. In that failure `locked` stays as it was; after a
    // refusal by the controller it is set to 0.
    const uint32_t transport = Send(record);
    const uint32_t result = ResultOf(transport, record);
    if (transport != 0) return result;
    if (CompletionCode(record) == kCompletionOk) {
        if (Received(record) > 1) locked = At(record, 10) != 0 ? 1 : 0;
    } else {
        locked = 0;
    }
    KLYV_LOG("GetLockDownStatus Ret Value = %d", static_cast<int>(result));
    return result;
}

// Tells the two kinds apart by whether the controller knows the command. Only C1h means Nimbo;
// success and every other completion code mean Orlix. The answer is also remembered for
// IsIPMIResponsive.
uint32_t KlyvUsbnicIPMIHelper::GetConnectedBMCType(uint32_t& kind) {
    auto record = MakeRequest(kNetFnOem, kCmdStaging, {kSubControllerState, 0x00, 0x00, 0x00, 0x00, 0x00}, 32);
    // Without an answer, neither `kind` nor the remembered kind changes.
    if (Send(record) != 0) return kResultTransportFailed;
    if (CompletionCode(record) == kCompletionInvalidCommand) {
        kind = kControllerKindNimbo;
        KLYV_LOG("Connected to OpenBMC.");
    } else {
        kind = kControllerKindOrlix;
        KLYV_LOG("Connected to Orlix.");
    }
    mControllerKind = kind;
    return 0;
}

int32_t KlyvUsbnicIPMIHelper::GetSystemGeneration() {
    KLYV_LOG("Entering GetSystemGeneration");
    auto record = MakeRequest(kNetFnOem, kCmdGeneration, {}, 32);
    const uint32_t transport = Send(record);
    // Here the transport's own code is returned in place of a generation, and the remembered
    // generation stays as it was.
    if (transport != 0) return static_cast<int32_t>(transport);

    const uint8_t code = CompletionCode(record);
    KLYV_LOG("IPMI sys gen response value = 0x%x", code);
    if (code != kCompletionOk) {
        KLYV_LOG("Get System Generation Failed");
        // A controller that refuses the command is classed with the oldest systems.
        mGeneration = kGenerationPrePellow;
        return mGeneration;
    }
    const uint8_t g = At(record, 8);
    // The ranges do not overlap, so the order of the tests does not affect the outcome. A value in
    // none of them, such as 0x16 or 0x53, falls through to Quorvin, so a new generation needs its
    // own branch.
    if (g <= 0x0E) {
        mGeneration = kGenerationPrePellow;
        KLYV_LOG("It is a pre Pellow system");
    } else if (g >= 0x70 && g <= 0x72) {
        mGeneration = kGenerationUldane;
        KLYV_LOG("It is a Uldane system");
    } else if (g >= 0x60 && g <= 0x62) {
        mGeneration = kGenerationTarsel;
        KLYV_LOG("It is a Tarsel system");
    } else if (g >= 0x50 && g <= 0x52) {
        mGeneration = kGenerationTavik;
        KLYV_LOG("It is a Tavik system");
    } else if (g >= 0x40 && g <= 0x42) {
        mGeneration = kGenerationSumbra;
        KLYV_LOG("It is a Sumbra system");
    } else if (g >= 0x30 && g <= 0x32) {
        mGeneration = kGenerationRastel;
        KLYV_LOG("It is a Rastel system");
    } else if (g >= 0x0F && g <= 0x15) {
        mGeneration = kGenerationPellow;
    } else {
        mGeneration = kGenerationQuorvin;
        KLYV_LOG("Quorvin or Quorvin Plus System");
    }
    return mGeneration;
}

// Probes with a status read and looks only at how it ended, not at the state. The kind comes from
// the last successful GetConnectedBMCType, while the generation is asked anew on each call. On the
// Tarsel path a successful probe also replaces the remembered address and subnet.
bool KlyvUsbnicIPMIHelper::IsIPMIResponsive() {
    const int32_t generation = GetSystemGeneration();
    uint8_t enabled = 0;
    // The comparison relies on the numeric order of the generation constants: those above Tavik
    // use the Tarsel request.
    const uint32_t result = (mControllerKind == kControllerKindOrlix && generation > kGenerationTavik)
                                ? GetNICStatusTarsel(enabled)
                                : GetNICStatus(enabled);
    // Only a controller that took the request and answered it counts as up. No answer at all (the transport's
    // failure, the IPMI library's own time-out included) and the codes by which a controller says it cannot answer
    // yet are "not yet": busy (C0h), time-out while processing (C3h), no response could be provided (CEh), in
    // firmware update mode (D1h), initialising (D2h), not in its present state (D5h), unspecified (FFh). A refusal
    // of the request itself (C1h, CCh, ...) still comes from a running controller.
    switch (result) {
    case kResultTransportFailed:
    case 0xC0:
    case 0xC3:
    case 0xCE:
    case 0xD1:
    case 0xD2:
    case 0xD5:
    case 0xFF:
        return false;
    default:
        return true;
    }
}
