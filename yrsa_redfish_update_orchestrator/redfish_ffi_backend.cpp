/*
 * Wraps the library's C entry points in typed results. Texts going in are checked for NUL bytes,
 * and texts coming out are read from fixed buffers and converted by utf8_lossy. Steps that return
 * nothing but a status pass it through step_result, where any nonzero value is a failure, whereas
 * install_package turns every status into an outcome for the caller to judge. No method records
 * which steps have run, so keeping them in order is the caller's task.
 */
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include <array>
#include <cstring>
#include <source_location>

namespace parcelon {

namespace {

// Size of each output buffer, passed to the library along with the buffer. A text that ends in a
// NUL byte can therefore hold at most 255 bytes.
constexpr int32_t kTextBuffer = 256;

// A text handed to the library as a C string must not hold a NUL byte: the library would read a shorter text
// than the one meant.
std::optional<std::string> nul_fault(const std::string& text) {
    // The position counts from 0: a text of "a", NUL, "b" is reported at position 1.
    auto at = text.find('\0');
    if (at == std::string::npos) return std::nullopt;
    return "a NUL byte at position " + std::to_string(at);
}

// The text the library left in a buffer: up to its first NUL byte, or all of it when there is none.
std::string buffer_text(const std::array<char, kTextBuffer>& buffer) {
    // The search is bounded by the buffer's size, so a text that fills it without a terminator is
    // not read past its end.
    const char* end = static_cast<const char*>(std::memchr(buffer.data(), '\0', buffer.size()));
    return utf8_lossy(std::string_view(buffer.data(), end ? static_cast<size_t>(end - buffer.data()) : buffer.size()));
}

// The failure is logged at the step that called the entry point.
BackendStatus step_result(const char* entry_point, int32_t rc,
                          const std::source_location& where = std::source_location::current()) {
    if (rc == 0) return BackendStatus::success({});
    std::string error = std::string(entry_point) + " failed rc=" + std::to_string(rc);
    // As a default argument, `where` is evaluated at the call site. Passing it on makes the log
    // entry point at the backend method instead of this helper.
    log_message(error, LogKind::DebugOnly, where);
    return BackendStatus::failure(std::move(error));
}

}  // namespace

BackendStatus NativeRedfishBackend::initialize(const std::string& log_path) {
    log_message("NativeRedfishBackend::initialize()", LogKind::DebugOnly);
    // Checked before the call, because c_str() would hand over the whole path but the library
    // would stop at the first NUL.
    if (auto fault = nul_fault(log_path)) return BackendStatus::failure("Invalid log path: " + *fault);
    return step_result("redfish_ffi_initialize", redfish_ffi_initialize(log_path.c_str()));
}

BackendStatus NativeRedfishBackend::create_usbnic_interface() {
    log_message("NativeRedfishBackend::create_usbnic_interface()", LogKind::DebugOnly);
    return step_result("redfish_ffi_create_usbnic_interface", redfish_ffi_create_usbnic_interface());
}

BackendResult<UsbNicEndpoint> NativeRedfishBackend::enable_usbnic() {
    log_message("NativeRedfishBackend::enable_usbnic()", LogKind::DebugOnly);
    // Zero-filled, so a buffer the library leaves alone reads as an empty text.
    std::array<char, kTextBuffer> address{};
    std::array<char, kTextBuffer> interface_name{};
    int32_t port = 0;
    int32_t rc = redfish_ffi_usbnic_enable(address.data(), kTextBuffer, &port, interface_name.data(), kTextBuffer);
    // The address, port and interface name are used only when the status is 0. The error text is
    // built here in step_result's form because that helper returns a BackendStatus, not an
    // endpoint.
    if (rc != 0) {
        std::string error = "redfish_ffi_usbnic_enable failed rc=" + std::to_string(rc);
        log_message(error, LogKind::DebugOnly);
        return BackendResult<UsbNicEndpoint>::failure(std::move(error));
    }
    // The values follow the member order of UsbNicEndpoint: address, interface, then port.
    UsbNicEndpoint endpoint{buffer_text(address), buffer_text(interface_name), port};
    log_message("NativeRedfishBackend::enable_usbnic() nic_address='" + endpoint.nic_address +
                    "', port=" + std::to_string(endpoint.port) + ", inf='" + endpoint.inf + "'",
                LogKind::DebugOnly);
    return BackendResult<UsbNicEndpoint>::success(std::move(endpoint));
}

BackendStatus NativeRedfishBackend::create_oauth() {
    log_message("NativeRedfishBackend::create_oauth()", LogKind::DebugOnly);
    return step_result("redfish_ffi_create_oauth", redfish_ffi_create_oauth());
}

BackendResult<RedfishInstallResult> NativeRedfishBackend::install_package(const std::string& zip_path,
                                                                          const UsbNicEndpoint& endpoint) {
    using Result = BackendResult<RedfishInstallResult>;
    log_message("NativeRedfishBackend::install_package() zip='" + zip_path + "'", LogKind::DebugOnly);
    // All three texts are checked before the library is called, so a refusal means that no install
    // was started.
    if (auto fault = nul_fault(zip_path)) return Result::failure("Invalid zip path: " + *fault);
    if (auto fault = nul_fault(endpoint.nic_address)) return Result::failure("Invalid nic address: " + *fault);
    if (auto fault = nul_fault(endpoint.inf)) return Result::failure("Invalid interface name: " + *fault);
    std::array<char, kTextBuffer> message{};
    std::array<char, kTextBuffer> message_id{};
    int32_t rc = redfish_ffi_install_package(zip_path.c_str(), endpoint.nic_address.c_str(), endpoint.port,
                                             endpoint.inf.c_str(), message.data(), kTextBuffer, message_id.data(),
                                             kTextBuffer);
    // The status is not tested for failure: 0xE009 comes back as a successful result holding
    // UpdateJobFailed, and 57358 as Other(57358). Callers must look at `status` as well as ok().
    // Both buffers are read whatever the status is, which relies on their being zero-filled.
    RedfishInstallResult result{buffer_text(message), buffer_text(message_id),
                                RedfishUpdateStatus::from_library_status(rc)};
    log_message("NativeRedfishBackend::install_package() status=" + result.status.debug_text() + ", msg='" +
                    result.message + "', id='" + result.message_id + "'",
                LogKind::DebugOnly);
    return Result::success(std::move(result));
}

BackendStatus NativeRedfishBackend::disable_usbnic() {
    log_message("NativeRedfishBackend::disable_usbnic()", LogKind::DebugOnly);
    // Called without checking that enable_usbnic succeeded; a refusal by the library comes back as
    // an ordinary failure.
    return step_result("redfish_ffi_usbnic_disable", redfish_ffi_usbnic_disable());
}

BackendStatus NativeRedfishBackend::finalize() {
    log_message("NativeRedfishBackend::finalize()", LogKind::DebugOnly);
    // A nonzero status is only logged and returned, with no retry, so the caller decides whether a
    // failed shutdown matters.
    return step_result("redfish_ffi_finalize", redfish_ffi_finalize());
}

}  // namespace parcelon
