// The Redfish library's entry points for a Parcelon built without that library: each answers as a library that
// cannot start, so a staging run fails at its first step with "redfish_ffi_initialize failed rc=-1", the USB NIC
// state reads as unknown and cannot be changed, and the update-permission query reports a controller that is
// not ready (which refuses the update rather than allowing it unchecked). Linked into the executable only; the
// library itself replaces it once it is built.
#include "RedfishLib/redfish_ffi.h"
#include "yrsa_logger/package_log.h"

namespace {

constexpr int32_t kLibraryFailed = -1;     // the library could not be brought up
constexpr int32_t kNotInitialised = -3;    // a step that needs an initialised library
constexpr int32_t kUsbnicUnavailable = 0xE000;
constexpr int32_t kUsbnicStateUnknown = 2;
// The maker's controller (bit 4) that did not answer (bit 5 clear); the permission bits keep their start value.
constexpr uint32_t kControllerNotReady = 0x1F;

void log_unavailable(const char* function) {
    parcelon::log_message(std::string(function) + ": the Redfish library is not part of this Parcelon",
                          parcelon::LogKind::DebugOnly);
}

}  // namespace

extern "C" {

int32_t redfish_ffi_initialize(const char*) {
    log_unavailable("redfish_ffi_initialize");
    return kLibraryFailed;
}

int32_t redfish_ffi_finalize() { return 0; }

int32_t redfish_ffi_create_usbnic_interface() { return kNotInitialised; }

int32_t redfish_ffi_usbnic_enable(char*, int32_t, int32_t*, char*, int32_t) { return kNotInitialised; }

int32_t redfish_ffi_usbnic_disable() { return 0; }

int32_t redfish_ffi_create_oauth() { return kNotInitialised; }

int32_t redfish_ffi_install_package(const char*, const char*, int32_t, const char*, char* message,
                                    int32_t message_size, char* message_id, int32_t message_id_size) {
    if (message && message_size > 0) message[0] = '\0';
    if (message_id && message_id_size > 0) message_id[0] = '\0';
    return kNotInitialised;
}

int32_t usbnic_get_status() {
    log_unavailable("usbnic_get_status");
    return kUsbnicStateUnknown;
}

int32_t usbnic_enable() {
    log_unavailable("usbnic_enable");
    return kUsbnicUnavailable;
}

int32_t usbnic_disable() {
    log_unavailable("usbnic_disable");
    return kUsbnicUnavailable;
}

uint32_t get_redfish_pm_update_flags() {
    log_unavailable("get_redfish_pm_update_flags");
    return kControllerNotReady;
}

}  // extern "C"
