#pragma once

#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include <string>
#include <string_view>
#include <vector>

// A writer of one result document (inventory or update). The driver owns it and deletes it through this
// interface once GetXML has returned.
class IDeviceXMLWriter {
public:
    virtual ~IDeviceXMLWriter() = default;
    // Writes the document for the records, in list order, to the named file (standard output when the name is
    // empty). True when the whole document reached it. False when it did not: Failure() then says why, and no part
    // of the document (nor an earlier one) is left under the file's name, since the package would read whatever
    // it finds there as this run's result.
    virtual bool GetXML(const std::vector<CDeviceInfo*>& devices, std::string outputFileName) = 0;
    // Why the last GetXML returned false: "<file name or standard output>: <the system's error text>".
    virtual std::string Failure() const { return {}; }
};

// The ` enum = "ID" ` attribute text of a record's Device start tag (escaped), or nothing when the record has no
// enumeration id. Both documents write it with a blank on each side of the equals sign and one after the quote.
std::string DeviceEnumAttribute(const CDeviceInfo& device);

// What a failure names as the document's destination: the file name, or "standard output" when it is empty.
std::string DocumentDestination(const std::string& fileName);

// Removes a regular file left under the name (a document of an earlier write), so that no reader takes it for the
// result of a run whose own document could not be written. Links and anything not a regular file stay.
void DiscardDocumentAt(const std::string& fileName);

// Where a result document goes: the named output file, or standard output when there is none.
//
// A file gets the document whole or not at all: it is written beside the name and renamed over it once every byte
// is on disk, so a full or read-only folder, or a module killed half-way, never leaves half a document there. A
// name that is a link or no regular file (/dev/stdout, a pipe) is written through as it stands.
class CXMLDocumentOutput {
public:
    // Names the destination: the file, or standard output for an empty name. Nothing is created yet.
    void open(const std::string& fileName);
    bool isOpen() const { return !m_fileName.empty(); }
    // Adds the text as it is, no line break added: standard output gets it at once, a file at finish.
    void write(std::string_view text);
    // Completes the document. True when all of it reached the destination; otherwise false, with the cause logged
    // and kept in failure().
    bool finish();
    const std::string& failure() const { return m_failure; }

private:
    void fail(int error);

    std::string m_fileName;
    std::string m_document;
    std::string m_failure;
};
