#pragma once

// The transport: one IPMI request from a caller's record to the local management controller through the kernel's
// IPMI device node, and its response back into the same record, with the resending policy by completion code.
// Each session owns one processor, so each thread has its own device descriptor.

#include "yrsa_wexoipmi/wexo_ipmi_command_data.h"

#include <atomic>
#include <cstdint>

// Result of a request for which no usable response arrived, and of a device that could not be opened.
inline constexpr uint32_t kWexoIPMIDeviceFailure = 0x140;

class IIPMICommandProcessor {
public:
    virtual ~IIPMICommandProcessor() = default;
    virtual uint32_t ExecuteCommand(CWexoIPMICommandData& data) = 0;
    virtual uint32_t Initialize() = 0;
};

class WexoIPMIProcessorBase : public IIPMICommandProcessor {
public:
    // Process with the completion-code policy: 0 when a response arrived (whatever its completion code), the
    // result of Process when it failed.
    uint32_t ExecuteCommand(CWexoIPMICommandData& data) override;
    // One send and the wait for its response: 0 when a matching response arrived, 320 otherwise.
    virtual uint32_t Process(CWexoIPMICommandData& data) = 0;
    // The request and response bytes to the internal log.
    void LogIPMIResponse(CWexoIPMICommandData& data);
};

class IPMIProcessor : public WexoIPMIProcessorBase {
public:
    IPMIProcessor() = default;
    ~IPMIProcessor() override;
    IPMIProcessor(const IPMIProcessor&) = delete;
    IPMIProcessor& operator=(const IPMIProcessor&) = delete;

    // Opens the first device node that opens, up to 5 rounds a second apart; 0, or 320 (with "Can't open IPMI
    // device" on standard error) when none opened.
    uint32_t Initialize() override;
    uint32_t Process(CWexoIPMICommandData& data) override;
    void Release();

private:
    int mFd = -1;
};

class IPMICommandProcessorCreator {
public:
    // A processor whose device opened, or null.
    static IIPMICommandProcessor* Create();
};

// The message-id counter all processors share; ids only have to differ on one descriptor, and each thread has
// its own.
extern std::atomic<uint32_t> gnMsgID;

void sleep_in_ms(uint64_t milliseconds);

// While one is alive on a thread, the request log of that thread's requests shows only the network function, the
// command and the completion code, not the data bytes: for requests that carry a secret (a bearer token, the
// client identification of the controller's token service), which must not reach the debug logs even as hex.
class WexoIPMIDataRedaction {
public:
    WexoIPMIDataRedaction();
    ~WexoIPMIDataRedaction();
    WexoIPMIDataRedaction(const WexoIPMIDataRedaction&) = delete;
    WexoIPMIDataRedaction& operator=(const WexoIPMIDataRedaction&) = delete;

    static bool Active();

private:
    bool mPrevious;
};

// Whether a completion code ends the attempts of a request (the others are sent again).
bool WexoIPMICompletionCodeEndsAttempts(uint8_t code);
