/*
 * Builds a package description by plain string concatenation. Calls chained on a DeviceXml append
 * finished fragments to one list, and nothing is joined until PackageXml::document asks each
 * device for its text and sets it inside a largely fixed header. Nothing is escaped or validated
 * on the way, so the caller answers for well-formed input. write_package_xml then encodes the
 * result and stores it.
 */
#include "test_support/package_xml/package_xml_builder.h"

#include "test_support/fs_helpers.h"

namespace zpkg_test {

DeviceXml::DeviceXml(std::optional<std::string> componentID) : componentID_(std::move(componentID)) {}

// CDATA lets an ampersand or a less-than sign stand in the text as it is; only the sequence that
// closes a CDATA section would end it early.
DeviceXml& DeviceXml::display(const std::string& text) {
    children_.push_back("<Display lang=\"en\"><![CDATA[" + text + "]]></Display>");
    return *this;
}

// Unlike in display(), a reader parses this text as markup, so an ampersand or less-than sign has
// to arrive already escaped.
DeviceXml& DeviceXml::plainDisplay(const std::string& text) {
    children_.push_back("<Display lang=\"en\">" + text + "</Display>");
    return *this;
}

DeviceXml& DeviceXml::emptyDisplay() {
    children_.push_back("<Display lang=\"en\"/>");
    return *this;
}

// Another element name keeps the same four attributes under it; the values go in unescaped.
DeviceXml& DeviceXml::pci(const PciIds& ids, const std::string& element) {
    children_.push_back("<" + element + " deviceID=\"" + ids.deviceID + "\" subDeviceID=\"" + ids.subDeviceID +
                        "\" vendorID=\"" + ids.vendorID + "\" subVendorID=\"" + ids.subVendorID + "\"/>");
    return *this;
}

DeviceXml& DeviceXml::rollbackInformation() {
    children_.push_back(
        "<RollbackInformation rollbackIdentifier=\"2fd7e1b4-73d1-4a0c-9b55-0c1c3f0f1e01\" "
        "rollbackVolume=\"MAS001\" rollbackTimeout=\"1200\" impactsTPMmeasurements=\"false\"/>");
    return *this;
}

DeviceXml& DeviceXml::child(const std::string& rawXml) {
    children_.push_back(rawXml);
    return *this;
}

std::string DeviceXml::xml() const {
    std::string out = "    <Device";
    // An empty string still writes the attribute, with an empty value; only nullopt leaves it out.
    if (componentID_) out += " componentID=\"" + *componentID_ + "\"";
    out += " embedded=\"0\">\n";
    for (const auto& c : children_) out += "      " + c + "\n";
    out += "    </Device>\n";
    return out;
}

std::string PackageXml::document(const std::string& declaredEncoding) const {
    std::string out = "<?xml version=\"1.0\" encoding=\"" + declaredEncoding + "\"?>\n";
    out += "<SoftwareComponent schemaVersion=\"3.0\" packageID=\"K7P2M\" releaseID=\"K7P2M\" "
           "releaseDate=\"March 04, 2024\" dateTime=\"2024-03-04T10:15:00+00:00\" packageType=\"LLXP\" "
           "rebootRequired=\"false\" containerPowerCycleRequired=\"false\"";
    if (vendorVersion) out += " vendorVersion=\"" + *vendorVersion + "\"";
    out += " size=\"4194304\">\n";
    out += "  <Name><Display lang=\"en\"><![CDATA[NVMe SSD firmware]]></Display></Name>\n";
    out += "  <ComponentType value=\"" + componentType + "\">\n";
    out += "    <Display lang=\"en\"><![CDATA[" + componentTypeDisplay + "]]></Display>\n";
    out += "  </ComponentType>\n";
    out += "  <Description><Display lang=\"en\"><![CDATA[Firmware update for NVMe drives]]></Display></Description>\n";
    out += "  <LUCategory value=\"Drives\"><Display lang=\"en\"><![CDATA[Drives]]></Display></LUCategory>\n";
    out += "  <Category value=\"SF\"><Display lang=\"en\"><![CDATA[Storage]]></Display></Category>\n";
    out += "  <SupportedDevices>\n";
    for (const auto& d : devices) out += d.xml();
    out += "  </SupportedDevices>\n";
    out += "  <SupportedSystems>\n";
    out += "    <Brand key=\"3\" prefix=\"PE\"><Display lang=\"en\"><![CDATA[Server]]></Display>\n";
    out += "      <Model systemID=\"0A6B\"><Display lang=\"en\"><![CDATA[R760]]></Display></Model>\n";
    out += "    </Brand>\n";
    out += "  </SupportedSystems>\n";
    out += "  <SupportedOperatingSystems>\n";
    out += "    <OperatingSystem osCode=\"LIN64\" osVendor=\"Linux\" osArch=\"x64\" majorVersion=\"5\" "
           "minorVersion=\"0\"/>\n";
    out += "  </SupportedOperatingSystems>\n";
    out += "  <PayloadConfiguration><Image type=\"FRMW\" filename=\"fw.bin\" id=\"0\"/></PayloadConfiguration>\n";
    // Inserted verbatim as the last children of the root, after the payload configuration, so a
    // fragment brings its own indentation and line end.
    out += extraRootChildren;
    out += "</SoftwareComponent>\n";
    return out;
}

// document() runs with its default here, so the declaration says UTF-16 and agrees with the bytes
// written; passing "UTF-8" would make the two contradict each other.
void write_package_xml(const std::string& folder, const PackageXml& package) {
    write_file(folder + "/package.xml", utf16le_with_bom(package.document()));
}

}  // namespace zpkg_test
