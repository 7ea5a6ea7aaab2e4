#pragma once

// KlyvUsbnicIPMIHelper: the Redfish library's one-per-process gateway to the management controller over IPMI.
// Each controller question the library needs outside Redfish is one OEM request here: the state, addresses and
// HTTPS port of the controller's USB network interface (USB NIC), the switch for the interface and its
// pass-through, the bearer token of the Redfish calls, the lockdown flag, the controller kind and the server
// generation.
//
// Result convention of the request operations: 0 the controller answered with completion code 00h; 1 the
// transport failed; otherwise the completion code. Outputs are written as each operation says, so callers test
// the result before reading them.
//
// Lengths the controller announces are never trusted beyond the bytes that arrived: texts are cut to what was
// received and to the record's buffer. Neither the token, nor the client identification block, nor the IANA
// number is ever logged: the IPMI library's own request log withholds the data bytes of the requests that carry
// them.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class WexoIPMIInterfaceImpl;
struct _WexoIPMICommandData;

// Controller kinds.
inline constexpr uint32_t kControllerKindOrlix = 1;  // the maker's own controller
inline constexpr uint32_t kControllerKindNimbo = 2;  // the OpenBMC-based variant

// Server generation codes of the Redfish library.
enum KlyvSystemGeneration : int32_t {
    kGenerationUnknown = -1,  // not asked yet
    kGenerationPrePellow = 0,
    kGenerationPellow = 1,
    kGenerationQuorvin = 2,
    kGenerationRastel = 3,
    kGenerationSumbra = 4,
    kGenerationTavik = 5,
    kGenerationTarsel = 6,
    kGenerationUldane = 7,
};

class KlyvUsbnicIPMIHelper {
public:
    // Creates the process's helper unless it exists (under the helper lock): an IPMI entry object initialised for
    // the calling thread. False when the IPMI library cannot start.
    static bool CreateInstance();
    static KlyvUsbnicIPMIHelper* GetInstance();
    // Destroys the helper and its IPMI entry object (the library's finalise).
    static void DestroyInstance();

    ~KlyvUsbnicIPMIHelper();
    KlyvUsbnicIPMIHelper(const KlyvUsbnicIPMIHelper&) = delete;
    KlyvUsbnicIPMIHelper& operator=(const KlyvUsbnicIPMIHelper&) = delete;

    // USB NIC state; `enabled` written only on result 0. The Tarsel form also takes the pass-through address and
    // subnet from the answer (169.254.1.1 when the controller reports none).
    uint32_t GetNICStatus(uint8_t& enabled);
    uint32_t GetNICStatusTarsel(uint8_t& enabled);
    // The pass-through address as eight groups of four lower-case hex digits joined by ":". Always 0.
    uint32_t GetPassThroughIPv6Address(std::string& text) const;
    // The USB NIC's HTTPS port; always written (0 unless the result is 0).
    uint32_t GetNICPort(uint32_t& port);
    // Length of the controller's address text; always written (0 unless the result is 0).
    uint32_t GetNICIpAddrLength(int32_t& length);
    // The controller's address text; replaced only on result 0.
    uint32_t GetNICIpAddr(std::string& text);

    // Writes of the USB NIC settings.
    uint32_t SetIPandPTMode(bool on);
    uint32_t SetIPandPTModeTarsel(uint8_t mode);
    uint32_t SetOrlixIPAddr(const std::string& value);
    uint32_t SetHostIPAddr(const std::string& value);
    uint32_t SetIPSubnetAddr();
    uint32_t SetVLANId();
    uint32_t SetOrlixIPAddrTarsel(const std::string& value);
    uint32_t SetHostIPAddrTarsel(const std::string& value);
    uint32_t SetIPSubnetAddrTarsel();

    // Takes the pass-through address from a text of 32 hex digits (colons ignored) and clears the subnet. False,
    // with nothing changed, for any other text.
    bool SetPassThroughIPv6Address(const std::string& text);

    // The token's length (the controller's count less its two length bytes); written only on result 0. A count of
    // 2 or less gives result 1.
    uint32_t GetOAuthTokenLength(uint16_t& length);
    // Writes the client identification block that the controller's token service expects.
    uint32_t SetDataForOAuth();
    // `length` token bytes from `offset` of the token data set, up to the first zero byte; empty on failure.
    std::string ReadOAuthTokenChunk(uint16_t offset, uint16_t length);
    // A full token read (up to five attempts); empty when none succeeded.
    std::string GetOAuthToken();

    uint32_t GetLockDownStatus(uint8_t& locked);
    // 0 when the controller answered, whatever its completion code (C1h: the Nimbo variant, any other: the maker's
    // controller); 1 when the transport failed, with nothing changed.
    uint32_t GetConnectedBMCType(uint32_t& kind);
    // The generation code (stored), or the transport's own non-zero code with the stored generation kept.
    int32_t GetSystemGeneration();
    // Whether the controller answers its USB NIC status request as one that is up: false when the request got no
    // answer (transport failure) or one of C0h, C3h, CEh, D1h, D2h, D5h, FFh (busy, time-out, cannot answer yet);
    // true for 00h and for any other code.
    bool IsIPMIResponsive();

    int32_t Generation() const { return mGeneration; }
    uint32_t ControllerKind() const { return mControllerKind; }
    // A maker's controller of generation Tarsel or newer, which takes the Tarsel forms of the settings requests.
    bool IsTarselOrNewerOrlix() const { return mControllerKind == kControllerKindOrlix && mGeneration > 5; }
    const std::array<uint8_t, 16>& PassThroughAddress() const { return mPassThroughAddress; }
    const std::array<uint8_t, 4>& PassThroughSubnet() const { return mPassThroughSubnet; }

    // The eight bytes that identify this package to the controller's token service, built from the build's
    // settings: a 16-bit number, four ASCII letters, a second 16-bit number (numbers least significant first).
    static std::array<uint8_t, 8> ClientIdentificationBlock();
    // The IANA enterprise number the port request carries (build setting).
    static uint32_t IanaEnterpriseNumber();

private:
    explicit KlyvUsbnicIPMIHelper(std::unique_ptr<WexoIPMIInterfaceImpl> ipmi);

    // One request: the transport's own result (0 when a response arrived).
    uint32_t Send(_WexoIPMICommandData& record);
    uint32_t WriteSetting(const char* name, uint8_t variant, uint16_t position, const uint8_t* value,
                          uint16_t valueLength);
    uint32_t WriteAddressSetting(const char* name, uint8_t variant, uint16_t position, const std::string& value);

    int32_t mGeneration = kGenerationUnknown;
    std::array<uint8_t, 16> mPassThroughAddress{};
    std::array<uint8_t, 4> mPassThroughSubnet{};
    uint32_t mControllerKind = kControllerKindNimbo;
    std::unique_ptr<WexoIPMIInterfaceImpl> mIpmi;

    static std::mutex sHelperLock;
    static std::atomic<KlyvUsbnicIPMIHelper*> sInstance;
};
