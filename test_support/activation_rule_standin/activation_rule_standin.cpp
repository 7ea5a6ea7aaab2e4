/*
 * Answers the activation-rule engine's three C functions from a scripted result kept in one static
 * state under one mutex. The script comes from a test's set or reset call or, when neither came
 * first, from the environment's file on the first engine call. Asking for the details stores the
 * message, the message call hands out the stored pointer and the free call releases it, so a test
 * sees a message only after asking for the details.
 */
#include "test_support/activation_rule_standin/activation_rule_standin.h"

#include "activationrule/activation_rule.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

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
    bool loaded = false;
    ActivationRuleScript script;
    std::vector<std::string> calls;
    char* stored = nullptr;  // released only by free_activation_rule_message, as the engine does
};

State& state() {
    static State s;
    return s;
}

// The number is read as decimal up to the first other character: "5" gives 5, "0x5" gives 0.
ActivationRuleScript parse(const std::string& text) {
    ActivationRuleScript script;
    for (const auto& [key, value] : zpkg_test::script_settings(text)) {
        if (key == "details") {
            std::from_chars(value.data(), value.data() + value.size(), script.details);
        } else if (key == "message") {
            script.message = value;
        }
    }
    return script;
}

// Under the lock: loads the file script on first use and records the call.
void record(State& s, const char* function) {
    if (!s.loaded) {
        // Set before the read, so a missing or unreadable file is not tried again and leaves the
        // defaults.
        s.loaded = true;
        if (const char* path = std::getenv("ZPKG_ACTIVATION_RULE_SCRIPT")) {
            std::string text;
            if (sysio::read_file(path, text) == 0) s.script = parse(text);
        }
    }
    s.calls.push_back(function);
    zpkg_test::journal_call("ZPKG_ACTIVATION_RULE_CALLS", function);
}

}  // namespace

void set_activation_rule_script(const ActivationRuleScript& script) {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Keeps the environment's file from replacing this script on the next engine call.
    s.loaded = true;
    s.script = script;
}

void reset_activation_rule_standin() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.loaded = true;
    s.script = ActivationRuleScript{};
    s.calls.clear();
    std::free(s.stored);
    s.stored = nullptr;
}

std::vector<std::string> activation_rule_calls() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.calls;
}

}  // namespace zpkg_test

extern "C" {

uint32_t get_activation_rule_details() {
    auto& s = zpkg_test::state();
    std::lock_guard guard(s.lock);
    zpkg_test::record(s, "get_activation_rule_details");
    if (s.script.details != 0 && s.script.message) {
        // Ends the life of a pointer handed out for the previous message.
        std::free(s.stored);
        s.stored = ::strdup((*s.script.message + "\n\n").c_str());
    }
    return s.script.details;
}

const char* get_activation_rule_message() {
    auto& s = zpkg_test::state();
    std::lock_guard guard(s.lock);
    zpkg_test::record(s, "get_activation_rule_message");
    // Still owned by the state; null when no message is stored.
    return s.stored;
}

void free_activation_rule_message() {
    auto& s = zpkg_test::state();
    std::lock_guard guard(s.lock);
    zpkg_test::record(s, "free_activation_rule_message");
    std::free(s.stored);
    s.stored = nullptr;
}

}  // extern "C"
