#pragma once

// Fixtures for the activation rules: the validation document the runner writes after an update, and the folder
// the rules are evaluated in (package.xml as the payload carries it, UTF-16LE, and validation.xml as bytes).

#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

// One Device of validation.xml.
struct ValidationDevice {
    std::string attributes;  // the Device's own identity attributes as written, e.g. R"(vendorID="1A2B" ...)"
    std::string componentType = "FRMW";
    std::string installedVersion = "1.0.0";          // the Application's version
    std::optional<std::string> packagedVersion;      // the version of the Application's Package; none when nullopt
    bool application = true;                         // without an Application child when false
};

// A PCI device's attributes: vendorID, deviceID, subVendorID, subDeviceID as given.
std::string pci_attributes(const std::string& vendorID, const std::string& deviceID, const std::string& subVendorID,
                           const std::string& subDeviceID);

// The document in UTF-8, shaped as the runner writes it (System first, a Validation under each Device).
std::string validation_xml(const std::vector<ValidationDevice>& devices, const std::string& root = "SVMValidation");

// "<ActivationRules>" + rules + "</ActivationRules>".
std::string activation_rules(const std::string& rules);

// Writes `folder`/package.xml: a realistic package description in UTF-16LE with a byte-order mark, with
// `packageChildren` (e.g. an activation_rules text) after its supported devices; and, when given,
// `folder`/validation.xml with exactly the bytes of `validation`.
void write_rule_folder(const std::string& folder, const std::string& packageChildren,
                       const std::optional<std::string>& validation);

}  // namespace zpkg_test
