#pragma once

// Stand-in for the platform identity bridge (brand unit, SMBIOS entry points, update-control flags) for tests.
// By default it answers as a server whose management controller and SMBIOS table cannot be reached: the IPMI
// library does not start, texts are null, the smbios document has no attributes, every update is allowed.
//
// Scripted answers come from set_identity_bridge_script (in-process tests) or, for black-box runs, from the file
// named by ZPKG_IDENTITY_BRIDGE_SCRIPT ("key=value" lines, see parse_identity_bridge_script). When
// ZPKG_IDENTITY_BRIDGE_CALLS names a file, every call appends the function's name and a line feed to it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zpkg_test {

struct IdentityBridgeScript {
    bool ipmi_available = false;  // InitIPMILibrary
    int32_t pm_status = 0;        // GetPMStatus
    bool locked = false;          // getlockdownstatus
    std::optional<std::string> default_product_name;
    std::optional<std::string> product_name;
    std::optional<std::string> system_id;
    std::optional<std::string> manufacturer;  // get_system_manufacturer, as the bridge returns it
    bool tarsel_or_higher = false;
    bool reset_accepted = false;
    uint32_t pm_update_flags = 15;
    // Attributes of smbios_inv.xml in order; empty means that no SMBIOS table could be read.
    std::vector<std::pair<std::string, std::string>> smbios;
    // A signal the calling process sends itself when the named bridge function is called (the first time), as a
    // stop would arrive while the controller is asked; 0 for none.
    std::string signal_at_function;
    int signal_at = 0;
};

void set_identity_bridge_script(const IdentityBridgeScript& script);
// Back to the absent controller, and the call list emptied.
void reset_identity_bridge();
// Names of the bridge functions called since the last reset, in order.
std::vector<std::string> identity_bridge_calls();

// Keys: ipmi, pm_status, locked, tarsel, reset (0/1 or a number), pm_update_flags, default_product_name,
// product_name, system_id, manufacturer (a text; a missing key is null, "key=" is empty), smbios.<Attribute>,
// signal_at (FUNCTION:SIGNAL).
// "\n" in a text stands for a line feed.
IdentityBridgeScript parse_identity_bridge_script(const std::string& text);
std::string identity_bridge_script_text(const IdentityBridgeScript& script);

}  // namespace zpkg_test
