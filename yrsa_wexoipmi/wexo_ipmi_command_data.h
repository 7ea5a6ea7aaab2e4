#pragma once

// The request/response record every IPMI user fills, its configuration record and the accessor view through which
// the library reaches a caller's record. The staging library, the identity bridge and the Redfish channel fill
// these records field by field, so their fields, order and widths are fixed (checked below).

#include <cstddef>
#include <cstdint>

// Bytes of each of the record's two buffers.
inline constexpr uint32_t kWexoIPMIMaxBufferLength = 255;
// Response bytes ahead of the data the driver delivers: network function and command.
inline constexpr uint32_t kWexoIPMIResponseHeaderLength = 2;

// Retry values named by a request. Callers build it as a value and pass its address.
struct _WexoIPMIConfiguration {
    uint32_t PollingInterval;  // carried, never acted on
    uint32_t PollingCount;     // carried, never acted on
    uint32_t RetryCount;       // receive rounds per attempt and attempts per request
    uint32_t RetryInterval;    // milliseconds after a failed receive round and after a retryable completion code
    uint32_t PollingByte;      // 0xFFFFFFFF: no polling asked for
    uint8_t PollingStatus;
};

// The application default every caller passes: {60, 5, 5, 50} with both polling fields 0.
inline constexpr _WexoIPMIConfiguration kWexoIPMIApplicationDefaultConfiguration = {60, 5, 5, 50, 0, 0};

struct _WexoIPMICommandData {
    // May be null: the request then runs with the calling thread's session configuration. The library never
    // writes this field.
    _WexoIPMIConfiguration* Configuration;
    // Bytes used in RequestBuffer, network function and command included (2 to 255).
    uint32_t RequestLength;
    // Set only when a response arrived: network function, command, completion code and data.
    uint32_t ResponseLength;
    // Network function, command, request data.
    uint8_t RequestBuffer[kWexoIPMIMaxBufferLength];
    // Network function, command, completion code, response data.
    uint8_t ResponseBuffer[kWexoIPMIMaxBufferLength];
};

static_assert(sizeof(_WexoIPMIConfiguration) == 24);
static_assert(offsetof(_WexoIPMIConfiguration, PollingInterval) == 0);
static_assert(offsetof(_WexoIPMIConfiguration, PollingCount) == 4);
static_assert(offsetof(_WexoIPMIConfiguration, RetryCount) == 8);
static_assert(offsetof(_WexoIPMIConfiguration, RetryInterval) == 12);
static_assert(offsetof(_WexoIPMIConfiguration, PollingByte) == 16);
static_assert(offsetof(_WexoIPMIConfiguration, PollingStatus) == 20);
static_assert(offsetof(_WexoIPMICommandData, Configuration) == 0);
static_assert(offsetof(_WexoIPMICommandData, RequestLength) == 8);
static_assert(offsetof(_WexoIPMICommandData, ResponseLength) == 12);
static_assert(offsetof(_WexoIPMICommandData, RequestBuffer) == 16);
static_assert(offsetof(_WexoIPMICommandData, ResponseBuffer) == 271);
static_assert(sizeof(_WexoIPMICommandData) == 528);

// A non-owning view over one caller record, made afresh for every request.
class CWexoIPMICommandData {
public:
    // Clears the whole response buffer and, when the record names a configuration, that configuration's
    // polling byte and status (the caller's configuration is written).
    explicit CWexoIPMICommandData(_WexoIPMICommandData* record);
    virtual ~CWexoIPMICommandData() = default;
    CWexoIPMICommandData(const CWexoIPMICommandData&) = delete;
    CWexoIPMICommandData& operator=(const CWexoIPMICommandData&) = delete;

    // The configuration the request runs with: the record's own, until the session puts its own in its place.
    // That replacement lives in the view only, never in the caller's record: a record that callers keep and reuse
    // must not hold the address of a session configuration that a later Release or entry-object deletion frees.
    // The configuration accessors dereference it: use them only once it is set.
    unsigned GetPollInterval() const { return mConfiguration->PollingInterval; }
    void SetPollInterval(unsigned value) { mConfiguration->PollingInterval = value; }
    unsigned GetPollCount() const { return mConfiguration->PollingCount; }
    void SetPollCount(unsigned value) { mConfiguration->PollingCount = value; }
    unsigned GetRetryCount() const { return mConfiguration->RetryCount; }
    void SetRetryCount(unsigned value) { mConfiguration->RetryCount = value; }
    unsigned GetRetryInterval() const { return mConfiguration->RetryInterval; }
    void SetRetryInterval(unsigned value) { mConfiguration->RetryInterval = value; }
    unsigned GetPollingByte() const { return mConfiguration->PollingByte; }
    unsigned char GetPollingStatus() const { return mConfiguration->PollingStatus; }
    void SetPollingByteStatus(unsigned pollingByte, unsigned char status) {
        mConfiguration->PollingByte = pollingByte;
        mConfiguration->PollingStatus = status;
    }
    _WexoIPMIConfiguration* GetConfigurationData() const { return mConfiguration; }
    void SetConfigurationData(_WexoIPMIConfiguration* configuration) { mConfiguration = configuration; }

    unsigned char* GetRequestBufferData() const { return mData->RequestBuffer; }
    // Address of response byte i; null for an index outside the buffer.
    unsigned char* GetResponseBufferData(unsigned i) const {
        return i < kWexoIPMIMaxBufferLength ? mData->ResponseBuffer + i : nullptr;
    }
    unsigned GetRequestBufferLength() const { return mData->RequestLength; }
    unsigned GetResponseBufferLength() const { return mData->ResponseLength; }
    void SetResponseBufferLength(unsigned length) { mData->ResponseLength = length; }

    // Lengths of 256 or more are refused (logged, nothing changed); otherwise the length is stored and, when src
    // is not null, that many bytes are copied in.
    void SetRequestBufferData(const unsigned char* src, unsigned length);
    void SetResponseBufferData(const unsigned char* src, unsigned length);

    // False exactly when the polling byte is 0xFFFFFFFF.
    bool IsPollingRequired() const;

private:
    _WexoIPMICommandData* mData;
    _WexoIPMIConfiguration* mConfiguration;
};
