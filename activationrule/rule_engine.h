#pragma once

// The activation-rule engine: reads the devices of the validation document, builds the rules of the
// "ActivationRules" text and tells which rule, in ascending order of index, is the first to hold, with its
// message and reset type. Failures are logged through the module log and end in a status.

#include "activationrule/rule_element.h"
#include "activationrule/rule_parser.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

inline constexpr int kRuleEngineOk = 0;
inline constexpr int kRuleEngineBadInput = 0xE002;  // the validation document or the rules are unusable
inline constexpr int kRuleEngineNoMemory = 0xE005;

class IKlyvActivationRuleResult {
public:
    virtual ~IKlyvActivationRuleResult() = default;
    virtual std::string GetMessage() const = 0;
    virtual bool IsPowerCycleRequired() const = 0;
    virtual bool IsRebootRequired() const = 0;
    virtual bool IsBMCResetRequired() const = 0;
};

class KlyvImplActivationRuleResult final : public IKlyvActivationRuleResult {
public:
    // Reset type 1 asks for a power cycle, 2 for a reboot, 3 for a controller reset; any other value for nothing.
    KlyvImplActivationRuleResult(std::string message, int32_t resetType);

    std::string GetMessage() const override { return m_message; }
    bool IsPowerCycleRequired() const override { return m_powerCycle; }
    bool IsRebootRequired() const override { return m_reboot; }
    bool IsBMCResetRequired() const override { return m_bmcReset; }

private:
    std::string m_message;
    bool m_reboot = false;
    bool m_powerCycle = false;
    bool m_bmcReset = false;
};

class IKlyvActivationRuleEngine {
public:
    virtual ~IKlyvActivationRuleEngine() = default;
    // True with a result when some rule holds. Passes on what a rule throws (see KlyvRuleElementComponentRule).
    virtual bool Evaluate(std::unique_ptr<IKlyvActivationRuleResult>& result) = 0;
};

class KlyvImplActivationRuleEngine final : public IKlyvActivationRuleEngine {
public:
    bool Evaluate(std::unique_ptr<IKlyvActivationRuleResult>& result) override;

    // Reads the Device children of the root "SVMValidation" into the device list, stopping at the first that
    // cannot be read; false when the document is unusable or no device was read.
    bool Initialize(const std::string& validationText);
    // Builds the rule list over the devices read; false when no rule builds.
    bool BuildRules(const std::string& ruleText);

    const DeviceList* Devices() const { return m_devices ? &*m_devices : nullptr; }
    // Every device's text followed by a line feed.
    std::string DescribeDevices() const;
    // Every rule's description followed by a line feed, then one more line feed.
    std::string DescribeRules() const;

private:
    std::optional<RuleList> m_rules;
    std::optional<DeviceList> m_devices;
};

// Builds an engine over the two texts (UTF-8). On kRuleEngineOk `engine` holds it; otherwise it is empty and the
// reason has been logged.
int CreateActivationRuleEngine(const std::string& ruleText, const std::string& validationText,
                               std::unique_ptr<IKlyvActivationRuleEngine>& engine);
