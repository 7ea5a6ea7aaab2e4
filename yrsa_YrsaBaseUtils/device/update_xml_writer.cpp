/*
 * Turns a list of device records into the update result document and hands it to an output object.
 * GetXML drives the work: it opens the output, has the add methods append their pieces to
 * m_strBuffer in document order, then calls print to pass the buffer on and finish to complete the
 * output. The add methods do no writing of their own, so their call order is the element order.
 * Text taken from records passes through XmlEscape on its way into the buffer.
 */
#include "yrsa_YrsaBaseUtils/device/update_xml_writer.h"

#include "yrsa_YrsaBaseUtils/device/xml_escape.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <source_location>

namespace {

// The default argument is evaluated at the call, so the log shows the line that called log, not
// this one.
void log(const std::string& message, const std::source_location& where = std::source_location::current()) {
    CLogger::GetInstance()->log(where.file_name(), where.line(), message);
}

// Id of the entry that stands for an empty device list; every per-device message carries the record's own id.
constexpr int32_t kDeviceNotFoundMessageId = 1;

}  // namespace

CUpdateXMLWriter::CUpdateXMLWriter() { log("CUpdateXMLWriter::CUpdateXMLWriter() Constructor"); }

CUpdateXMLWriter::~CUpdateXMLWriter() { log("CUpdateXMLWriter::~CUpdateXMLWriter() Destructor"); }

bool CUpdateXMLWriter::GetXML(const std::vector<CDeviceInfo*>& devices, std::string outputFileName) {
    log("CUpdateXMLWriter::GetXML() Entry");
    m_output.open(outputFileName);
    // An output that is not open does not end the call; the document is still built and handed on,
    // and finish gives the result.
    if (m_output.isOpen()) log("CUpdateXMLWriter::GetXML() Output file: " + outputFileName);

    addXMLHeader();
    addUpdateHeader();
    bool rebootRequired = false;
    // Looks at the list's size, not its contents: a list of null pointers is not empty and gives a
    // root element without entries.
    if (devices.empty()) {
        addFailure(kDeviceNotFoundMessageId, "Device not found");
    }
    for (const CDeviceInfo* device : devices) {
        if (device == nullptr) continue;
        const int32_t status = device->getStatus();
        // Type and status together choose the entry. Status 0 with a type that is neither PCI nor
        // non-PCI matches no branch and adds nothing.
        if (device->getDeviceType() == DEVICE_TYPE_NON_PCI && status == 0) {
            log("CUpdateXMLWriter::GetXML() Non-PCI device updated: " + device->getComponentID());
            rebootRequired = rebootRequired || device->getRebootRequired();
            addNonPCIDevice(*device);
        } else if (device->getDeviceType() == DEVICE_TYPE_PCI && status == 0) {
            log("CUpdateXMLWriter::GetXML() PCI device updated: " + device->getDeviceName());
            rebootRequired = rebootRequired || device->getRebootRequired();
            addPCIDevice(*device, true);
        } else if (status != 0) {
            // A failed update takes no effect, so its reboot flag must not ask for a reboot.
            log("CUpdateXMLWriter::GetXML() Device failed: " + device->getErrorMsg());
            // A failed PCI drive keeps its Device element, so the reader can tell which drive
            // failed; other records leave just their message id and text.
            if (device->getDeviceType() == DEVICE_TYPE_PCI)
                addPCIDevice(*device, false);
            else
                addFailure(device->getMessageID(), device->getErrorMsg());
        }
    }
    // Has to wait for the loop's end, since any successful record may set the flag.
    addRebootRequiredStatus(rebootRequired);
    addUpdateFooter();
    print();
    // Must follow print, which supplies the content that finish completes; its result becomes the
    // caller's.
    const bool whole = m_output.finish();
    log("CUpdateXMLWriter::GetXML() Exit");
    return whole;
}

std::string CUpdateXMLWriter::Failure() const { return m_output.failure(); }

void CUpdateXMLWriter::addXMLHeader() {
    log("CUpdateXMLWriter::addXMLHeader()");
    // An XML declaration is allowed only at the very start of a document, so the buffer must be
    // empty here. print leaves it empty for the next run.
    m_strBuffer += R"(<?xml version="1.0" encoding="UTF-8"?>)";
}

void CUpdateXMLWriter::addUpdateHeader() {
    log("CUpdateXMLWriter::addUpdateHeader()");
    m_strBuffer += R"(<SVMExecution lang="en">)";
}

void CUpdateXMLWriter::addRebootRequiredStatus(bool rebootRequired) {
    log("CUpdateXMLWriter::addRebootRequiredStatus()");
    // No element is written for false, so a reader learns that no reboot is needed from its
    // absence.
    if (!rebootRequired) return;
    m_strBuffer += "<RebootRequired>1</RebootRequired>";
    log("CUpdateXMLWriter::addRebootRequiredStatus() Reboot required");
}

void CUpdateXMLWriter::addUpdateFooter() {
    log("CUpdateXMLWriter::addUpdateFooter()");
    m_strBuffer += "</SVMExecution>";
}

void CUpdateXMLWriter::print() {
    log("CUpdateXMLWriter::print() Entry");
    m_output.write(m_strBuffer);
    if (m_output.isOpen()) log("CUpdateXMLWriter::print() Content kept for the update file");
    // Without this a second GetXML on the same writer would begin with the previous document.
    m_strBuffer.clear();
    log("CUpdateXMLWriter::print() Exit");
}

// Leaves the Device element open; addApplication closes it. DeviceEnumAttribute supplies a
// complete attribute, so it is not passed through XmlEscape here, which would turn its quotes into
// entities.
void CUpdateXMLWriter::addPCIDevice(const CDeviceInfo& device, bool success) {
    const SPCIInfo pci = device.getPCIInfo();
    m_strBuffer += "<Device  vendorID=\"" + XmlEscape(pci.vendorID) + "\" deviceID=\"" + XmlEscape(pci.deviceID) +
                   "\" subVendorID=\"" + XmlEscape(pci.subVendorID) + "\" subDeviceID=\"" +
                   XmlEscape(pci.subDeviceID) + "\" display=\"" + XmlEscape(device.getDisplay()) + "\" " +
                   DeviceEnumAttribute(device) + ">";
    addApplication(device, success);
}

// Takes no success flag because GetXML calls it for status 0 alone; a failed non-PCI record goes
// to addFailure.
void CUpdateXMLWriter::addNonPCIDevice(const CDeviceInfo& device) {
    m_strBuffer += "<Device  componentID=\"" + XmlEscape(device.getComponentID()) + "\" display=\"" +
                   XmlEscape(device.getDisplay()) + "\" " + DeviceEnumAttribute(device) + ">";
    addApplication(device, true);
}

// Ends with the closing tag of the Device its caller opened, so it must come straight after that
// opening tag.
void CUpdateXMLWriter::addApplication(const CDeviceInfo& device, bool success) {
    m_strBuffer += "<Application componentType=\"" + XmlEscape(device.getComponentType()) + "\" version=\"" +
                   XmlEscape(device.getVersion()) + "\" display=\"" + XmlEscape(device.getDeviceName()) + "\" >";
    m_strBuffer += success ? R"(<SPStatus result = "true" >)" : R"(<SPStatus result = "false" >)";
    m_strBuffer += "<Message id=\"" + std::to_string(device.getMessageID()) + "\" >" +
                   XmlEscape(device.getErrorMsg()) + "</Message></SPStatus></Application></Device>";
}

void CUpdateXMLWriter::addFailure(int32_t messageId, const std::string& message) {
    m_strBuffer += "<SPStatus result = \"false\" ><Message id=\"" + std::to_string(messageId) + "\" >" +
                   XmlEscape(message) + "</Message></SPStatus>";
}
