/*
 * Gives each thread its own IPMI session and runs that thread's requests through it. The handler
 * finds or creates the session by thread id. The session then opens a command processor, settles
 * its polling and retry values, and passes commands on. One lock guards the handler and its map,
 * but a session's own work runs outside it, so a slow request on one thread does not hold up
 * lookups by others.
 */
#include "yrsa_wexoipmi/wexo_ipmi_session.h"

#include "yrsa_wexoipmi/wexo_ipmi_log.h"

#include <pthread.h>

// ---- WexoIPMISession ----

WexoIPMIXMLConfig& WexoIPMISession::XMLConfig() {
    static WexoIPMIXMLConfig config{WexoString(kWexoIPMIConfigFileName)};
    return config;
}

WexoIPMISession::WexoIPMISession() : mConfiguration(std::make_unique<_WexoIPMIConfiguration>()) {}

WexoIPMISession::~WexoIPMISession() = default;

// Settings are layered: application defaults first, then the configuration file if it loads,
// otherwise cfg as a whole. A cfg passed while the file loads is therefore ignored for this
// session. If no processor can be created, the session stays uninitialised and a later call tries
// again.
int WexoIPMISession::Initialize(const _WexoIPMIConfiguration* cfg) {
    if (mInitialized) return 1;
    mProcessor.reset(IPMICommandProcessorCreator::Create());
    if (mProcessor == nullptr) return 0;
    // A session released on this thread and used again gets a fresh configuration.
    if (mConfiguration == nullptr) mConfiguration = std::make_unique<_WexoIPMIConfiguration>();

    _WexoIPMIConfiguration defaults = WexoIPMISessionHandler::GetInstance()->GetApplicationDefaultConfiguration();
    mConfiguration->PollingInterval = defaults.PollingInterval;
    mConfiguration->PollingCount = defaults.PollingCount;
    mConfiguration->RetryCount = defaults.RetryCount;
    mConfiguration->RetryInterval = defaults.RetryInterval;

    if (!XMLConfig().Initialize()) {
        WEXOIPMI_LOG(WexoLogInfo, "Config couldn't be initialized from configuration file");
        mConfigFromFile = false;
        if (cfg != nullptr) *mConfiguration = *cfg;
    } else {
        InitializeFromFile();
    }
    mInitialized = true;
    return 1;
}

int WexoIPMISession::InitializeFromFile() {
    // The file is hand-written: a value no controller conversation could use keeps the default rather than, read
    // into an unsigned field, turning -1 into four billion retries (or 0 into no receive round at all).
    struct Key {
        const char* name;
        // A pointer to member lets one loop check and store all the settings.
        uint32_t _WexoIPMIConfiguration::*field;
        int lowest, highest;
    };
    static constexpr Key kKeys[] = {
        {"RetryCount", &_WexoIPMIConfiguration::RetryCount, kWexoIPMIRetryCountMin, kWexoIPMIRetryCountMax},
        {"PollingInterval", &_WexoIPMIConfiguration::PollingInterval, 0, kWexoIPMIPollingValueMax},
        {"PollingCount", &_WexoIPMIConfiguration::PollingCount, 0, kWexoIPMIPollingValueMax},
        {"RetryInterval", &_WexoIPMIConfiguration::RetryInterval, 0, kWexoIPMIRetryIntervalMaxMs}};
    for (const Key& key : kKeys) {
        int value = 0;
        if (!XMLConfig().GetConfigInt(WexoString(key.name), &value)) continue;
        // The test runs on the signed value, before the cast. A RetryCount of 11 is logged and
        // dropped, while a PollingCount of 0 passes because its lowest is 0.
        if (value < key.lowest || value > key.highest) {
            WEXOIPMI_LOG(WexoLogError, "%s %d in the configuration file is outside %d to %d, the default %u is kept",
                         key.name, value, key.lowest, key.highest, (*mConfiguration).*key.field);
            continue;
        }
        (*mConfiguration).*key.field = static_cast<uint32_t>(value);
    }
    mConfigFromFile = true;
    return 1;
}

// A session that was never initialised, or was released, is set up here on first use with no
// caller configuration.
uint32_t WexoIPMISession::ProcessCommand(CWexoIPMICommandData& data) {
    if (!mInitialized) Initialize(nullptr);
    if (!mInitialized || mProcessor == nullptr) {
        WEXOIPMI_LOG(WexoLogInfo, "IPMI session is not initialized, request not sent");
        return kWexoIPMIDeviceFailure;
    }
    // File settings replace whatever configuration the request carries; without a file, the
    // request's own wins and the session's only fills a gap. The request receives a bare pointer
    // into this session, valid only until Release.
    if (mConfigFromFile || data.GetConfigurationData() == nullptr) data.SetConfigurationData(mConfiguration.get());
    return mProcessor->ExecuteCommand(data);
}

int WexoIPMISession::Release() {
    mProcessor.reset();
    mConfiguration.reset();
    mInitialized = false;
    return 1;
}

// The reader is shared by the process, so the new name is not limited to this session.
void WexoIPMISession::SetConfigurationFileName(WexoString fileName) {
    XMLConfig().SetConfigurationFileName(std::move(fileName));
}

// ---- WexoIPMISessionHandler ----

WexoIPMISessionHandler* WexoIPMISessionHandler::mIPMISessionHandlerInstance = nullptr;

WexoLock& WexoIPMISessionHandler::GetLockObject() {
    // Never freed: sessions may still be ended from static destructors at process exit.
    static WexoLock* lock = new WexoLock();
    return *lock;
}

WexoIPMISessionHandler::WexoIPMISessionHandler()
    : mApplicationDefaultConfiguration(kWexoIPMIApplicationDefaultConfiguration) {}

WexoIPMISessionHandler::~WexoIPMISessionHandler() { Cleanup(); }

WexoIPMISessionHandler* WexoIPMISessionHandler::GetInstance() {
    WexoAutoLock guard(GetLockObject());
    if (mIPMISessionHandlerInstance == nullptr) mIPMISessionHandlerInstance = new WexoIPMISessionHandler();
    return mIPMISessionHandlerInstance;
}

// A later GetInstance builds a new handler, with an empty map and the built-in defaults again.
void WexoIPMISessionHandler::DestroyInstance() {
    WexoAutoLock guard(GetLockObject());
    if (mIPMISessionHandlerInstance != nullptr) {
        delete mIPMISessionHandlerInstance;
        mIPMISessionHandlerInstance = nullptr;
    }
}

uint64_t WexoIPMISessionHandler::GetSessionID() { return static_cast<uint64_t>(pthread_self()); }

// The map keeps ownership. Sessions added by other threads do not move this one, so the pointer
// holds until the session is released or the handler destroyed.
WexoIPMISession* WexoIPMISessionHandler::GetSession() {
    uint64_t id = GetSessionID();
    WexoAutoLock guard(GetLockObject());
    auto found = mSessions.find(id);
    if (found != mSessions.end()) return found->second.get();
    WEXOIPMI_LOG(WexoLogInfo, "Creating session object for session ID = %lu", static_cast<unsigned long>(id));
    auto& slot = mSessions[id];
    slot = std::make_unique<WexoIPMISession>();
    return slot.get();
}

int WexoIPMISessionHandler::ReleaseSession() {
    uint64_t id = GetSessionID();
    WexoAutoLock guard(GetLockObject());
    auto found = mSessions.find(id);
    if (found != mSessions.end()) {
        // Ownership leaves the map first, so the entry can be erased while the session is still
        // alive to be released.
        std::unique_ptr<WexoIPMISession> session = std::move(found->second);
        mSessions.erase(found);
        session->Release();
    }
    return 1;
}

int WexoIPMISessionHandler::Cleanup() {
    // Called from the destructor, which DestroyInstance runs under the lock.
    while (!mSessions.empty()) mSessions.erase(mSessions.begin());
    return 1;
}

// Sessions already initialised keep the values they copied; null changes nothing.
void WexoIPMISessionHandler::SetApplicationDefaultConfiguration(const _WexoIPMIConfiguration* cfg) {
    if (cfg == nullptr) return;
    WexoAutoLock guard(GetLockObject());
    mApplicationDefaultConfiguration = *cfg;
}

_WexoIPMIConfiguration WexoIPMISessionHandler::GetApplicationDefaultConfiguration() {
    WexoAutoLock guard(GetLockObject());
    return mApplicationDefaultConfiguration;
}

// Sessions created but not yet initialised count too.
size_t WexoIPMISessionHandler::SessionCount() {
    WexoAutoLock guard(GetLockObject());
    return mSessions.size();
}
