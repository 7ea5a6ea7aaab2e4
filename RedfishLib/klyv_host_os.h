#pragma once

// Whether the package runs on an ESXi host, and the name under which the host knows the controller's USB network
// interface. The host kind decides between the Linux and ESXi flows of the USB NIC channel, how the transport
// finds libcurl and whether the token factory checks the token service first.

#include <string>

class WexoHostFacts;

// The host kind, decided once per process: the first use reads the kernel's system name (through the host-facts
// seam, CurrentHostFacts) and every later use gets the same answer, also when that first read failed (Linux).
class HostOSInfo {
public:
    static HostOSInfo* GetInstance();
    bool IsESXi();

    // The decision itself, for a given host: its kernel's system name is "VMkernel" in any letter case.
    static bool IsESXiKernel(const WexoHostFacts& host);

private:
    HostOSInfo() = default;
};

// HostOSInfo::GetInstance()->IsESXi().
bool IsESXiHost();

// Host interface names of the controller's USB NIC.
inline constexpr const char* kLinuxUsbnicInterfaceName = "orlix";
inline constexpr const char* kESXiUsbnicInterfaceName = "vmk1";

// "vmk1" on ESXi, "orlix" elsewhere.
std::string GetInterfaceName();
