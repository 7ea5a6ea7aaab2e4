/*
 * Builds the XML texts by plain concatenation and writes them into a folder, package.xml through
 * the package builder and validation.xml as given. Nothing is escaped, so the values passed in
 * have to be valid XML text already.
 */
#include "test_support/activation_rules/activation_rules_fixture.h"

#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"

namespace zpkg_test {

std::string pci_attributes(const std::string& vendorID, const std::string& deviceID, const std::string& subVendorID,
                           const std::string& subDeviceID) {
    return "vendorID=\"" + vendorID + "\" deviceID=\"" + deviceID + "\" subVendorID=\"" + subVendorID +
           "\" subDeviceID=\"" + subDeviceID + "\"";
}

// `root` goes into both the opening and the closing tag, so they match whatever name is given. An
// empty device list leaves just the System element inside.
std::string validation_xml(const std::vector<ValidationDevice>& devices, const std::string& root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " lang=\"en\">\n";
    out += "  <System systemID=\"0A6B\"/>\n";
    for (const ValidationDevice& d : devices) {
        out += "  <Device display=\"NVMe drive\" " + d.attributes + ">\n";
        // Without an Application, componentType and both versions go unused, but the Device still
        // gets its Validation.
        if (d.application) {
            out += "    <Application componentType=\"" + d.componentType + "\" version=\"" + d.installedVersion +
                   "\" display=\"Firmware\">\n";
            if (d.packagedVersion) out += "      <Package version=\"" + *d.packagedVersion + "\"/>\n";
            out += "    </Application>\n";
        }
        out += "    <Validation result=\"true\" type=\"Device\"><Message/></Validation>\n";
        out += "  </Device>\n";
    }
    return out + "</" + root + ">\n";
}

std::string activation_rules(const std::string& rules) { return "<ActivationRules>" + rules + "</ActivationRules>"; }

void write_rule_folder(const std::string& folder, const std::string& packageChildren,
                       const std::optional<std::string>& validation) {
    PackageXml package;
    package.devices.push_back(DeviceXml(std::nullopt).display("NVMe drive").pci({"C3D4", "7A8B", "1A2B", "0E5F"}));
    package.extraRootChildren = packageChildren;
    write_package_xml(folder, package);
    // The test is for presence, so an empty string is still passed on to be written.
    if (validation) write_file(folder + "/validation.xml", *validation);
}

}  // namespace zpkg_test
