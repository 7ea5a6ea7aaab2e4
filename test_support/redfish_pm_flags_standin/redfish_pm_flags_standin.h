#pragma once

// Stand-in for get_redfish_pm_update_flags, the Redfish component's query of the controller's update permissions.
// It answers 0x3F (the maker's controller, ready, every update allowed) unless scripted: in-process through
// set_redfish_pm_update_flags, in black-box runs through the number (decimal or 0x-hexadecimal) in the variable
// ZPKG_REDFISH_PM_FLAGS. Every call is counted.

#include <cstdint>

namespace zpkg_test {

void set_redfish_pm_update_flags(uint32_t bits);
// Back to the default answer, the count set to 0.
void reset_redfish_pm_update_flags();
int redfish_pm_update_flag_calls();

}  // namespace zpkg_test
