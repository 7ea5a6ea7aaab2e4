#pragma once

// Turns the text of the "ActivationRules" element of package.xml into the engine's rule list: one tree of rule
// elements per "Rule" child, in ascending order of the rules' indexes (equal indexes in document order).
//
// The syntax as read: a Rule has `index`, `name` and an optional first `Message` child whose `text` is the
// rule's message; of its other children the last one that builds is its condition. Conditions are AND, OR, NOT
// (its last child counts), ComparisonRule, VersionRule (a non-empty `version` is required), ComponentRule,
// ContextLabel, SystemRule, OSRule, the three restart elements and nested Rules. Names are matched exactly;
// anything else, with everything under it, is ignored. Elements below a leaf are built but attached nowhere.
//
// A restart element (RebootRequiredRule, ContainerPowerCycleRequiredRule, BMCResetRequiredRule) sets the reset
// type of the Rule built most recently, wherever it stands below it, even under a leaf; the last one met wins.

#include "activationrule/rule_element.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

using RuleList = std::vector<std::unique_ptr<KlyvRuleRootElement>>;

// Nothing when the text is not a well-formed document with the root "ActivationRules" or no Rule builds. Every
// leaf that looks at devices gets its own copy of `devices`.
std::optional<RuleList> ParseActivationRules(const std::string& ruleText, const DeviceList& devices);

// A Rule's `index` as strtol reads it (leading blanks and a sign accepted, digits up to the first other
// character, 0 without digits, saturating), cut to its low 32 bits.
int32_t RuleIndexFromText(const std::string& text);
