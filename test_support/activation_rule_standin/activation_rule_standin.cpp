#include "test_support/activation_rule_standin/activation_rule_standin.h"

#include "activationrule/activation_rule.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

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

ActivationRuleScript parse(const std::string& text) {
    ActivationRuleScript script;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "details") {
            std::from_chars(value.data(), value.data() + value.size(), script.details);
        } else if (key == "message") {
            std::string decoded;
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
                    decoded += '\n';
                    ++i;
                } else {
                    decoded += value[i];
                }
            }
            script.message = decoded;
        }
    }
    return script;
}

// Under the lock: loads the file script on first use and records the call.
void record(State& s, const char* function) {
    if (!s.loaded) {
        s.loaded = true;
        if (const char* path = std::getenv("ZPKG_ACTIVATION_RULE_SCRIPT")) {
            std::string text;
            if (sysio::read_file(path, text) == 0) s.script = parse(text);
        }
    }
    s.calls.push_back(function);
    if (const char* log = std::getenv("ZPKG_ACTIVATION_RULE_CALLS")) {
        int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string line = std::string(function) + "\n";
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
}

}  // namespace

void set_activation_rule_script(const ActivationRuleScript& script) {
    State& s = state();
    std::lock_guard guard(s.lock);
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
        std::free(s.stored);
        s.stored = ::strdup((*s.script.message + "\n\n").c_str());
    }
    return s.script.details;
}

const char* get_activation_rule_message() {
    auto& s = zpkg_test::state();
    std::lock_guard guard(s.lock);
    zpkg_test::record(s, "get_activation_rule_message");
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
