/*
 * Turns a validation text and a rule text into an engine that can be asked which rule applies.
 * CreateActivationRuleEngine fixes the order: the device list is filled first, because the rule
 * leaves copy it while they are built, and the engine is handed out only after both steps succeed.
 * Evaluate then walks the rules, which the parser has already sorted, and turns the first match
 * into a result object. The device list and the rule list are both optional, so each query also
 * copes with an engine that was never filled.
 */
#include "activationrule/rule_engine.h"

#include "activationrule/rule_log.h"
#include "activationrule/rule_xml.h"

#include <new>

namespace {

// One Device of the validation document into the list; false (mostly with a log line) when it cannot be read.
bool ReadDevice(const xmlNode* node, DeviceList& devices) {
    DeviceComponentDetails device;
    // The vendor ID alone decides the kind of device: with one, the other three identifiers become
    // mandatory and componentID is not read.
    const std::string vendorID = RuleXmlAttribute(node, "vendorID");
    if (!vendorID.empty()) {
        device.isPCI = true;
        device.pciList.push_back(PCIInfoEntry{vendorID, RuleXmlAttribute(node, "subVendorID"),
                                              RuleXmlAttribute(node, "deviceID"),
                                              RuleXmlAttribute(node, "subDeviceID"), RuleXmlAttribute(node, "enum")});
        const PCIInfoEntry& entry = device.pciList.back();
        if (entry.subDeviceID.empty() || entry.deviceID.empty() || entry.subVendorID.empty()) {
            RuleLog("Error: either subvendorID, deviceID or SubDeviceID is NULL in validation xml file.");
            return false;
        }
    } else {
        device.componentID = RuleXmlAttribute(node, "componentID");
        if (device.componentID.empty()) {
            RuleLog("Error: Component ID is NULL in validation xml file for Non-PCI device.");
            return false;
        }
    }
    const xmlNode* application = RuleXmlFirstChild(node, "Application");
    // The one rejection here that leaves no log line of its own.
    if (!application) return false;
    device.componentType = RuleXmlAttribute(application, "componentType");
    device.installedVersion = RuleXmlAttribute(application, "version");
    if (device.componentType.empty() || device.installedVersion.empty()) {
        RuleLog("Error: either inventory version or component type is NULL.");
        return false;
    }
    // Not checked, unlike the installed version: a device without a packaged version is still
    // accepted.
    device.packagedVersion = RuleXmlAttribute(RuleXmlFirstChild(application, "Package"), "version");
    // Appended only after every check, so a rejected device leaves the list as it was.
    devices.push_back(std::move(device));
    return true;
}

}  // namespace

// The flags exclude one another, since one type matches at most one constant: type 2 sets only
// m_reboot, type 0 sets none.
KlyvImplActivationRuleResult::KlyvImplActivationRuleResult(std::string message, int32_t resetType)
    : m_message(std::move(message)),
      m_reboot(resetType == kResetReboot),
      m_powerCycle(resetType == kResetPowerCycle),
      m_bmcReset(resetType == kResetBMC) {}

bool KlyvImplActivationRuleEngine::Initialize(const std::string& validationText) {
    bool usable = false;
    const RuleXmlDocument document(validationText);
    const xmlNode* root = document.Root();
    if (RuleXmlName(root) == "SVMValidation") {
        m_devices.emplace();
        for (const xmlNode* child : RuleXmlChildElements(root)) {
            // Devices read before the unreadable one stay: if the second of three fails, the list
            // holds just the first and the document still counts as usable.
            if (RuleXmlName(child) == "Device" && !ReadDevice(child, *m_devices)) break;
        }
        if (m_devices->empty()) {
            RuleLog("Did not find any device information from validation xml file.");
            // Back to no list at all, so that Devices() gives null rather than an empty list.
            m_devices.reset();
        } else {
            usable = true;
        }
    }
    RuleLog("Leaving KlyvImplActivationRuleEngine::Initialize().");
    return usable;
}

// Call after Initialize: leaves hold copies of the devices, so a list read later does not reach
// rules already built.
bool KlyvImplActivationRuleEngine::BuildRules(const std::string& ruleText) {
    static const DeviceList kNoDevices;
    m_rules = ParseActivationRules(ruleText, m_devices ? *m_devices : kNoDevices);
    return m_rules.has_value();
}

bool KlyvImplActivationRuleEngine::Evaluate(std::unique_ptr<IKlyvActivationRuleResult>& result) {
    result.reset();
    if (!m_rules) return false;
    // Rules with indexes 5, 2 and 9 are tried as 2, 5, 9; once one holds, the later ones are not
    // evaluated.
    for (const auto& rule : *m_rules) {
        if (!rule->Evaluate()) continue;
        // A result that cannot be allocated reads as "no rule" to the caller, which then changes nothing.
        result.reset(new (std::nothrow) KlyvImplActivationRuleResult(rule->GetMessage(), rule->GetResetType()));
        return true;
    }
    return false;
}

std::string KlyvImplActivationRuleEngine::DescribeDevices() const {
    std::string text;
    if (m_devices) {
        for (const DeviceComponentDetails& device : *m_devices) text += device.Describe() + "\n";
    }
    return text;
}

std::string KlyvImplActivationRuleEngine::DescribeRules() const {
    std::string text;
    if (m_rules) {
        for (const auto& rule : *m_rules) text += rule->Describe() + "\n";
    }
    // Without rules the text is a single line feed, whereas DescribeDevices gives an empty text
    // without devices.
    return text + "\n";
}

int CreateActivationRuleEngine(const std::string& ruleText, const std::string& validationText,
                               std::unique_ptr<IKlyvActivationRuleEngine>& engine) {
    // Emptied first, so no failing return leaves the caller with an earlier engine.
    engine.reset();
    std::unique_ptr<KlyvImplActivationRuleEngine> made(new (std::nothrow) KlyvImplActivationRuleEngine);
    if (!made) {
        RuleLog("No memory: Error occurred during initialize activation rule engine.");
        return kRuleEngineNoMemory;
    }
    int status = kRuleEngineOk;
    if (!made->Initialize(validationText)) {
        RuleLog("Error occured during parsing the validation XML data.");
        status = kRuleEngineBadInput;
    } else if (!made->BuildRules(ruleText)) {
        RuleLog("Error occured during parsing the Activation rule data.");
        RuleLog("Error occured during parsing the activtion rule node from package.xml file.");
        status = kRuleEngineBadInput;
    }
    if (status != kRuleEngineOk) {
        RuleLog("Error occurred during initialize activation rule engine.");
        return status;
    }
    engine = std::move(made);
    return kRuleEngineOk;
}
