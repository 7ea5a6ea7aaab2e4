/*
 * Handles the parts of a device record that go beyond plain storage: turning numeric PCI ids into
 * text, copying the owned application entries, building a download address and comparing two
 * records. The numeric setters store first and log afterwards, so the log shows the ids in their
 * stored form. The three comparisons share one check of the PCI ids but differ in the other fields
 * they look at, so a new field has to be weighed for each of them separately.
 */
#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <algorithm>
#include <charconv>
#include <source_location>

namespace {

// The default argument is evaluated where log is called, so the line names the calling function's
// place and not this helper.
void log(const std::string& message, const std::source_location& where = std::source_location::current()) {
    CLogger::GetInstance()->log(where.file_name(), where.line(), message);
}

// 0x0A12 gives "a12": the package matches drives on these texts, so no prefix, padding or upper case.
std::string lowerHex(uint32_t value) {
    // Eight digits hold the largest value, 0xFFFFFFFF. to_chars adds no terminator, so the text is
    // built from the two pointers; zero gives "0", not an empty text.
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return std::string(digits, end);
}

// Leaves out the display text, which SPCIInfo's own operator== would compare.
bool samePCIIds(const SPCIInfo& a, const SPCIInfo& b) {
    return a.componentID == b.componentID && a.deviceID == b.deviceID && a.subDeviceID == b.subDeviceID &&
           a.vendorID == b.vendorID && a.subVendorID == b.subVendorID;
}

}  // namespace

CDeviceInfo::OwnedApplicationInfo::OwnedApplicationInfo(const OwnedApplicationInfo& other) {
    entries.reserve(other.entries.size());
    // Dereferences each entry, so the list must hold no null pointer; setApplicationInfo keeps to
    // this by dropping null.
    for (const auto& entry : other.entries) entries.push_back(std::make_unique<CDeviceApplicationInfo>(*entry));
}

CDeviceInfo::OwnedApplicationInfo& CDeviceInfo::OwnedApplicationInfo::operator=(const OwnedApplicationInfo& other) {
    // The copy is completed in a temporary and then moved in, so an exception while copying leaves
    // this list as it was. The temporary selects the move assignment, so this does not call
    // itself.
    if (this != &other) *this = OwnedApplicationInfo(other);
    return *this;
}

void CDeviceInfo::setPCIInfo(uint32_t deviceID, uint32_t subDeviceID, uint32_t vendorID, uint32_t subVendorID) {
    SPCIInfo info;
    info.deviceID = lowerHex(deviceID);
    info.subDeviceID = lowerHex(subDeviceID);
    info.vendorID = lowerHex(vendorID);
    info.subVendorID = lowerHex(subVendorID);
    // Replacing the whole struct is what clears the component id and display of an earlier call.
    m_PCIInfo = std::move(info);
    log("CDeviceInfo::setPCIInfo() Device id  " + m_PCIInfo.deviceID);
    log("CDeviceInfo::setPCIInfo() SubDevice id  " + m_PCIInfo.subDeviceID);
    log("CDeviceInfo::setPCIInfo() Vendor id  " + m_PCIInfo.vendorID);
    log("CDeviceInfo::setPCIInfo() SubVendor id  " + m_PCIInfo.subVendorID);
}

void CDeviceInfo::setBDFInfo(uint8_t bus, uint8_t device, uint8_t function, uint16_t domain) {
    // The domain is stored but gets no log line.
    m_BDFInfo.domain = domain;
    m_BDFInfo.bus = bus;
    m_BDFInfo.device = device;
    m_BDFInfo.function = function;
    log("CDeviceInfo::setBDFInfo() Bus Number is  " + std::to_string(unsigned{bus}));
    log("CDeviceInfo::setBDFInfo() Device Number is  " + std::to_string(unsigned{device}));
    log("CDeviceInfo::setBDFInfo() Function Number is  " + std::to_string(unsigned{function}));
}

void CDeviceInfo::setApplicationInfo(CDeviceApplicationInfo* entry) {
    if (entry == nullptr) return;
    // The entry must come from new and be handed over once, because the list deletes it.
    m_ApplicationInfo.entries.emplace_back(entry);
}

void CDeviceInfo::setSystemInfo(const KlyvCSystemInfo* value) {
    if (value == nullptr) return;
    m_SystemInfo = *value;
}

std::string CDeviceInfo::getFilePath() {
    // Rewrites the member itself, so the method cannot be const and operator== sees the new text
    // afterwards. A second call finds no backslash and returns the same address.
    std::replace(m_strFilePath.begin(), m_strFilePath.end(), '\\', '/');
    return kFirmwareDownloadBaseAddress + m_strFilePath;
}

bool CDeviceInfo::operator==(const CDeviceInfo& other) const {
    return m_strComponentType == other.m_strComponentType && m_strComponentID == other.m_strComponentID &&
           m_eDependencyType == other.m_eDependencyType && m_strVersion == other.m_strVersion &&
           m_strDisplay == other.m_strDisplay && m_strDetail == other.m_strDetail &&
           m_strFilePath == other.m_strFilePath && samePCIIds(m_PCIInfo, other.m_PCIInfo);
}

bool CDeviceInfo::checkForEquality(const CDeviceInfo* other) const {
    if (other == nullptr) return false;
    return m_strComponentType == other->m_strComponentType && m_strComponentID == other->m_strComponentID &&
           m_strVersion == other->m_strVersion && m_strEnumId == other->m_strEnumId && m_strFQDD == other->m_strFQDD &&
           samePCIIds(m_PCIInfo, other->m_PCIInfo) && m_BDFInfo.bus == other->m_BDFInfo.bus &&
           m_BDFInfo.device == other->m_BDFInfo.device && m_BDFInfo.function == other->m_BDFInfo.function;
}

bool CDeviceInfo::checkForEqualityMIC(const CDeviceInfo* other) const {
    if (other == nullptr) return false;
    const SPCIInfo& mine = m_PCIInfo;
    const SPCIInfo& theirs = other->m_PCIInfo;
    // Unlike checkForEquality, this rule ignores enumeration id, FQDD and PCI location, so one
    // record can match several drives of the same model.
    if (mine.deviceID != theirs.deviceID || mine.subDeviceID != theirs.subDeviceID || mine.vendorID != theirs.vendorID ||
        mine.subVendorID != theirs.subVendorID)
        return false;
    if (m_strComponentType != other->m_strComponentType || m_strComponentID != other->m_strComponentID ||
        mine.componentID != theirs.componentID)
        return false;
    // A record without a version (a package entry that names none) matches every installed version.
    return m_strVersion.empty() || other->m_strVersion.empty() || m_strVersion == other->m_strVersion;
}
