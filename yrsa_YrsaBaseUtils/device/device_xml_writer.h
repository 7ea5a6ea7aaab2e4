#pragma once

#include "yrsa_YrsaBaseUtils/device/device_info.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <string>
#include <string_view>
#include <vector>

// A writer of one result document (inventory or update). The driver owns it and deletes it through this
// interface once GetXML has returned, which completes the output file.
class IDeviceXMLWriter {
public:
    virtual ~IDeviceXMLWriter() = default;
    // Writes the document for the records, in list order, to the named file (standard output when the name is
    // empty or the file cannot be opened). Returns true; errors that leave it are exceptions.
    virtual bool GetXML(const std::vector<CDeviceInfo*>& devices, std::string outputFileName) = 0;
};

// The ` enum = "ID" ` attribute text of a record's Device start tag (escaped), or nothing when the record has no
// enumeration id. Both documents write it with a blank on each side of the equals sign and one after the quote.
std::string DeviceEnumAttribute(const CDeviceInfo& device);

// Where a result document goes: the named output file, or standard output when there is none.
class CXMLDocumentOutput {
public:
    // Creates the file or empties an existing one. False when it cannot be opened (a missing folder, say): the
    // document then goes to standard output, which the caller does not report.
    bool open(const std::string& fileName);
    bool isOpen() const { return m_file.valid(); }
    // Writes the text as it is, no line break added. Write errors are logged and otherwise ignored.
    void write(std::string_view text);

private:
    sysio::UniqueFd m_file;
};
