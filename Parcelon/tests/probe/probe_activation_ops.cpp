// Probe operation that calls the activation-rule entry points from a black-box run, in folders of the test's
// choosing, so that one process can show what the entry points keep between calls:
//   ZPKG_PROBE_ACTIVATION_RULES=<folder>:<op>,<op>...;<folder>:<op>...
// In each folder in turn (entered for its operations, left afterwards) the operations run in order:
//   details   get_activation_rule_details, printed as "rules details: <bits>"
//   message   get_activation_rule_message, printed as "rules message: null" or "rules message: [<text>]" with
//             each line feed written as "\n"
//   free      free_activation_rule_message
//   log=<name> opens the module log under that name first, as another part of the process would
// Which entry points answer depends on what the probe executable links: the stand-in or the real engine.
#include "activationrule/activation_rule.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "test_support/script_lines.h"

namespace parcelon {

namespace {

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

std::string escaped(const char* text) { return zpkg_test::escape_newlines(text); }

void run_operation(const std::string& op) {
    if (op == "details") {
        print("rules details: " + std::to_string(get_activation_rule_details()));
    } else if (op == "message") {
        const char* message = get_activation_rule_message();
        print(message ? "rules message: [" + escaped(message) + "]" : std::string("rules message: null"));
    } else if (op == "free") {
        free_activation_rule_message();
    } else if (op.starts_with("log=")) {
        CLogger::GetInstance()->Initialize(op.substr(4));
    } else {
        print("rules unknown operation: " + op);
    }
}

}  // namespace

void run_activation_rule_probe_operations() {
    const char* script = std::getenv("ZPKG_PROBE_ACTIVATION_RULES");
    if (!script) return;
    char* home = ::getcwd(nullptr, 0);
    for (const std::string& item : split(script, ';')) {
        const size_t colon = item.find(':');
        const std::string folder = item.substr(0, colon);
        if (::chdir(folder.c_str()) != 0) {
            print("rules folder missing: " + folder);
            continue;
        }
        print("rules folder: " + folder);
        if (colon != std::string::npos) {
            for (const std::string& op : split(item.substr(colon + 1), ',')) run_operation(op);
        }
    }
    if (home && ::chdir(home) != 0) print("rules could not return to " + std::string(home));
    std::free(home);
}

}  // namespace parcelon
