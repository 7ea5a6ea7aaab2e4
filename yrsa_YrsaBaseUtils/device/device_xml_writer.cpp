#include "yrsa_YrsaBaseUtils/device/device_xml_writer.h"

#include "yrsa_YrsaBaseUtils/device/xml_escape.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <source_location>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void log(const std::string& message, const std::source_location& where = std::source_location::current()) {
    CLogger::GetInstance()->log(where.file_name(), where.line(), message);
}

// A name the document may be renamed over: nothing there yet, or a regular file. Anything else (a link such as
// /dev/stdout, a device, a pipe) is a destination of its own that must not be replaced.
bool replaceable(const std::string& fileName) {
    struct stat st {};
    if (::lstat(fileName.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

}  // namespace

std::string DeviceEnumAttribute(const CDeviceInfo& device) {
    const std::string enumId = device.getEnumId();
    if (enumId.empty()) return {};
    return "enum = \"" + XmlEscape(enumId) + "\" ";
}

std::string DocumentDestination(const std::string& fileName) {
    return fileName.empty() ? "standard output" : fileName;
}

void DiscardDocumentAt(const std::string& fileName) {
    struct stat st {};
    if (fileName.empty() || ::lstat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::unlink(fileName.c_str()) != 0)
        log("ERROR: Removing the earlier document " + fileName + " failed: " + std::strerror(errno));
}

void CXMLDocumentOutput::open(const std::string& fileName) {
    m_fileName = fileName;
    m_document.clear();
    m_failure.clear();
}

void CXMLDocumentOutput::write(std::string_view text) {
    if (!m_failure.empty()) return;
    if (isOpen()) {
        m_document.append(text);
        return;
    }
    // The usage text may still sit in the stream's buffer; it goes first, and the document then goes out unbuffered
    // so that its errors can be told.
    std::cout.flush();
    if (const int error = sysio::write_all(STDOUT_FILENO, text)) fail(error);
}

bool CXMLDocumentOutput::finish() {
    if (!isOpen() || !m_failure.empty()) return m_failure.empty();
    if (replaceable(m_fileName)) {
        if (const int error = sysio::write_file_atomic(m_fileName, m_document)) fail(error);
    } else if (const int error = sysio::write_file(m_fileName, m_document, 0666, /*no_follow=*/false)) {
        fail(error);
    }
    m_document.clear();
    return m_failure.empty();
}

void CXMLDocumentOutput::fail(int error) {
    m_failure = DocumentDestination(m_fileName) + ": " + std::strerror(error);
    log("ERROR: Writing the result document failed: " + m_failure);
    if (!isOpen()) return;
    // A file written through a link may hold part of the document now; a name that could be replaced may still
    // hold an earlier one.
    struct stat st {};
    if (!replaceable(m_fileName) && ::stat(m_fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        (void)::truncate(m_fileName.c_str(), 0);
    DiscardDocumentAt(m_fileName);
}
