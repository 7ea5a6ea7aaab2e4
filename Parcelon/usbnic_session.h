#pragma once

#include <cstdint>
#include <memory>

namespace parcelon {

// What one USB NIC session remembers of the controller's USB network interface, so that the end of the run puts
// it back the way the run found it. Restores on discard as well, so a guard dropped on any path still undoes a
// switch-on it made.
class UsbNicStateGuard {
public:
    // Reads the interface state and switches it on when it is off or unknown; logs each decision.
    static std::unique_ptr<UsbNicStateGuard> capture_usbnic_status();

    UsbNicStateGuard(int32_t initial_status, bool changed) : initial_status_(initial_status), changed_(changed) {}
    ~UsbNicStateGuard() { restore(); }
    UsbNicStateGuard(const UsbNicStateGuard&) = delete;
    UsbNicStateGuard& operator=(const UsbNicStateGuard&) = delete;

    // Switches the interface off again only when this guard switched it on; a successful switch-off clears the
    // record, a failed one keeps it.
    void restore();

    int32_t initial_status() const { return initial_status_; }
    bool changed() const { return changed_; }

private:
    int32_t initial_status_;  // 0 off, 1 on, anything else unknown
    bool changed_;            // this guard switched it on
};

// Whether ./config.xml names "USB_NIC" (any ASCII letter case, anywhere in the text); logs why not when it cannot
// be read.
bool checkRedfishModuleExists();

// Opens the process's one USB NIC session when config.xml asks for it; a second call while one is open changes
// nothing.
void begin_usbnic_session();

// Ends the session, if one is open, restoring the interface.
void end_usbnic_session();

}  // namespace parcelon
