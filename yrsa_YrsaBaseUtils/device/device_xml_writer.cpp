#include "yrsa_YrsaBaseUtils/device/device_xml_writer.h"

#include "yrsa_YrsaBaseUtils/device/xml_escape.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

std::string DeviceEnumAttribute(const CDeviceInfo& device) {
    const std::string enumId = device.getEnumId();
    if (enumId.empty()) return {};
    return "enum = \"" + XmlEscape(enumId) + "\" ";
}

bool CXMLDocumentOutput::open(const std::string& fileName) {
    m_file = sysio::UniqueFd(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return m_file.valid();
}

void CXMLDocumentOutput::write(std::string_view text) {
    if (!m_file) {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cout.flush();
        if (!std::cout) {
            std::cout.clear();
            CLogger::GetInstance()->log(__FILE__, __LINE__, "ERROR: Writing the document to standard output failed");
        }
        return;
    }
    while (!text.empty()) {
        const ssize_t written = ::write(m_file.get(), text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            CLogger::GetInstance()->log(__FILE__, __LINE__,
                                        std::string("ERROR: Writing the document file failed: ") +
                                            (written < 0 ? std::strerror(errno) : "nothing written"));
            return;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}
