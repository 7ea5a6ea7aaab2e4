#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

// PCI identifiers as written in package.xml (upper-case hexadecimal in real packages).
struct PciIds {
    std::string deviceID;
    std::string subDeviceID;
    std::string vendorID;
    std::string subVendorID;
};

// One SupportedDevices/Device element. Children come out in the order they were added, since the readers care
// whether a Display stands before or after a PCIInfo.
class DeviceXml {
public:
    // No componentID attribute at all when `componentID` is nullopt.
    explicit DeviceXml(std::optional<std::string> componentID);

    DeviceXml& display(const std::string& text);        // <Display lang="en"><![CDATA[text]]></Display>
    DeviceXml& plainDisplay(const std::string& text);   // <Display lang="en">text</Display>
    DeviceXml& emptyDisplay();                          // <Display lang="en"/>
    DeviceXml& pci(const PciIds& ids, const std::string& element = "PCIInfo");
    DeviceXml& rollbackInformation();
    DeviceXml& child(const std::string& rawXml);       // any fragment, e.g. a Dependency
    std::string xml() const;

private:
    std::optional<std::string> componentID_;
    std::vector<std::string> children_;
};

// A package description with a realistic header (name, component type, category, supported systems and
// operating systems, payload image) around the supported devices given.
struct PackageXml {
    std::optional<std::string> vendorVersion = "2.1.0";
    std::string componentType = "FRMW";
    std::string componentTypeDisplay = "Firmware";
    std::vector<DeviceXml> devices;
    std::string extraRootChildren;  // raw fragments placed after SupportedDevices

    // The document text in UTF-8. The declaration names `declaredEncoding`; the default suits a file written
    // through utf16le_with_bom, pass "UTF-8" for a reader made from the text itself.
    std::string document(const std::string& declaredEncoding = "UTF-16") const;
};

// Writes `folder`/package.xml as UTF-16LE with a byte-order mark, the way the payload carries it.
void write_package_xml(const std::string& folder, const PackageXml& package);

}  // namespace zpkg_test
