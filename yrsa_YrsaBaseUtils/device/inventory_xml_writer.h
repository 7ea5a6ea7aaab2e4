#pragma once

#include "yrsa_YrsaBaseUtils/device/device_xml_writer.h"

// Writes the inventory document (inv.xml) that the package executable reads back: one line, no line break, a
// Device element per drive found and a top-level SPStatus per failed record. Its exact spacing differs from the
// update document's and is kept as the reader has always seen it.
class CInventoryXMLWriter : public IDeviceXMLWriter {
public:
    CInventoryXMLWriter();
    ~CInventoryXMLWriter() override;

    bool GetXML(const std::vector<CDeviceInfo*>& devices, std::string outputFileName) override;
    std::string Failure() const override;

    void addXMLHeader();
    void addInventoryHeader();
    void addInventoryFooter();
    // Hands the buffer to the output (standard output gets it at once, a file when GetXML completes it) and
    // empties it.
    void print();

private:
    void addPCIDevice(const CDeviceInfo& device);
    void addNonPCIDevice(const CDeviceInfo& device);
    void addFailure(const CDeviceInfo& device);

    std::string m_strBuffer;
    CXMLDocumentOutput m_output;
};
