/*
 * Answers the Redfish library's C entry points from a script and keeps one process-wide state
 * behind a mutex. Each entry point goes through called(), which takes the lock, reads the file
 * script if nothing has settled the script yet, and records the call; the entry point then checks
 * the flags left by earlier calls and returns a scripted or fixed code. The redfish_ffi group
 * expects initialise first, then the interface object before enabling and the token object before
 * installing. Tests in the same process set, reset and read that state through the zpkg_test
 * functions under the same lock.
 */
#include "test_support/redfish_standin/redfish_standin.h"

#include "RedfishLib/redfish_ffi.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include "test_support/script_lines.h"

namespace zpkg_test {

namespace {

struct State {
    std::mutex lock;
    // True once the script is settled, by the first call or by a test; from then on the file named
    // in the environment is not read.
    bool loaded = false;
    RedfishScript script;
    std::vector<std::string> calls;
    // The library's process-wide objects of the redfish_ffi group.
    bool initialised = false;
    // Set by a successful create call and needed by the enable; finalize clears it together with
    // the other two flags.
    bool usbnic_interface = false;
    bool oauth = false;
};

// A function-local static is built on first use, so an entry point called during another file's
// static initialisation still finds a constructed state.
State& state() {
    static State s;
    return s;
}

std::string escape(const std::string& text) { return zpkg_test::escape_newlines(text); }

// Parses as far as the digits go and ignores the rest: "0x3F" gives 63, "-3" gives -3, "12ab"
// gives 12. Empty or non-numeric text leaves the value at 0, with no error reported.
long long number(std::string text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text = text.substr(2);
        base = 16;
    }
    long long value = 0;
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text = text.substr(1);
    std::from_chars(text.data(), text.data() + text.size(), value, base);
    return negative ? -value : value;
}

// Loads the file script on first use and records the call; the caller holds the lock while it answers.
State& called(std::unique_lock<std::mutex>& guard, const std::string& call) {
    // The lock moves into the caller's guard, so the returned reference stays protected until the
    // entry point returns. An entry point must not call another one meanwhile, as the mutex is not
    // recursive.
    State& s = state();
    guard = std::unique_lock(s.lock);
    if (!s.loaded) {
        // Set before the file is tried, so an unset variable or a failed read leaves the default
        // answers in place and is not retried on later calls.
        s.loaded = true;
        if (const char* path = std::getenv("ZPKG_REDFISH_SCRIPT")) {
            std::string text;
            if (sysio::read_file(path, text) == 0) s.script = parse_redfish_script(text);
        }
    }
    // Recording comes before the entry point's own checks, so refused calls show up in the list
    // too. Writing the journal under the same lock keeps its lines in the order of the list.
    s.calls.push_back(call);
    zpkg_test::journal_call("ZPKG_REDFISH_CALLS", call);
    return s;
}

std::string text_of(const char* text) { return text ? text : "(null)"; }

// The library's rule for text outputs: nothing for a null buffer or a size of 0 or less, else at most size - 1
// bytes and a NUL byte.
void put_text(char* buffer, int32_t size, const std::string& text) {
    if (buffer == nullptr || size <= 0) return;
    // One byte is kept for the NUL: "usb0" into a size of 4 becomes "usb", and a size of 1 gives
    // an empty string.
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

// Replaces the answers but keeps the recorded calls and the object flags, so a test can change an
// answer between two steps.
void set_redfish_script(const RedfishScript& script) {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Keeps a later first call from overwriting this script with the one from the file.
    s.loaded = true;
    s.script = script;
}

void reset_redfish() {
    State& s = state();
    std::lock_guard guard(s.lock);
    // A reset also counts as settling the script, so the defaults stay even when
    // ZPKG_REDFISH_SCRIPT is set.
    s.loaded = true;
    s.script = RedfishScript{};
    s.calls.clear();
    s.initialised = s.usbnic_interface = s.oauth = false;
}

std::vector<std::string> redfish_calls() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.calls;
}

// Starts from the default answers, so an absent key keeps its default and an unknown key is
// ignored. When a key appears twice the later line wins. For example "port=0x1BB" sets port to
// 443.
RedfishScript parse_redfish_script(const std::string& text) {
    RedfishScript s;
    for (const auto& [key, value] : zpkg_test::script_settings(text)) {
        auto i32 = [&] { return static_cast<int32_t>(number(value)); };
        if (key == "usbnic_status") s.usbnic_status = i32();
        else if (key == "usbnic_enable_rc") s.usbnic_enable_rc = i32();
        else if (key == "usbnic_disable_rc") s.usbnic_disable_rc = i32();
        else if (key == "pm_update_flags") s.pm_update_flags = static_cast<uint32_t>(number(value));
        else if (key == "initialize_rc") s.initialize_rc = i32();
        else if (key == "create_usbnic_interface_rc") s.create_usbnic_interface_rc = i32();
        else if (key == "ffi_usbnic_enable_rc") s.ffi_usbnic_enable_rc = i32();
        else if (key == "ffi_usbnic_disable_rc") s.ffi_usbnic_disable_rc = i32();
        else if (key == "create_oauth_rc") s.create_oauth_rc = i32();
        else if (key == "finalize_rc") s.finalize_rc = i32();
        else if (key == "install_status") s.install_status = i32();
        else if (key == "install_message") s.install_message = value;
        else if (key == "install_message_id") s.install_message_id = value;
        else if (key == "nic_address") s.nic_address = value;
        else if (key == "port") s.port = i32();
        else if (key == "interface_name") s.interface_name = value;
    }
    return s;
}

// Writes each field under the key that parse_redfish_script compares against, so a new field needs
// a line in both functions. Numbers come out in decimal, the default flags 0x3F as
// "pm_update_flags=63".
std::string redfish_script_text(const RedfishScript& s) {
    auto line = [](const char* key, const std::string& value) { return std::string(key) + "=" + value + "\n"; };
    // The wide parameter holds both the signed codes and the unsigned flags without changing their
    // value.
    auto num = [&](const char* key, long long value) { return line(key, std::to_string(value)); };
    return num("usbnic_status", s.usbnic_status) + num("usbnic_enable_rc", s.usbnic_enable_rc) +
           num("usbnic_disable_rc", s.usbnic_disable_rc) + num("pm_update_flags", s.pm_update_flags) +
           num("initialize_rc", s.initialize_rc) + num("create_usbnic_interface_rc", s.create_usbnic_interface_rc) +
           num("ffi_usbnic_enable_rc", s.ffi_usbnic_enable_rc) +
           num("ffi_usbnic_disable_rc", s.ffi_usbnic_disable_rc) + num("create_oauth_rc", s.create_oauth_rc) +
           num("finalize_rc", s.finalize_rc) + num("install_status", s.install_status) +
           line("install_message", escape(s.install_message)) +
           line("install_message_id", escape(s.install_message_id)) + line("nic_address", escape(s.nic_address)) +
           num("port", s.port) + line("interface_name", escape(s.interface_name));
}

}  // namespace zpkg_test

using zpkg_test::called;
using zpkg_test::put_text;
using zpkg_test::text_of;

extern "C" {

int32_t redfish_ffi_initialize(const char* log_path) {
    std::unique_lock<std::mutex> guard;
    auto& s = called(guard, "redfish_ffi_initialize log=" + text_of(log_path));
    // A repeated initialise succeeds without consulting the script. After a scripted failure the
    // flag stays false, so the next attempt is answered from the script again.
    if (s.initialised) return 0;
    if (s.script.initialize_rc == 0) s.initialised = true;
    return s.script.initialize_rc;
}

int32_t redfish_ffi_finalize() {
    std::unique_lock<std::mutex> guard;
    auto& s = called(guard, "redfish_ffi_finalize");
    if (!s.initialised) return 0;
    // All three flags drop before the scripted code is returned, so even a failing finalize leaves
    // the library uninitialised and its objects gone.
    s.initialised = s.usbnic_interface = s.oauth = false;
    return s.script.finalize_rc;
}

int32_t redfish_ffi_create_usbnic_interface() {
    std::unique_lock<std::mutex> guard;
    auto& s = called(guard, "redfish_ffi_create_usbnic_interface");
    if (!s.initialised) return -3;
    // An existing interface is kept and reported as success, whatever the script says by then.
    if (s.usbnic_interface) return 0;
    if (s.script.create_usbnic_interface_rc == 0) s.usbnic_interface = true;
    return s.script.create_usbnic_interface_rc;
}

int32_t redfish_ffi_usbnic_enable(char* nic_address, int32_t nic_address_size, int32_t* port, char* interface_name,
                                  int32_t interface_name_size) {
    std::unique_lock<std::mutex> guard;
    auto& s = called(guard, "redfish_ffi_usbnic_enable");
    if (!s.usbnic_interface) return -3;
    // A scripted failure returns before the outputs are touched, so the caller's buffers and port
    // keep their earlier contents.
    if (s.script.ffi_usbnic_enable_rc != 0) return s.script.ffi_usbnic_enable_rc;
    put_text(nic_address, nic_address_size, s.script.nic_address);
    put_text(interface_name, interface_name_size, s.script.interface_name);
    if (port) *port = s.script.port;
    return 0;
}

int32_t redfish_ffi_usbnic_disable() {
    std::unique_lock<std::mutex> guard;
    auto& s = called(guard, "redfish_ffi_usbnic_disable");
    // Without an interface there is nothing to disable, which counts as success; the scripted code
    // applies once the interface exists.
    return s.usbnic_interface ? s.script.ffi_usbnic_disable_rc : 0;
}

int32_t redfish_ffi_create_oauth() {
    std::unique_lock<std::mutex> guard;
    auto& s = called(guard, "redfish_ffi_create_oauth");
    if (!s.initialised) return -3;
    if (s.oauth) return 0;
    if (s.script.create_oauth_rc == 0) s.oauth = true;
    // Any scripted failure reaches the caller as -5: a create_oauth_rc of 7 and one of -1 look the
    // same.
    return s.script.create_oauth_rc == 0 ? 0 : -5;
}

int32_t redfish_ffi_install_package(const char* zip_path, const char* nic_address, int32_t port,
                                    const char* interface_name, char* message, int32_t message_size,
                                    char* message_id, int32_t message_id_size) {
    std::unique_lock<std::mutex> guard;
    auto& s = called(guard, "redfish_ffi_install_package zip=" + text_of(zip_path) + " nic=" + text_of(nic_address) +
                                " port=" + std::to_string(port) + " inf=" + text_of(interface_name));
    // The order check comes before the path check, so a null path before initialisation gives -3
    // rather than -6.
    if (!s.initialised || !s.oauth) return -3;
    if (zip_path == nullptr) return -6;
    // The texts are filled in whatever install_status is, so a scripted failure can carry its
    // message and message id.
    put_text(message, message_size, s.script.install_message);
    put_text(message_id, message_id_size, s.script.install_message_id);
    return s.script.install_status;
}

int32_t usbnic_get_status() {
    std::unique_lock<std::mutex> guard;
    // The answer is copied into the return value before the guard is destroyed, so it is read
    // under the lock.
    return called(guard, "usbnic_get_status").script.usbnic_status;
}

int32_t usbnic_enable() {
    std::unique_lock<std::mutex> guard;
    return called(guard, "usbnic_enable").script.usbnic_enable_rc;
}

int32_t usbnic_disable() {
    std::unique_lock<std::mutex> guard;
    return called(guard, "usbnic_disable").script.usbnic_disable_rc;
}

uint32_t get_redfish_pm_update_flags() {
    std::unique_lock<std::mutex> guard;
    return called(guard, "get_redfish_pm_update_flags").script.pm_update_flags;
}

}  // extern "C"
