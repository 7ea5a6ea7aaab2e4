/*
 * Connects the public calls to the shared session handler, the driver check and the logger.
 * Initialize checks the driver first and then prepares the session; IPMIRequest wraps the caller's
 * record and passes it to the session that the handler returns. The sessions are reached through
 * the handler's single instance, not through members of this class.
 */
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include "yrsa_YrsaBaseUtils/wexo/wexo_file.h"
#include "yrsa_wexoipmi/ipmi_driver_manager.h"
#include "yrsa_wexoipmi/wexo_ipmi_log.h"
#include "yrsa_wexoipmi/wexo_ipmi_session.h"

// The handler is destroyed while the logger is still running. Both are reached through static
// calls, so this ends them for other interface objects too.
WexoIPMIInterfaceImpl::~WexoIPMIInterfaceImpl() {
    WexoIPMISessionHandler::DestroyInstance();
    WexoLogger::Terminate();
}

// Logging is set up only when the marker file exists; otherwise this returns false. Initialize
// ignores the result, so requests work without logs.
bool WexoIPMIInterfaceImpl::InitializeWexoLogger() {
    if (!WexoFile(WexoString(kWexoIPMIDebugMarker)).Exists()) return false;
    WexoLoggingOptions options;
    options.SetApplicationName(WexoString("WexoIPMILibrary"));
    options.SetNumberOfSupportedLevels(5);
    options.SetNumberOfLevelsToShowInUserLog(5);
    options.SetUserLogFile(WexoFile(WexoString(kWexoIPMIUserLogName)));
    options.SetInternalLogFile(WexoFile(WexoString(kWexoIPMIInternalLogName)));
    return WexoLogger::Initialize(options);
}

uint32_t WexoIPMIInterfaceImpl::Initialize(const _WexoIPMIConfiguration* cfg) {
    InitializeWexoLogger();
    WEXOIPMI_LOG(WexoLogInfo, "Logging started for WexoIPMILibrary");

    // Lives until this call returns: its end unloads the modules it had to load, after the device was opened.
    DriverManager driverManager;
    int driverStatus = driverManager.IsIPMIDriverAvailable();
    // A driver failure is returned with its own code, before any session is touched.
    if (driverStatus != 0) return static_cast<uint32_t>(driverStatus);

    WexoIPMISessionHandler* handler = WexoIPMISessionHandler::GetInstance();
    // A null cfg leaves the handler's current default in place.
    if (cfg != nullptr) handler->SetApplicationDefaultConfiguration(cfg);
    // The session reports success as 1, which is translated here into the library's status codes.
    return handler->GetSession()->Initialize(nullptr) == 1 ? kWexoIPMISuccess : kWexoIPMIInitializeFailed;
}

uint32_t WexoIPMIInterfaceImpl::Initialize(WexoString fileName) {
    // The name is stored in the shared reader before the session initialises, and it applies to
    // every session using that reader.
    WexoIPMISession::XMLConfig().SetConfigurationFileName(std::move(fileName));
    return Initialize(static_cast<const _WexoIPMIConfiguration*>(nullptr));
}

uint32_t WexoIPMIInterfaceImpl::IPMIRequest(_WexoIPMICommandData* rec) {
    if (rec == nullptr) {
        WEXOIPMI_LOG(WexoLogInfo, "Invalid parameter passed");
        return kWexoIPMIInvalidParameter;
    }
    // Making the view clears the response buffer, so an earlier answer is gone even if the request
    // then fails.
    CWexoIPMICommandData data(rec);
    return WexoIPMISessionHandler::GetInstance()->GetSession()->ProcessCommand(data);
}

uint32_t WexoIPMIInterfaceImpl::Release() { return WexoIPMISessionHandler::GetInstance()->ReleaseSession(); }
