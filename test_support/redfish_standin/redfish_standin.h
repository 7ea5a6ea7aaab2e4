#pragma once

// Stand-in for the Redfish library's entry points (RedfishLib/redfish_ffi.h) for tests. By default it answers as
// a controller whose USB NIC is off and can be switched on and off, that allows every update, and that accepts a
// staged package (install status 0). The redfish_ffi group keeps the library's own order checks: a step before
// redfish_ffi_initialize gives -3, an install without the token object -3, a null archive path -6.
//
// Scripted answers come from set_redfish_script (in-process tests) or, for black-box runs, from the file named by
// ZPKG_REDFISH_SCRIPT ("key=value" lines, see parse_redfish_script). Every call is recorded; when
// ZPKG_REDFISH_CALLS names a file, each call is also appended to it as one line.

#include <cstdint>
#include <string>
#include <vector>

namespace zpkg_test {

struct RedfishScript {
    // The usbnic group and the update-permission query.
    int32_t usbnic_status = 0;      // usbnic_get_status
    int32_t usbnic_enable_rc = 0;   // usbnic_enable
    int32_t usbnic_disable_rc = 0;  // usbnic_disable
    uint32_t pm_update_flags = 0x3F;
    // The redfish_ffi group: what each entry point returns once the library's own checks pass.
    int32_t initialize_rc = 0;
    int32_t create_usbnic_interface_rc = 0;
    int32_t ffi_usbnic_enable_rc = 0;
    int32_t ffi_usbnic_disable_rc = 0;
    int32_t create_oauth_rc = 0;
    int32_t finalize_rc = 0;
    int32_t install_status = 0;
    std::string install_message;
    std::string install_message_id;
    // The endpoint the enable reports.
    std::string nic_address = "169.254.0.1";
    int32_t port = 443;
    std::string interface_name = "usb0";
};

void set_redfish_script(const RedfishScript& script);
// Back to the default answers, a library that is not initialised, and an empty call list.
void reset_redfish();
// The calls since the last reset, in order: the entry point's name, then its text and number arguments as
// " name=value" (for example "redfish_ffi_install_package zip=/x/temp.exe nic=169.254.0.1 port=443 inf=usb0").
std::vector<std::string> redfish_calls();

// Keys: the fields of RedfishScript by their names; numbers in decimal or with 0x; "\n" in a text is a line end.
RedfishScript parse_redfish_script(const std::string& text);
std::string redfish_script_text(const RedfishScript& script);

}  // namespace zpkg_test
