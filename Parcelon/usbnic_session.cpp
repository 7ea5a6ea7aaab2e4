#include "Parcelon/usbnic_session.h"

#include "RedfishLib/redfish_ffi.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_common_utility/file_utils.h"
#include "yrsa_logger/package_log.h"

#include <fcntl.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace parcelon {

namespace {

constexpr const char* kConfigFile = "config.xml";

void debug(const std::string& text, const std::source_location& location = std::source_location::current()) {
    log_message(text, LogKind::DebugOnly, location);
}

// The process's one session. The lock is held across the controller calls, so that two flows can never both
// record the interface as "off" and both switch it.
std::mutex g_slot_lock;
std::unique_ptr<UsbNicStateGuard> g_slot;

}  // namespace

std::unique_ptr<UsbNicStateGuard> UsbNicStateGuard::capture_usbnic_status() {
    const int32_t status = usbnic_get_status();
    debug("UsbNicStateGuard::capture_usbnic_status initial usbnic status =" + std::to_string(status));
    bool changed = false;
    if (status == 1) {
        debug("USBNIC already enabled; no action.");
    } else if (status == 0) {
        debug("USBNIC disabled; enabling...");
        const int32_t rc = usbnic_enable();
        if (rc == 0) {
            changed = true;
            debug("USBNIC enabled successfully; will restore to disabled after Qulm.");
        } else {
            debug("USBNIC enable failed rc=" + std::to_string(rc));
        }
    } else {
        // Whether it was on before is unknown, so the end of the run must not switch it off.
        debug("USBNIC initial state unknown (raw=" + std::to_string(status) + "); attempting enable...");
        const int32_t rc = usbnic_enable();
        debug("USBNIC enable (unknown initial) rc=" + std::to_string(rc));
    }
    return std::make_unique<UsbNicStateGuard>(status, changed);
}

void UsbNicStateGuard::restore() {
    debug("restore() initial_status" + std::to_string(initial_status_) +
          ", changed status =" + (changed_ ? "true" : "false"));
    if (changed_ && initial_status_ == 0) {
        debug("Restoring USBNIC back to disabled...");
        const int32_t rc = usbnic_disable();
        debug("restore: usbnic_disable() rc=" + std::to_string(rc));
        if (rc == 0) changed_ = false;
    } else {
        debug("restore skipped (no state change to undo).");
    }
}

bool checkRedfishModuleExists() {
    // Opened once here only to tell a missing file from an unreadable one; the search reads it again.
    {
        sysio::UniqueFd probe(::open(kConfigFile, O_RDONLY | O_CLOEXEC));
        if (!probe) {
            debug("checkRedfishModuleExists(): config.xml file not found -> return false");
            return false;
        }
    }
    const ContainsResult found = file_contains_text(kConfigFile, "USB_NIC");
    if (found.error != 0) {
        debug("checkRedfishModuleExists(): failed to read/parse config.xml: " +
              std::generic_category().message(found.error));
        return false;
    }
    return found.contains;
}

void begin_usbnic_session() {
    debug("begin_usbnic_session() entry");
    if (!checkRedfishModuleExists()) return;
    std::lock_guard lock(g_slot_lock);
    if (g_slot) return;
    g_slot = UsbNicStateGuard::capture_usbnic_status();
    debug("begin_usbnic_session() exit");
}

void end_usbnic_session() {
    debug("end_usbnic_session() entry");
    std::lock_guard lock(g_slot_lock);
    std::unique_ptr<UsbNicStateGuard> guard = std::move(g_slot);
    if (guard) {
        guard->restore();
        guard.reset();  // the discard restores once more: a failed switch-off gets a second try
    }
    debug("end_usbnic_session() exit");
}

}  // namespace parcelon
