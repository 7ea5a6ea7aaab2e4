/*
 * Settles the host kind from the kernel's system name and picks the controller's USB interface
 * name from it. GetInterfaceName goes through IsESXiHost, so it shares the one cached decision.
 */
#include "RedfishLib/klyv_host_os.h"

#include "RedfishLib/klyv_redfish_utils.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <strings.h>

HostOSInfo* HostOSInfo::GetInstance() {
    static HostOSInfo instance;
    return &instance;
}

bool HostOSInfo::IsESXiKernel(const WexoHostFacts& host) {
    return ::strcasecmp(host.SystemName().c_str(), "VMkernel") == 0;
}

bool HostOSInfo::IsESXi() {
    // Decided at the first use, under the static-initialisation guard, so callers on several threads agree.
    static const bool esxi = IsESXiKernel(CurrentHostFacts());
    return esxi;
}

bool IsESXiHost() { return HostOSInfo::GetInstance()->IsESXi(); }

std::string GetInterfaceName() {
    // The Linux name stands unless the host is recognised as ESXi.
    std::string name = kLinuxUsbnicInterfaceName;
    if (IsESXiHost()) {
        KLYV_LOG("Found ESXi Kernel");
        name = kESXiUsbnicInterfaceName;
    }
    KLYV_LOG("Interface name assigned as %s", name.c_str());
    return name;
}
