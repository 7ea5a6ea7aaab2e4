#pragma once

// Stand-in for the activation-rule engine for tests. By default no rule holds (0, no message). A scripted answer
// comes from set_activation_rule_script or, for black-box runs, from the file named by
// ZPKG_ACTIVATION_RULE_SCRIPT ("details=<bits>" and "message=<text>" lines, "\n" standing for a line feed).
// When ZPKG_ACTIVATION_RULE_CALLS names a file, every call appends the function's name and a line feed to it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

struct ActivationRuleScript {
    uint32_t details = 0;
    // The holding rule's message; like the engine, get_activation_rule_details stores it with two line feeds
    // appended.
    std::optional<std::string> message;
};

void set_activation_rule_script(const ActivationRuleScript& script);
// Back to "no rule holds", the stored message released and the call list emptied.
void reset_activation_rule_standin();
std::vector<std::string> activation_rule_calls();

}  // namespace zpkg_test
