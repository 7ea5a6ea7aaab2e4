#include "yrsa_wexoipmi/ipmi_driver_manager.h"

#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_wexoipmi/ipmi_host_ops.h"
#include "yrsa_wexoipmi/wexo_ipmi_log.h"

#include <string>

namespace {

// The pieces of the module commands. Module names are fixed texts of this library, so running the commands
// through the shell carries no outside value.
// lsmod's own complaints (no /proc/modules, say) would reach the caller's standard error past the redirection
// of the grep that follows it.
const WexoString strLsmod("lsmod 2>/dev/null");
const WexoString strModprobe("modprobe ");
const WexoString strRmmod("rmmod ");
const WexoString strGrep("grep ");
const WexoString strPipe(" | ");
const WexoString strDevNull(" > /dev/null 2>&1 ");
const WexoString strMsgHndlr("ipmi_msghandler");
const WexoString strDevIntf("ipmi_devintf");
const WexoString strSI("ipmi_si");

// An unload right after the device was opened can race the module's own set-up; the pause gives it time.
constexpr uint64_t kUnloadPauseMs = 3000;

int RunCommand(const WexoString& command) { return CurrentCommandRunner().RunShell(command.GetUTF8String()); }

}  // namespace

DriverManager::~DriverManager() { ReleaseIPMIDriver(); }

int DriverManager::IsDriverAvailable(const WexoString& module) {
    WexoString command = strLsmod + strPipe + strGrep + module + strDevNull;
    int status = RunCommand(command);
    WEXOIPMI_LOG(WexoLogInfo, "Command %s, Exit code : %d", command.GetUTF8String().c_str(), status);
    return status;
}

int DriverManager::LoadDriver(const WexoString& module) {
    WexoString command = strModprobe + module + strDevNull;
    int status = RunCommand(command);
    WEXOIPMI_LOG(WexoLogInfo, "Command : %s, exit code : %d", command.GetUTF8String().c_str(), status);
    return status;
}

int DriverManager::ReleaseDriver(const WexoString& module) {
    wexoipmi::host_ops().sleep_ms(kUnloadPauseMs);
    WexoString command = strRmmod + module + strDevNull;
    int status = RunCommand(command);
    WEXOIPMI_LOG(WexoLogInfo, "Releasing driver, command : %s, Exit code : %d", command.GetUTF8String().c_str(),
                 status);
    return status;
}

int DriverManager::IsIPMIDriverAvailable() {
    if (mDriverChecked) return 0;

    mEnvInfo.Initialize();
    uint32_t os = mEnvInfo.GetOSName();
    if (os == kWexoOSNameVMwareESX || os == kWexoOSNameVMwareESXi) {
        WEXOIPMI_LOG(WexoLogInfo, "Detected the system as ESX and hence blacklisting the checks for loading the "
                                  "driver on Linux Operating System");
        return 0;
    }

    struct Probe {
        const WexoString& name;
        bool& flag;
    };
    for (Probe probe : {Probe{strMsgHndlr, mMsgHandlerAvailable}, Probe{strDevIntf, mDevIntfAvailable},
                        Probe{strSI, mSIAvailable}}) {
        if (IsDriverAvailable(probe.name) == 0) {
            probe.flag = true;
            WEXOIPMI_LOG(WexoLogInfo, "Driver %s is loaded", probe.name.GetUTF8String().c_str());
        }
    }
    if (mMsgHandlerAvailable && mDevIntfAvailable && mSIAvailable) {
        mDriverChecked = true;
        return 0;
    }
    int result = LoadIPMIDriver();
    if (result == 0) mDriverChecked = true;
    return result;
}

int DriverManager::LoadIPMIDriver() {
    // Set before any command: the unloading is owed even when every load fails.
    mDriverLoadAttempted = true;
    int msgHandler = mMsgHandlerAvailable ? 0 : LoadDriver(strMsgHndlr);
    int devIntf = mDevIntfAvailable ? 0 : LoadDriver(strDevIntf);
    int si = mSIAvailable ? 0 : LoadDriver(strSI);
    // Only a complete failure stops here; with any module in place the device opening decides.
    return (msgHandler != 0 && devIntf != 0 && si != 0) ? 1 : 0;
}

int DriverManager::ReleaseIPMIDriver() {
    if (!mDriverLoadAttempted) return 0;
    struct Owed {
        const WexoString& name;
        bool wasLoaded;
    };
    for (Owed owed : {Owed{strSI, mSIAvailable}, Owed{strDevIntf, mDevIntfAvailable},
                      Owed{strMsgHndlr, mMsgHandlerAvailable}}) {
        if (owed.wasLoaded) continue;
        ReleaseDriver(owed.name);
        WEXOIPMI_LOG(WexoLogInfo, "Unloaded IPMI driver %s since it is already loaded",
                     owed.name.GetUTF8String().c_str());
    }
    mDriverLoadAttempted = false;
    mMsgHandlerAvailable = mDevIntfAvailable = mSIAvailable = false;
    mDriverChecked = false;
    return 0;
}
