#pragma once

#include "yrsa_YrsaBaseUtils/device/device_xml_writer.h"

// Writes the update result document (update.xml) that the package executable reads back: one line, no line
// break, a Device element per PCI drive (with its result) and per successful non-PCI device, a top-level SPStatus
// per other failed record, and RebootRequired when a successfully updated drive needs a reboot.
class CUpdateXMLWriter : public IDeviceXMLWriter {
public:
    CUpdateXMLWriter();
    ~CUpdateXMLWriter() override;

    bool GetXML(const std::vector<CDeviceInfo*>& devices, std::string outputFileName) override;
    std::string Failure() const override;

    void addXMLHeader();
    void addUpdateHeader();
    void addRebootRequiredStatus(bool rebootRequired);
    void addUpdateFooter();
    // Hands the buffer to the output (standard output gets it at once, a file when GetXML completes it) and
    // empties it.
    void print();

private:
    void addPCIDevice(const CDeviceInfo& device, bool success);
    void addNonPCIDevice(const CDeviceInfo& device);
    void addApplication(const CDeviceInfo& device, bool success);
    void addFailure(int32_t messageId, const std::string& message);

    std::string m_strBuffer;
    CXMLDocumentOutput m_output;
};
