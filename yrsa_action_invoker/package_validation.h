#pragma once

#include "yrsa_action_invoker/action_context.h"
#include "yrsa_action_invoker/version_compare.h"

#include <cstdint>
#include <string>
#include <vector>

namespace parcelon {

struct ValidationOutcome {
    uint8_t code = 0;     // 0 applicable; 4 a hard dependency unmet; 13 a soft dependency unmet; 5 not qualified
    std::string message;  // the user message of validation.xml
    bool operator==(const ValidationOutcome&) const = default;
};

// Whether the package applies to this server and its drives: reads package.xml, sp_inv.xml and smbios_inv.xml of
// the working folder into the context's validation part, checks the system, the operating system, the devices
// and their hard and soft dependencies, records the verdicts and the applicable devices, and writes
// validation.xml on every path.
ValidationOutcome validate_package(ActionContext& context);

// One PCIInfo entry equals the device in all four identifiers, letter case ignored.
bool dep_pciinfo_check(const std::vector<PciInfo>& entries, const InventoryDevice& device);
// An empty list passes; otherwise the SMBIOS id without a leading (lower-case) "0x" equals some entry's systemID.
bool system_id_matches(const std::vector<ModelInfo>& models, const std::string& system_id);
// Some entry equals the record in vendor, architecture, major, minor, service-pack versions and build number.
bool os_check(const std::vector<OperatingSystemInfo>& entries, const OperatingSystemInfo& os);
// The package's operating-system entries the running system passes.
std::vector<OperatingSystemInfo> get_valid_os(const std::vector<OperatingSystemInfo>& entries,
                                              const OperatingSystemInfo& running);

}  // namespace parcelon
