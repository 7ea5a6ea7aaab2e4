#include "yrsa_YrsaBaseUtils/wexo/wexo_environment_info.h"

#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <strings.h>

namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

bool WexoLXOperatingSystemVersion::Initialize() {
    const WexoHostFacts& host = CurrentHostFacts();
    // ESX names itself in its release file; the test is case-sensitive on purpose, unlike the USB probe's.
    if (std::optional<std::string> release = host.ReadFile("/etc/vmware-release")) {
        if (first_line(*release).find("VMware ESX") != std::string::npos) mOSName = kWexoOSNameVMwareESX;
    }
    // ESXi wins over ESX: its kernel is VMkernel even where an old release file is left behind.
    if (::strcasecmp(host.SystemName().c_str(), "VMkernel") == 0) mOSName = kWexoOSNameVMwareESXi;
    return true;
}

WexoString WexoLXOperatingSystemVersion::GetVersion() {
    WexoString version;
    version.AppendUNumber(mMajor);
    version += ".";
    version.AppendUNumber(mMinor);
    version += ".";
    version.AppendUNumber(mRevision);
    version += ".";
    version.AppendUNumber(mBuild);
    version += "-";
    version += mSuffix;
    return version;
}

WexoString WexoLXOperatingSystemVersion::GetVendorVersion() {
    mVendorVersion = WexoString("6.5");
    return mVendorVersion;
}

bool WexoEnvironmentInfo::Initialize() {
    if (mOSVersion) return true;
    auto probe = std::make_unique<WexoLXOperatingSystemVersion>();
    probe->Initialize();
    mOSVersion = std::move(probe);
    return true;
}
