// The runner's entry points into the activation rules.
#include "activationrule/activation_rule.h"

#include "activationrule/rule_engine.h"
#include "activationrule/rule_log.h"
#include "activationrule/sp_xml_object.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

const SPString kPackageFile("package.xml");
const SPString kValidationFile("validation.xml");
const SPUString kActivationRulesTag(L"ActivationRules");
const std::string kModuleLogName = "activationre.log";
const std::string kFailureText = "get_activation_rule_details() failed";

// The holding rule's message with two line feeds behind it, made by strdup so that free releases it; null until a
// rule with a message held. Replaced only by get_activation_rule_details, released only by
// free_activation_rule_message.
char* g_storedMessage = nullptr;

uint32_t ResultBits(const IKlyvActivationRuleResult& result) {
    uint32_t bits = 0;
    if (result.IsBMCResetRequired()) bits |= 1u;
    if (result.IsPowerCycleRequired()) bits |= 2u;
    if (result.IsRebootRequired()) bits |= 4u;
    return bits;
}

void StoreMessage(const std::string& text) {
    char* copy = ::strdup(text.c_str());
    if (!copy) throw std::bad_alloc();
    std::free(g_storedMessage);
    g_storedMessage = copy;
}

uint32_t EvaluateRules(bool& logOpened) {
    SPXMLObject package;
    package.LoadFromFile(kPackageFile);
    const SPUStringList rulesElements = package.GetElementList(kActivationRulesTag);
    // A package without rules leaves no trace: no module log is opened (or truncated).
    if (rulesElements.empty()) return 0;

    SPXMLObject validation;
    validation.LoadFromFile(kValidationFile);
    // Both documents go on as UTF-8, so that no character of a message or an identifier is lost on the way.
    const std::string ruleText = SPNarrow(rulesElements.front());
    const std::string validationText = SPNarrow(validation.GetXML());

    // Opens "activationre.log" unless another part of the process already holds the module log open; either way
    // it is closed when this evaluation ends.
    CLogger::GetInstance()->Initialize(kModuleLogName);
    logOpened = true;

    std::unique_ptr<IKlyvActivationRuleEngine> engine;
    if (CreateActivationRuleEngine(ruleText, validationText, engine) != kRuleEngineOk) return 0;

    std::unique_ptr<IKlyvActivationRuleResult> result;
    if (!engine->Evaluate(result) || !result) return 0;

    const std::string message = result->GetMessage();
    const uint32_t bits = ResultBits(*result);
    if (!message.empty()) {
        const std::string stored = message + "\n\n";
        StoreMessage(stored);
        RuleLog(stored);
    }
    return bits;
}

}  // namespace

extern "C" {

uint32_t get_activation_rule_details() {
    bool logOpened = false;
    uint32_t bits = 0;
    try {
        bits = EvaluateRules(logOpened);
    } catch (...) {
        // Reaches the log only when it is open: a missing package.xml or validation.xml leaves no trace in it.
        RuleLog(kFailureText);
        bits = 0;
    }
    // Also after a failure, so that a later module-log user (the Redfish library) does not write into this file.
    if (logOpened) CLogger::GetInstance()->CloseHandle();
    return bits;
}

const char* get_activation_rule_message() { return g_storedMessage; }

void free_activation_rule_message() {
    std::free(g_storedMessage);
    g_storedMessage = nullptr;
}

}  // extern "C"
