#pragma once

// The nodes of an activation-rule tree: one root per Rule, the logical operations, the leaves that look at the
// validated devices, the leaves that are always false and the restart leaves that are always true (their real
// effect, the reset type of their Rule, is applied by the parser).
//
// Every leaf that looks at devices keeps its own copies of all devices of the validation document, taken when it
// was built; such a leaf holds when at least one device satisfies it. Texts are UTF-8.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One PCI identity as written in a document; nothing is normalised when reading.
struct PCIInfoEntry {
    std::string vendorID;
    std::string subVendorID;
    std::string deviceID;
    std::string subDeviceID;
    std::string enumValue;  // the "enum" attribute; no comparison looks at it
};

// One device of the validation document, or the criteria of a VersionRule or ComponentRule.
struct DeviceComponentDetails {
    std::string componentID;       // only for a device without PCI identity
    std::string componentType;     // of the device's Application
    std::string installedVersion;  // the version on the device (for criteria: the rule's version)
    std::string packagedVersion;   // the version in the package; empty when there is none
    std::vector<PCIInfoEntry> pciList;
    bool isPCI = false;

    // "PCI Device Details: ..." or "Non-PCI Device Details: ...", then the component type and installed version.
    std::string Describe() const;
};

using DeviceList = std::vector<DeviceComponentDetails>;

class IKlyvRuleElement;
using RuleElementPtr = std::unique_ptr<IKlyvRuleElement>;

class IKlyvRuleElement {
public:
    virtual ~IKlyvRuleElement() = default;
    virtual bool Evaluate() const = 0;
    // Offers a child. What the element does not keep (the child itself for a leaf, the element it replaces for a
    // Rule or a NOT) is handed back, so that the parser can keep it alive while it still points at it.
    [[nodiscard]] virtual RuleElementPtr AddChild(RuleElementPtr child) = 0;
    virtual std::string Describe() const = 0;
};

// Reset types of a Rule, as the result object reads them.
inline constexpr int32_t kResetNone = 0;
inline constexpr int32_t kResetPowerCycle = 1;
inline constexpr int32_t kResetReboot = 2;
inline constexpr int32_t kResetBMC = 3;

// A Rule: holds when its single condition holds; false without one.
class KlyvRuleRootElement final : public IKlyvRuleElement {
public:
    KlyvRuleRootElement(int32_t index, std::string name, std::string message);

    bool Evaluate() const override;
    // The latest child becomes the condition; the earlier one is handed back.
    RuleElementPtr AddChild(RuleElementPtr child) override;
    std::string Describe() const override;

    int32_t GetIndex() const { return m_index; }
    int32_t GetResetType() const { return m_resetType; }
    void SetResetType(int32_t type) { m_resetType = type; }
    const std::string& GetMessage() const { return m_message; }
    const std::string& GetName() const { return m_name; }

private:
    int32_t m_index;
    int32_t m_resetType = kResetNone;
    std::string m_message;
    std::string m_name;
    RuleElementPtr m_condition;
};

// Holds when every child holds (also with none).
class KlyvRuleElementANDOperation final : public IKlyvRuleElement {
public:
    bool Evaluate() const override;
    RuleElementPtr AddChild(RuleElementPtr child) override;
    std::string Describe() const override;

private:
    std::vector<RuleElementPtr> m_children;
};

// Holds when some child holds (never with none).
class KlyvRuleElementOROperation final : public IKlyvRuleElement {
public:
    bool Evaluate() const override;
    RuleElementPtr AddChild(RuleElementPtr child) override;
    std::string Describe() const override;

private:
    std::vector<RuleElementPtr> m_children;
};

// The negation of its single child; false without one.
class KlyvRuleElementNOTOperation final : public IKlyvRuleElement {
public:
    bool Evaluate() const override;
    RuleElementPtr AddChild(RuleElementPtr child) override;
    std::string Describe() const override;

private:
    RuleElementPtr m_child;
};

// Leaves keep no children: whatever is offered comes straight back.
class KlyvRuleLeafElement : public IKlyvRuleElement {
public:
    RuleElementPtr AddChild(RuleElementPtr child) final { return child; }
};

// Compares one dot-separated part of each device's packaged version with the same part of its installed version.
// The parts compare as byte strings, not as numbers: "10" sorts before "9".
class KlyvRuleElementComparisonRule final : public KlyvRuleLeafElement {
public:
    KlyvRuleElementComparisonRule(std::string attributeName, std::string format, std::string op,
                                  std::string formatPartForComparison, DeviceList devices);
    bool Evaluate() const override;
    std::string Describe() const override;

private:
    std::string m_attributeName;
    std::string m_format;
    std::string m_operator;
    std::string m_formatPartForComparison;
    DeviceList m_devices;
};

// Holds when some device's installed version is exactly the rule's version.
class KlyvRuleElementVersionRule final : public KlyvRuleLeafElement {
public:
    KlyvRuleElementVersionRule(std::string version, DeviceList devices);
    bool Evaluate() const override;
    std::string Describe() const override;

private:
    DeviceComponentDetails m_criteria;  // installedVersion holds the rule's version
    DeviceList m_devices;
};

// Holds when some device has the criteria's identity: for a PCI device some pair of its PCI entries and the
// criteria's agrees on the four identifiers (compared as four-digit lower-case hexadecimal texts); for another
// device its component ID, component type and installed version equal the criteria's.
// Evaluate throws std::length_error when it reaches an identifier of more than four characters.
class KlyvRuleElementComponentRule final : public KlyvRuleLeafElement {
public:
    KlyvRuleElementComponentRule(DeviceComponentDetails criteria, DeviceList devices);
    bool Evaluate() const override;
    std::string Describe() const override;

private:
    DeviceComponentDetails m_criteria;
    DeviceList m_devices;
};

// Conditions this package cannot judge: always false.
class KlyvRuleElementContextLabel final : public KlyvRuleLeafElement {
public:
    bool Evaluate() const override { return false; }
    std::string Describe() const override;
};

class KlyvRuleElementSystemRule final : public KlyvRuleLeafElement {
public:
    bool Evaluate() const override { return false; }
    std::string Describe() const override;
};

class KlyvRuleElementOSRule final : public KlyvRuleLeafElement {
public:
    bool Evaluate() const override { return false; }
    std::string Describe() const override;
};

// Restart leaves: always true where they stand.
class KlyvRebootRequiredRule final : public KlyvRuleLeafElement {
public:
    bool Evaluate() const override { return true; }
    std::string Describe() const override;
};

class KlyvPowerCycleRequiredRule final : public KlyvRuleLeafElement {
public:
    bool Evaluate() const override { return true; }
    std::string Describe() const override;
};

class KlyvBMCResetRequiredRule final : public KlyvRuleLeafElement {
public:
    bool Evaluate() const override { return true; }
    std::string Describe() const override;
};
