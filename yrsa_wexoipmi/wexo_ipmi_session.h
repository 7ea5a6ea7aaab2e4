#pragma once

// Per-thread sessions of the IPMI library: each thread that uses the library gets its own session, and with it
// its own device descriptor, message-id matching and configuration copy. The handler's map is the only shared
// state; one lock guards it and the handler's creation and destruction.

#include "yrsa_YrsaBaseUtils/wexo/wexo_lock.h"
#include "yrsa_wexoipmi/ipmi_processor.h"
#include "yrsa_wexoipmi/wexo_ipmi_command_data.h"
#include "yrsa_wexoipmi/wexo_ipmi_config.h"

#include <cstdint>
#include <map>
#include <memory>

// Name of the optional configuration file in the working folder.
inline constexpr const char* kWexoIPMIConfigFileName = "WexoIPMIConfig.xml";

// Values the configuration file may set; anything outside keeps the default. At the top of the range a request
// that gets no answer already waits 10 attempts of 10 receive rounds of about 20 seconds each.
inline constexpr int kWexoIPMIRetryCountMin = 1;
inline constexpr int kWexoIPMIRetryCountMax = 10;
inline constexpr int kWexoIPMIRetryIntervalMaxMs = 10000;
inline constexpr int kWexoIPMIPollingValueMax = 3600;

class WexoIPMISession {
public:
    WexoIPMISession();
    virtual ~WexoIPMISession();
    WexoIPMISession(const WexoIPMISession&) = delete;
    WexoIPMISession& operator=(const WexoIPMISession&) = delete;

    // 1 when the session is ready (now or before), 0 when no device could be opened.
    int Initialize(const _WexoIPMIConfiguration* cfg);
    int InitializeFromFile();
    // The transport's result (0 or 320); 320 without touching the device when the session cannot initialise.
    uint32_t ProcessCommand(CWexoIPMICommandData& data);
    // Closes the device and frees the configuration; returns 1.
    int Release();
    void SetConfigurationFileName(WexoString fileName);

    bool IsInitialized() const { return mInitialized; }
    bool IsConfigFromFile() const { return mConfigFromFile; }
    const _WexoIPMIConfiguration* GetConfiguration() const { return mConfiguration.get(); }

    // The process's one configuration reader.
    static WexoIPMIXMLConfig& XMLConfig();

private:
    std::unique_ptr<IIPMICommandProcessor> mProcessor;
    bool mInitialized = false;
    bool mConfigFromFile = false;
    std::unique_ptr<_WexoIPMIConfiguration> mConfiguration;
};

class WexoIPMISessionHandler {
public:
    static WexoIPMISessionHandler* GetInstance();
    static void DestroyInstance();
    static WexoLock& GetLockObject();

    // The calling thread's session, created (not yet initialised) when missing.
    WexoIPMISession* GetSession();
    // Ends the calling thread's session; returns 1.
    int ReleaseSession();
    static uint64_t GetSessionID();
    // Ends every session in ascending key order; returns 1.
    int Cleanup();
    void SetApplicationDefaultConfiguration(const _WexoIPMIConfiguration* cfg);
    // A copy taken under the lock, so that a concurrent Initialize with a configuration cannot tear it.
    _WexoIPMIConfiguration GetApplicationDefaultConfiguration();

    // How many sessions the map holds (for diagnostics and tests).
    size_t SessionCount();

private:
    WexoIPMISessionHandler();
    ~WexoIPMISessionHandler();

    static WexoIPMISessionHandler* mIPMISessionHandlerInstance;
    std::map<uint64_t, std::unique_ptr<WexoIPMISession>> mSessions;
    _WexoIPMIConfiguration mApplicationDefaultConfiguration;
};
