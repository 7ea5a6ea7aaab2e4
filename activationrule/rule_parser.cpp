#include "activationrule/rule_parser.h"

#include "activationrule/rule_xml.h"

#include <algorithm>
#include <cstdlib>

namespace {

struct ParseState {
    const DeviceList& devices;
    // The Rule built most recently: restart elements set its reset type. It may be a Rule that ends up attached
    // nowhere, so such elements are kept in `detached` until the parse is over and the pointer never dangles.
    KlyvRuleRootElement* currentRule = nullptr;
    std::vector<RuleElementPtr> detached;
};

std::unique_ptr<KlyvRuleRootElement> CreateRuleRoot(const xmlNode* node) {
    return std::make_unique<KlyvRuleRootElement>(RuleIndexFromText(RuleXmlAttribute(node, "index")),
                                                 RuleXmlAttribute(node, "name"),
                                                 RuleXmlAttribute(RuleXmlFirstChild(node, "Message"), "text"));
}

RuleElementPtr CreateComparisonRule(const xmlNode* node, const DeviceList& devices) {
    return std::make_unique<KlyvRuleElementComparisonRule>(
        RuleXmlAttribute(node, "attributeName"), RuleXmlAttribute(node, "format"), RuleXmlAttribute(node, "operator"),
        RuleXmlAttribute(node, "formatPartForComparison"), devices);
}

RuleElementPtr CreateVersionRule(const xmlNode* node, const DeviceList& devices) {
    std::string version = RuleXmlAttribute(node, "version");
    if (version.empty()) return nullptr;
    return std::make_unique<KlyvRuleElementVersionRule>(std::move(version), devices);
}

PCIInfoEntry ReadPciEntry(const xmlNode* node) {
    return PCIInfoEntry{RuleXmlAttribute(node, "vendorID"), RuleXmlAttribute(node, "subVendorID"),
                        RuleXmlAttribute(node, "deviceID"), RuleXmlAttribute(node, "subDeviceID"),
                        RuleXmlAttribute(node, "enum")};
}

// The Device's PCIInfo children with a vendor ID go into the criteria; false when there was none.
bool ReadComponentDevice(const xmlNode* device, DeviceComponentDetails& criteria) {
    bool appended = false;
    for (const xmlNode* child : RuleXmlChildElements(device)) {
        if (RuleXmlName(child) != "PCIInfo" || RuleXmlAttribute(child, "vendorID").empty()) continue;
        criteria.pciList.push_back(ReadPciEntry(child));
        criteria.isPCI = true;
        appended = true;
    }
    return appended;
}

RuleElementPtr CreateComponentRule(const xmlNode* node, const DeviceList& devices) {
    DeviceComponentDetails criteria;
    criteria.installedVersion = RuleXmlAttribute(node, "version");
    for (const xmlNode* child : RuleXmlChildElements(node)) {
        const std::string name = RuleXmlName(child);
        if (name == "ComponentType") {
            criteria.componentType = RuleXmlAttribute(child, "value");
        } else if (name == "Device" && !ReadComponentDevice(child, criteria)) {
            if (!RuleXmlAttribute(child, "vendorID").empty()) {
                criteria.pciList.push_back(ReadPciEntry(child));
                criteria.isPCI = true;
            } else {
                criteria.componentID = RuleXmlAttribute(child, "componentID");
            }
        }
    }
    return std::make_unique<KlyvRuleElementComponentRule>(std::move(criteria), devices);
}

template <class Restart>
RuleElementPtr CreateRestart(ParseState& state, int32_t resetType) {
    auto element = std::make_unique<Restart>();
    if (state.currentRule) state.currentRule->SetResetType(resetType);
    return element;
}

// The element for one node by its name, or nothing for a name outside the rule syntax.
RuleElementPtr CreateRuleElement(const xmlNode* node, ParseState& state) {
    const std::string name = RuleXmlName(node);
    if (name == "Rule") {
        auto rule = CreateRuleRoot(node);
        state.currentRule = rule.get();
        return rule;
    }
    if (name == "AND") return std::make_unique<KlyvRuleElementANDOperation>();
    if (name == "OR") return std::make_unique<KlyvRuleElementOROperation>();
    if (name == "NOT") return std::make_unique<KlyvRuleElementNOTOperation>();
    if (name == "ComparisonRule") return CreateComparisonRule(node, state.devices);
    if (name == "VersionRule") return CreateVersionRule(node, state.devices);
    if (name == "ComponentRule") return CreateComponentRule(node, state.devices);
    if (name == "ContextLabel") return std::make_unique<KlyvRuleElementContextLabel>();
    if (name == "SystemRule") return std::make_unique<KlyvRuleElementSystemRule>();
    if (name == "OSRule") return std::make_unique<KlyvRuleElementOSRule>();
    if (name == "RebootRequiredRule") return CreateRestart<KlyvRebootRequiredRule>(state, kResetReboot);
    if (name == "ContainerPowerCycleRequiredRule") {
        return CreateRestart<KlyvPowerCycleRequiredRule>(state, kResetPowerCycle);
    }
    if (name == "BMCResetRequiredRule") return CreateRestart<KlyvBMCResetRequiredRule>(state, kResetBMC);
    return nullptr;
}

void BuildChildren(const xmlNode* node, ParseState& state, IKlyvRuleElement* parent);

// Builds the node's element, hands it to the parent, then builds its children under it. An element that gives
// nothing hides its whole subtree. Recursion is bounded by the parser's own nesting limit.
void BuildRuleTree(const xmlNode* node, ParseState& state, IKlyvRuleElement* parent) {
    RuleElementPtr element = CreateRuleElement(node, state);
    if (!element) return;
    IKlyvRuleElement* built = element.get();
    if (RuleElementPtr unkept = parent->AddChild(std::move(element))) state.detached.push_back(std::move(unkept));
    BuildChildren(node, state, built);
}

void BuildChildren(const xmlNode* node, ParseState& state, IKlyvRuleElement* parent) {
    for (const xmlNode* child : RuleXmlChildElements(node)) BuildRuleTree(child, state, parent);
}

}  // namespace

int32_t RuleIndexFromText(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

std::optional<RuleList> ParseActivationRules(const std::string& ruleText, const DeviceList& devices) {
    const RuleXmlDocument document(ruleText);
    const xmlNode* root = document.Root();
    if (RuleXmlName(root) != "ActivationRules") return std::nullopt;

    ParseState state{devices};
    RuleList rules;
    for (const xmlNode* child : RuleXmlChildElements(root)) {
        if (RuleXmlName(child) != "Rule") continue;
        auto rule = CreateRuleRoot(child);
        state.currentRule = rule.get();
        BuildChildren(child, state, rule.get());
        rules.push_back(std::move(rule));
    }
    // Once, after the last rule: a package may carry thousands of them. Stable, so that rules of equal index keep
    // their document order.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const auto& a, const auto& b) { return a->GetIndex() < b->GetIndex(); });
    if (rules.empty()) return std::nullopt;
    return rules;
}
