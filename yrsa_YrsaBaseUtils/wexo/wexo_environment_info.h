#pragma once

#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"

#include <cstdint>
#include <memory>

// OS name codes that change how the IPMI kernel modules are handled.
inline constexpr uint32_t kWexoOSNameUnknown = 0;
inline constexpr uint32_t kWexoOSNameVMwareESX = 18;
inline constexpr uint32_t kWexoOSNameVMwareESXi = 19;

// What the host is. Codes other than the OS name are always 0 on Linux.
class WexoOperatingSystemVersion {
public:
    virtual ~WexoOperatingSystemVersion() = default;
    virtual WexoString GetVersion() = 0;
    virtual bool Initialize() = 0;

    uint32_t GetOSName() const { return mOSName; }
    uint32_t GetOSArch() const { return mOSArch; }
    uint32_t GetOSType() const { return mOSType; }
    uint32_t GetOSVendorName() const { return mOSVendor; }
    const WexoString& GetOSNameText() const { return mOSNameText; }

protected:
    uint32_t mOSName = kWexoOSNameUnknown;
    uint32_t mOSArch = 0;
    uint32_t mOSType = 0;
    uint32_t mOSVendor = 0;
    WexoString mOSNameText;
};

// The Linux probe: tells VMware ESX (a release file naming it) and ESXi (a kernel calling itself VMkernel) from
// any other host. Reads through the host facts in force (wexo_host_facts.h).
class WexoLXOperatingSystemVersion : public WexoOperatingSystemVersion {
public:
    bool Initialize() override;
    // "major.minor.revision.build-suffix".
    WexoString GetVersion() override;
    WexoString GetVendorVersion();

private:
    uint32_t mMajor = 0;
    uint32_t mMinor = 0;
    uint32_t mRevision = 0;
    uint32_t mBuild = 0;
    WexoString mSuffix;
    WexoString mVendorVersion;
};

class WexoEnvironmentInfo {
public:
    // Probes the host on the first call only; always true.
    bool Initialize();

    // Valid only after Initialize.
    uint32_t GetOSName() const { return mOSVersion->GetOSName(); }
    uint32_t GetOSArch() const { return mOSVersion->GetOSArch(); }
    uint32_t GetOSType() const { return mOSVersion->GetOSType(); }
    uint32_t GetOSVendorName() const { return mOSVersion->GetOSVendorName(); }
    WexoOperatingSystemVersion* GetOSVersion() const { return mOSVersion.get(); }

private:
    std::unique_ptr<WexoOperatingSystemVersion> mOSVersion;
};
