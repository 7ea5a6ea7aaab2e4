#pragma once

// Makes sure the kernel modules behind the IPMI device are loaded before the library opens it, and unloads the
// ones it had to load when it ends. Commands go through the platform's command-runner seam; on VMware ESX and
// ESXi hosts nothing is run.

#include "yrsa_YrsaBaseUtils/wexo/wexo_environment_info.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"

class IWexoIPMIDriverManager {
public:
    virtual int IsIPMIDriverAvailable() = 0;
    virtual int ReleaseIPMIDriver() = 0;
    virtual ~IWexoIPMIDriverManager() = default;
};

class DriverManager : public IWexoIPMIDriverManager {
public:
    DriverManager() = default;
    ~DriverManager() override;
    DriverManager(const DriverManager&) = delete;
    DriverManager& operator=(const DriverManager&) = delete;

    // 0 when the modules are usable, when some could be loaded, or when the check does not apply; 1 when all
    // three were missing and every load failed.
    int IsIPMIDriverAvailable() override;
    // Unloads (after a pause each) the modules that were missing when this object tested them; returns 0.
    int ReleaseIPMIDriver() override;
    int LoadIPMIDriver();

private:
    // Each returns the raw wait status of its command; 0 means loaded / unloaded.
    int IsDriverAvailable(const WexoString& module);
    int LoadDriver(const WexoString& module);
    int ReleaseDriver(const WexoString& module);

    bool mDevIntfAvailable = false;
    bool mMsgHandlerAvailable = false;
    bool mSIAvailable = false;
    bool mDriverChecked = false;
    bool mDriverLoadAttempted = false;
    WexoEnvironmentInfo mEnvInfo;
};
