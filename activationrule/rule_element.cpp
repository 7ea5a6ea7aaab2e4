/*
 * Evaluates a tree of activation-rule conditions against the devices' identities and versions, and
 * renders the same tree as text. Evaluation starts at the root, runs down through the AND, OR and
 * NOT nodes and ends in leaves that test the device list they were built with; a node stops at the
 * first child that settles its answer. The tree is put together through AddChild, which takes the
 * child over and hands back whatever it displaced. A root or NOT without a child counts as not
 * holding. An over-long PCI identifier leaves Evaluate as an exception, not as false.
 */
#include "activationrule/rule_element.h"

#include <stdexcept>
#include <utility>

namespace {

// The maximal runs of characters other than "."; leading, trailing and doubled dots give no empty parts.
std::vector<std::string> VersionParts(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        // "1..2." gives "1" and "2": the second dot is found at its own start position, so nothing
        // is pushed for it, and the last dot moves start to the end of the text.
        size_t dot = text.find('.', start);
        // Without a further dot the rest of the text is the last part, and start then passes the
        // end and stops the loop.
        if (dot == std::string::npos) dot = text.size();
        if (dot > start) parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// `order` is a three-way result of which only the sign counts. Operator names are matched exactly,
// case included; an unknown one never holds.
bool OperatorHolds(const std::string& op, int order) {
    if (op == "Equal") return order == 0;
    if (op == "NotEqualTo") return order != 0;
    if (op == "GreaterThan") return order > 0;
    if (op == "LessThan") return order < 0;
    if (op == "GreaterThanOrEqualTo") return order >= 0;
    if (op == "LessThanOrEqualTo") return order <= 0;
    return false;
}

// Characters, not bytes: an identifier with a non-ASCII letter is as long as it looks.
size_t CharacterCount(const std::string& text) {
    size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so the two bytes C3 A9
    // count as one character.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// The identifier as four characters: left-padded with "0" and with A-Z lower-cased, so that "1d" and "001D" agree.
std::string NormalisedIdentifier(const std::string& id) {
    const size_t length = CharacterCount(id);
    // Must come before the padding: 4 - length is unsigned and would wrap to a huge count for a
    // longer identifier.
    if (length > 4) throw std::length_error("PCI identifier longer than four characters: " + id);
    // "1d" has length 2 and becomes "001d"; an empty identifier becomes "0000" and so equals "0".
    std::string out(4 - length, '0');
    for (char c : id) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

bool SameIdentifier(const std::string& device, const std::string& criteria) {
    return NormalisedIdentifier(device) == NormalisedIdentifier(criteria);
}

// The order of the comparisons matters: the first difference ends the pair before a later identifier, which
// might be too long to compare, is reached.
bool SamePciIdentity(const PCIInfoEntry& device, const PCIInfoEntry& criteria) {
    // All four identifiers must agree. An empty one in the criteria is no wildcard: it matches
    // only a device value that also normalises to "0000".
    return SameIdentifier(device.deviceID, criteria.deviceID) &&
           SameIdentifier(device.subDeviceID, criteria.subDeviceID) &&
           SameIdentifier(device.vendorID, criteria.vendorID) &&
           SameIdentifier(device.subVendorID, criteria.subVendorID);
}

// The device's own isPCI chooses the comparison; the criteria's flag is not looked at. A non-PCI
// device needs exact, case-sensitive equality of all three texts.
bool MatchesCriteria(const DeviceComponentDetails& device, const DeviceComponentDetails& criteria) {
    if (!device.isPCI) {
        return device.componentID == criteria.componentID && device.componentType == criteria.componentType &&
               device.installedVersion == criteria.installedVersion;
    }
    // For a PCI device one agreeing pair of entries is enough, and component type and version play
    // no part. An empty list on either side gives no match.
    for (const PCIInfoEntry& entry : device.pciList) {
        for (const PCIInfoEntry& wanted : criteria.pciList) {
            if (SamePciIdentity(entry, wanted)) return true;
        }
    }
    return false;
}

}  // namespace

std::string DeviceComponentDetails::Describe() const {
    std::string text;
    if (isPCI) {
        text = "PCI Device Details: ";
        for (const PCIInfoEntry& e : pciList) {
            text += "VendorID: " + e.vendorID + ", SubVendorID: " + e.subVendorID + ", DeviceID: " + e.deviceID +
                    ", SubDeviceID: " + e.subDeviceID + "; ";
        }
    } else {
        text = "Non-PCI Device Details: ComponentID: " + componentID;
    }
    return text + ", ComponentType: " + componentType + ", Version: " + installedVersion;
}

// ---- Rule ----

KlyvRuleRootElement::KlyvRuleRootElement(int32_t index, std::string name, std::string message)
    : m_index(index), m_message(std::move(message)), m_name(std::move(name)) {}

// The check for a condition comes first, so a rule that never received one does not hold and
// nothing null is dereferenced.
bool KlyvRuleRootElement::Evaluate() const { return m_condition && m_condition->Evaluate(); }

// A rule has one condition, so a second child replaces the first, which goes back to the caller. A
// null child changes nothing; a null result therefore means either that or that there was no
// earlier condition.
RuleElementPtr KlyvRuleRootElement::AddChild(RuleElementPtr child) {
    if (!child) return nullptr;
    return std::exchange(m_condition, std::move(child));
}

std::string KlyvRuleRootElement::Describe() const {
    return "KlyvRuleRootElement with details Index: " + std::to_string(m_index) + ", Name: " + m_name +
           ", Message: " + m_message + "\n----------Root Rule Start--------" +
           (m_condition ? m_condition->Describe() : std::string()) + "\n----------Root Rule End--------";
}

// ---- AND, OR, NOT ----

bool KlyvRuleElementANDOperation::Evaluate() const {
    for (const auto& child : m_children) {
        if (!child->Evaluate()) return false;
    }
    // Also reached without children: an empty AND holds, whereas an empty OR does not.
    return true;
}

RuleElementPtr KlyvRuleElementANDOperation::AddChild(RuleElementPtr child) {
    // Nulls are dropped here because Evaluate and Describe dereference the children unchecked. The
    // order of adding is the order of evaluation.
    if (child) m_children.push_back(std::move(child));
    return nullptr;
}

std::string KlyvRuleElementANDOperation::Describe() const {
    std::string text = "\n----------AND Operator Start--------";
    for (const auto& child : m_children) text += child->Describe();
    return text + "\n----------AND Operator End--------";
}

bool KlyvRuleElementOROperation::Evaluate() const {
    for (const auto& child : m_children) {
        if (child->Evaluate()) return true;
    }
    return false;
}

RuleElementPtr KlyvRuleElementOROperation::AddChild(RuleElementPtr child) {
    if (child) m_children.push_back(std::move(child));
    return nullptr;
}

std::string KlyvRuleElementOROperation::Describe() const {
    std::string text = "\n----------OR Operator Start--------";
    for (const auto& child : m_children) text += child->Describe();
    return text + "\n----------OR Operator End--------";
}

// A missing child gives false, not the negation of a false child, so an empty NOT cannot make a
// rule hold.
bool KlyvRuleElementNOTOperation::Evaluate() const { return m_child && !m_child->Evaluate(); }

RuleElementPtr KlyvRuleElementNOTOperation::AddChild(RuleElementPtr child) {
    if (!child) return nullptr;
    return std::exchange(m_child, std::move(child));
}

std::string KlyvRuleElementNOTOperation::Describe() const {
    if (!m_child) return " - ";
    return "\n----------NOT Operator Start--------" + m_child->Describe() + "\n----------NOT Operator End--------";
}

// ---- Version-part comparison ----

KlyvRuleElementComparisonRule::KlyvRuleElementComparisonRule(std::string attributeName, std::string format,
                                                             std::string op, std::string formatPartForComparison,
                                                             DeviceList devices)
    : m_attributeName(std::move(attributeName)),
      m_format(std::move(format)),
      m_operator(std::move(op)),
      m_formatPartForComparison(std::move(formatPartForComparison)),
      m_devices(std::move(devices)) {}

// The format only supplies a position. With format "A.B.C", part "B", packaged "1.20.3" and
// installed "1.18.3", index is 1 and "20" is compared with "18", so "GreaterThan" holds. One such
// device is enough.
bool KlyvRuleElementComparisonRule::Evaluate() const {
    if (m_attributeName != "vendorVersion") return false;
    const std::vector<std::string> formatParts = VersionParts(m_format);
    size_t index = 0;
    while (index < formatParts.size() && formatParts[index] != m_formatPartForComparison) ++index;
    // A part the format does not name makes the rule false whatever the operator, "NotEqualTo"
    // included.
    if (index == formatParts.size()) return false;

    for (const DeviceComponentDetails& device : m_devices) {
        const std::vector<std::string> packaged = VersionParts(device.packagedVersion);
        const std::vector<std::string> installed = VersionParts(device.installedVersion);
        // A version too short to have this part is passed over, not treated as different; later
        // devices still get their turn.
        if (index >= packaged.size() || index >= installed.size()) continue;
        // Byte order, as strcmp gives it (std::string compares its chars as unsigned bytes).
        if (OperatorHolds(m_operator, packaged[index].compare(installed[index]))) return true;
    }
    return false;
}

std::string KlyvRuleElementComparisonRule::Describe() const {
    std::string text = "\nKlyvRuleElementComparisonRule with details AttributeName: " + m_attributeName +
                       ", Format: " + m_format + ", Operator: " + m_operator +
                       ", FormatPartForComparison: " + m_formatPartForComparison;
    for (const DeviceComponentDetails& device : m_devices) {
        text += ", Installed version : " + device.installedVersion + ", Packaged version : " +
                device.packagedVersion;
    }
    return text;
}

// ---- Installed-version equality ----

KlyvRuleElementVersionRule::KlyvRuleElementVersionRule(std::string version, DeviceList devices)
    : m_devices(std::move(devices)) {
    m_criteria.installedVersion = std::move(version);
}

// Whole texts are compared, not parts: "1.0" and "1.00" differ. No devices means false.
bool KlyvRuleElementVersionRule::Evaluate() const {
    for (const DeviceComponentDetails& device : m_devices) {
        if (device.installedVersion == m_criteria.installedVersion) return true;
    }
    return false;
}

std::string KlyvRuleElementVersionRule::Describe() const {
    std::string text = "\nKlyvRuleElementVersionRule with details Installed version: ";
    for (const DeviceComponentDetails& device : m_devices) text += device.installedVersion + ", ";
    return text + " Activation Rule Version: " + m_criteria.installedVersion;
}

// ---- Device identity ----

KlyvRuleElementComponentRule::KlyvRuleElementComponentRule(DeviceComponentDetails criteria, DeviceList devices)
    : m_criteria(std::move(criteria)), m_devices(std::move(devices)) {}

// The first matching device ends the search, so identifiers of later devices are not checked for
// length.
bool KlyvRuleElementComponentRule::Evaluate() const {
    for (const DeviceComponentDetails& device : m_devices) {
        if (MatchesCriteria(device, m_criteria)) return true;
    }
    return false;
}

std::string KlyvRuleElementComponentRule::Describe() const {
    std::string text = "\nKlyvRuleElementComponentRule with details: ";
    for (const DeviceComponentDetails& device : m_devices) text += device.Describe() + ", ";
    return text + " Activation Rule details: " + m_criteria.Describe();
}

// ---- Fixed leaves ----

std::string KlyvRuleElementContextLabel::Describe() const {
    return "\nKlyvRuleElementContextLabel -- To be implemented -- returning as false.";
}

std::string KlyvRuleElementSystemRule::Describe() const {
    return "\nKlyvRuleElementSystemRule -- To be implemented -- returning as false.";
}

std::string KlyvRuleElementOSRule::Describe() const {
    return "\nKlyvRuleElementOSRule -- To be implemented -- returning as false.";
}

// The name in this text differs from the class name, as it does for the power-cycle leaf; search
// described trees for the spelling used here.
std::string KlyvRebootRequiredRule::Describe() const {
    return "\nKlyvRuleElementRebootRequiredRule with reboot flag as True.";
}

std::string KlyvPowerCycleRequiredRule::Describe() const {
    return "\nKlyvContainerPowerCycleRequiredRuleElement with container power cycle flag as True.";
}

std::string KlyvBMCResetRequiredRule::Describe() const {
    return "\nKlyvBMCResetRequiredRule with BMCReset flag as True.";
}
