/*
 * Answers the bridge's C functions from one process-wide script guarded by a mutex. Each of them
 * goes through answer, which on first use loads the script file named by the environment unless a
 * test has already set or reset the script, records the name, may send the scripted signal and
 * returns a copy. The functions shape their result from that copy, several of them giving zero,
 * false or null while the controller is unavailable.
 */
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"

#include "PMDataCollector/pm_update_flags.h"
#include "yrsa_YrsaBaseUtils/smbios/smbios_identity.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_wexoipmi/ipmi_brand_details.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include "test_support/script_lines.h"

namespace zpkg_test {

namespace {

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};

struct State {
    std::mutex lock;
    bool loaded = false;
    IdentityBridgeScript script;
    std::vector<std::string> calls;
    // The bridge hands its texts to a caller that never releases them; keeping them here keeps the leak checker
    // quiet without changing what the caller sees.
    std::vector<std::unique_ptr<char, FreeText>> texts;
};

State& state() {
    static State s;
    return s;
}

std::string escape(const std::string& text) { return zpkg_test::escape_newlines(text); }

// Text that does not start with a number gives 0, and trailing text is ignored: "12x" gives 12.
long long number(const std::string& text) {
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Answers for one call: loads the file script on first use and records the call.
IdentityBridgeScript answer(const char* function) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.loaded) {
        // Set before the file is tried, so an unset variable or a failed read is not tried again
        // and the default script stays.
        s.loaded = true;
        if (const char* path = std::getenv("ZPKG_IDENTITY_BRIDGE_SCRIPT")) {
            std::string text;
            if (sysio::read_file(path, text) == 0) s.script = parse_identity_bridge_script(text);
        }
    }
    s.calls.push_back(function);
    zpkg_test::journal_call("ZPKG_IDENTITY_BRIDGE_CALLS", function);
    // The signal goes out after the call is recorded, so the call list already names the function
    // that triggered it. Zeroing the number afterwards keeps later calls of the same function from
    // sending it again.
    if (s.script.signal_at != 0 && s.script.signal_at_function == function) {
        ::kill(::getpid(), s.script.signal_at);
        s.script.signal_at = 0;
    }
    // A copy, so callers can go on reading it after the lock is released.
    return s.script;
}

// Null stands for a text the script does not give, while an empty text gives a one-byte string.
// The extra zeroed byte ends the copy: "abc" takes 4 bytes.
char* heap_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    char* copy = static_cast<char*>(std::calloc(text->size() + 1, 1));
    std::memcpy(copy, text->data(), text->size());
    State& s = state();
    // The mutex is not recursive; this works because answer has let go of it before its result is
    // passed here.
    std::lock_guard guard(s.lock);
    s.texts.emplace_back(copy);
    return copy;
}

}  // namespace

void set_identity_bridge_script(const IdentityBridgeScript& script) {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Marks the script as loaded, so the first bridge call does not replace it with the file from
    // the environment.
    s.loaded = true;
    s.script = script;
}

void reset_identity_bridge() {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Stays true here as well: after a reset the default script applies, not the file from the
    // environment. The texts are left alone, because callers may still hold pointers to them.
    s.loaded = true;
    s.script = IdentityBridgeScript{};
    s.calls.clear();
}

std::vector<std::string> identity_bridge_calls() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.calls;
}

// Unknown keys are skipped and missing ones keep the struct's defaults. A repeated key overwrites
// the earlier value, except that smbios entries add up in order.
IdentityBridgeScript parse_identity_bridge_script(const std::string& text) {
    IdentityBridgeScript script;
    for (const auto& [key, value] : zpkg_test::script_settings(text)) {
        if (key == "ipmi") script.ipmi_available = number(value) != 0;
        else if (key == "pm_status") script.pm_status = static_cast<int32_t>(number(value));
        else if (key == "locked") script.locked = number(value) != 0;
        else if (key == "tarsel") script.tarsel_or_higher = number(value) != 0;
        else if (key == "reset") script.reset_accepted = number(value) != 0;
        else if (key == "pm_update_flags") script.pm_update_flags = static_cast<uint32_t>(number(value));
        else if (key == "default_product_name") script.default_product_name = value;
        else if (key == "product_name") script.product_name = value;
        else if (key == "system_id") script.system_id = value;
        else if (key == "manufacturer") script.manufacturer = value;
        else if (key.starts_with("smbios.")) script.smbios.emplace_back(key.substr(7), value);
        else if (key == "signal_at" && value.find(':') != std::string::npos) {
            // Split at the first colon: "GetPMStatus:15" sends signal 15 when GetPMStatus is
            // called. A value without a colon is ignored.
            script.signal_at_function = value.substr(0, value.find(':'));
            script.signal_at = static_cast<int>(number(value.substr(value.find(':') + 1)));
        }
    }
    return script;
}

std::string identity_bridge_script_text(const IdentityBridgeScript& s) {
    std::string text = "ipmi=" + std::to_string(s.ipmi_available) + "\npm_status=" + std::to_string(s.pm_status) +
                       "\nlocked=" + std::to_string(s.locked) + "\ntarsel=" + std::to_string(s.tarsel_or_higher) +
                       "\nreset=" + std::to_string(s.reset_accepted) +
                       "\npm_update_flags=" + std::to_string(s.pm_update_flags) + "\n";
    // A null text writes no line, so that parsing gives null again; an empty one is written as
    // "key=".
    auto text_line = [&](const char* key, const std::optional<std::string>& value) {
        if (value) text += std::string(key) + "=" + escape(*value) + "\n";
    };
    text_line("default_product_name", s.default_product_name);
    text_line("product_name", s.product_name);
    text_line("system_id", s.system_id);
    text_line("manufacturer", s.manufacturer);
    for (const auto& [name, value] : s.smbios) text += "smbios." + name + "=" + escape(value) + "\n";
    if (s.signal_at != 0) text += "signal_at=" + s.signal_at_function + ":" + std::to_string(s.signal_at) + "\n";
    return text;
}

}  // namespace zpkg_test

using zpkg_test::answer;
using zpkg_test::heap_text;

extern "C" {

bool InitIPMILibrary() { return answer("InitIPMILibrary").ipmi_available; }

int ReleaseIPMILibrary() {
    answer("ReleaseIPMILibrary");
    return 1;
}

int32_t GetPMStatus() {
    auto s = answer("GetPMStatus");
    return s.ipmi_available ? s.pm_status : 0;
}

// The first field is 1 only when the controller is available and locked; the second is 0 in either
// case.
LockdownStatusResult getlockdownstatus() {
    auto s = answer("getlockdownstatus");
    return {s.ipmi_available && s.locked ? 1u : 0u, 0};
}

char* GetDefaultProductName() {
    auto s = answer("GetDefaultProductName");
    return s.ipmi_available ? heap_text(s.default_product_name) : nullptr;
}

char* GetProductName() {
    auto s = answer("GetProductName");
    return s.ipmi_available ? heap_text(s.product_name) : nullptr;
}

char* GetDefaultSystemID() {
    auto s = answer("GetDefaultSystemID");
    return s.ipmi_available ? heap_text(s.system_id) : nullptr;
}

bool check_is_system_Tarsel_or_higher() {
    auto s = answer("check_is_system_Tarsel_or_higher");
    return s.ipmi_available && s.tarsel_or_higher;
}

bool send_orlix_reset_cmd() {
    auto s = answer("send_orlix_reset_cmd");
    return s.ipmi_available && s.reset_accepted;
}

// Does not depend on ipmi_available, so a manufacturer can be scripted for a host without a
// controller.
char* get_system_manufacturer() { return heap_text(answer("get_system_manufacturer").manufacturer); }

int getsmbiosinventory() {
    auto s = answer("getsmbiosinventory");
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory ";
    // The pair Serial and X1 adds Serial= "X1" and a space. Values go in unescaped, so a scripted
    // one must already be valid inside a quoted XML attribute.
    for (const auto& [name, value] : s.smbios) doc += name + "= \"" + value + "\" ";
    doc += "></SMBIOSInventory>\n";
    // The name is relative, so the document lands in the caller's working directory.
    sysio::write_file("smbios_inv.xml", doc, 0644, true);
    return 1;
}

uint32_t get_pm_update_flags() { return answer("get_pm_update_flags").pm_update_flags; }

}  // extern "C"
