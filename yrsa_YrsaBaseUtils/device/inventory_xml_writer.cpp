/*
 * Turns a list of device records into one inventory document. GetXML names the destination,
 * collects the header, one element per reportable record and the footer in a text buffer, then
 * hands that buffer to the output and completes it. Status and device type together decide which
 * element a record gets, if it gets one. The order open, write, finish matters, because a named
 * file is only written by the last step.
 */
#include "yrsa_YrsaBaseUtils/device/inventory_xml_writer.h"

#include "yrsa_YrsaBaseUtils/device/xml_escape.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <source_location>

namespace {

void log(const std::string& message, const std::source_location& where = std::source_location::current()) {
    CLogger::GetInstance()->log(where.file_name(), where.line(), message);
}

}  // namespace

CInventoryXMLWriter::CInventoryXMLWriter() { log("CInventoryXMLWriter::CInventoryXMLWriter() Constructor"); }

CInventoryXMLWriter::~CInventoryXMLWriter() { log("CInventoryXMLWriter::~CInventoryXMLWriter() Destructor"); }

bool CInventoryXMLWriter::GetXML(const std::vector<CDeviceInfo*>& devices, std::string outputFileName) {
    log("CInventoryXMLWriter::GetXML() Entry");
    // Comes first because it also drops the text and failure of an earlier GetXML call.
    m_output.open(outputFileName);
    if (m_output.isOpen()) log("CInventoryXMLWriter::GetXML() Output file: " + outputFileName);

    addXMLHeader();
    addInventoryHeader();
    for (const CDeviceInfo* device : devices) {
        if (device == nullptr) continue;
        const int32_t status = device->getStatus();
        // Status 0 lets the device type choose the element. Another status gives a failure entry
        // whatever the type, and that includes the default -1 of a record whose status was never
        // set. A record with status 0 and DEVICE_TYPE_NONE matches no branch and leaves no trace
        // in the document.
        if (device->getDeviceType() == DEVICE_TYPE_NON_PCI && status == 0) {
            log("CInventoryXMLWriter::GetXML() Adding non-PCI device " + device->getComponentID());
            addNonPCIDevice(*device);
        } else if (device->getDeviceType() == DEVICE_TYPE_PCI && status == 0) {
            log("CInventoryXMLWriter::GetXML() Adding PCI device " + device->getDeviceName());
            addPCIDevice(*device);
        } else if (status != 0) {
            log("CInventoryXMLWriter::GetXML() Adding failure entry: " + device->getErrorMsg());
            addFailure(*device);
        }
    }
    addInventoryFooter();
    // Must run before finish, which completes only what the output has already been given.
    print();
    const bool whole = m_output.finish();
    log("CInventoryXMLWriter::GetXML() Exit");
    return whole;
}

// Stays empty after a successful run; the next GetXML resets it through open.
std::string CInventoryXMLWriter::Failure() const { return m_output.failure(); }

void CInventoryXMLWriter::addXMLHeader() {
    log("CInventoryXMLWriter::addXMLHeader()");
    m_strBuffer += R"(<?xml version="1.0" encoding="UTF-8"?>)";
}

void CInventoryXMLWriter::addInventoryHeader() {
    log("CInventoryXMLWriter::addInventoryHeader()");
    m_strBuffer += R"(<SVMInventory lang="en">)";
}

void CInventoryXMLWriter::addInventoryFooter() {
    log("CInventoryXMLWriter::addInventoryFooter()");
    m_strBuffer += "</SVMInventory>";
}

void CInventoryXMLWriter::print() {
    log("CInventoryXMLWriter::print() Entry");
    m_output.write(m_strBuffer);
    if (m_output.isOpen()) log("CInventoryXMLWriter::print() Content kept for the inventory file");
    // Without this a second GetXML on the same writer would begin with the previous document.
    m_strBuffer.clear();
    log("CInventoryXMLWriter::print() Exit");
}

void CInventoryXMLWriter::addPCIDevice(const CDeviceInfo& device) {
    const SPCIInfo pci = device.getPCIInfo();
    // The Device display comes from the record, not from the display text in its PCI ids; the
    // Application display further down is the device name. DeviceEnumAttribute brings its own
    // trailing blank or is empty, so the bracket can follow directly.
    m_strBuffer += "<Device  vendorID=\"" + XmlEscape(pci.vendorID) + "\" deviceID=\"" + XmlEscape(pci.deviceID) +
                   "\" subVendorID=\"" + XmlEscape(pci.subVendorID) + "\" subDeviceID=\"" +
                   XmlEscape(pci.subDeviceID) + "\"  display=\"" + XmlEscape(device.getDisplay()) + "\" " +
                   DeviceEnumAttribute(device) + ">";
    m_strBuffer += "<Application componentType=\"" + XmlEscape(device.getComponentType()) + "\"  version=\"" +
                   XmlEscape(device.getVersion()) + "\"  display=\"" + XmlEscape(device.getDeviceName()) +
                   "\"/></Device>";
}

void CInventoryXMLWriter::addNonPCIDevice(const CDeviceInfo& device) {
    // Identifies the device by component id alone; PCI ids that the record may hold are not
    // written.
    m_strBuffer += "<Device  componentID=\"" + XmlEscape(device.getComponentID()) + "\" display=\"" +
                   XmlEscape(device.getDisplay()) + "\" " + DeviceEnumAttribute(device) + ">";
    m_strBuffer += "<Application componentType=\"" + XmlEscape(device.getComponentType()) + "\" version=\"" +
                   XmlEscape(device.getVersion()) + "\" display=\"" + XmlEscape(device.getDeviceName()) +
                   "\"/></Device>";
}

void CInventoryXMLWriter::addFailure(const CDeviceInfo& device) {
    // The message id is a number and needs no escaping, while the error text may hold markup
    // characters and does.
    m_strBuffer += "<SPStatus result =\"false\" ><Message id=\"" + std::to_string(device.getMessageID()) + "\" >" +
                   XmlEscape(device.getErrorMsg()) + "</Message></SPStatus>";
}
