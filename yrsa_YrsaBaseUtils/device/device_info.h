#pragma once

#include "yrsa_YrsaBaseUtils/device/pci_os_info.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Kind of a device; selects the form of its entry in the result documents.
enum eDeviceType : int32_t {
    DEVICE_TYPE_NONE = 0,     // not set: the writers give such a record no Device element
    DEVICE_TYPE_PCI = 1,      // identified by its PCI identifiers (every drive)
    DEVICE_TYPE_NON_PCI = 2,  // identified by its component id
};

enum eDependencyType : int32_t {
    DEPENDENCY_TYPE_HARD = 1,
    DEPENDENCY_TYPE_SOFT = 2,
};

// PCI location; the same fields in the same order as the NVMe library's address record, so the processor-attached
// adapter can convert it field by field.
struct _BDFInfo {
    uint16_t domain = 0;
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
};

// Application entry of a device. Nothing creates one yet; a record only owns those handed to it.
class CDeviceApplicationInfo {
public:
    std::string componentType;
    std::string version;
    std::string display;
    std::string path;
};

class KlyvCSystemInfo {
public:
    std::string systemID;
    std::string systemName;
    std::string systemVendor;
    std::string systemGeneration;
};

// Fixed address of the firmware download server that dependency paths are relative to.
inline constexpr char kFirmwareDownloadBaseAddress[] = "https://downloads.yrsa.example/";

// One drive (or one package dependency) as it travels from an adapter to a result document. A plain value: the
// record owns its texts, lists and application entries, never the controller handle.
class CDeviceInfo {
public:
    using ApplicationInfoList = std::vector<std::unique_ptr<CDeviceApplicationInfo>>;

    // Copies hold their own application entries (see OwnedApplicationInfo), so every record deletes only its own.
    CDeviceInfo() = default;

    void setReleaseID(std::string value) { m_strReleaseID = std::move(value); }
    std::string getReleaseID() const { return m_strReleaseID; }
    void setComponentID(std::string value) { m_strComponentID = std::move(value); }
    std::string getComponentID() const { return m_strComponentID; }
    void setParentComponentID(std::string value) { m_strParentComponentID = std::move(value); }
    std::string getParentComponentID() const { return m_strParentComponentID; }
    void setParentDeviceType(eDeviceType value) { m_eParentDeviceType = value; }
    eDeviceType getParentDeviceType() const { return m_eParentDeviceType; }
    void setComponentType(std::string value) { m_strComponentType = std::move(value); }
    std::string getComponentType() const { return m_strComponentType; }
    void setDeviceName(std::string value) { m_strDeviceName = std::move(value); }
    std::string getDeviceName() const { return m_strDeviceName; }
    void setVersion(std::string value) { m_strVersion = std::move(value); }
    std::string getVersion() const { return m_strVersion; }

    // Stores the six texts unchanged.
    void setPCIInfo(SPCIInfo value) { m_PCIInfo = std::move(value); }
    // Stores the four ids as lower-case hexadecimal without leading zeros; componentID and display are cleared.
    void setPCIInfo(uint32_t deviceID, uint32_t subDeviceID, uint32_t vendorID, uint32_t subVendorID);
    SPCIInfo getPCIInfo() const { return m_PCIInfo; }

    void setDeviceType(eDeviceType value) { m_eDeviceType = value; }
    eDeviceType getDeviceType() const { return m_eDeviceType; }
    void setDependencyType(eDependencyType value) { m_eDependencyType = value; }
    eDependencyType getDependencyType() const { return m_eDependencyType; }
    void setDependencyContext(std::string value) { m_strDependencyContext = std::move(value); }
    std::string getDependencyContext() const { return m_strDependencyContext; }
    void setDependencyPlatforms(std::vector<std::string> value) { m_vDependencyPlatforms = std::move(value); }
    std::vector<std::string> getDepenendencyPlatforms() const { return m_vDependencyPlatforms; }
    void setParentPCIInfo(std::vector<SPCIInfo> value) { m_vParentPCIInfo = std::move(value); }
    std::vector<SPCIInfo> getParentPCIInfo() const { return m_vParentPCIInfo; }
    void setDependencyOS(std::vector<SOSInfo> value) { m_vDependencyOS = std::move(value); }
    std::vector<SOSInfo> getDependencyOS() const { return m_vDependencyOS; }

    // Takes ownership; a null pointer is ignored.
    void setApplicationInfo(CDeviceApplicationInfo* entry);
    ApplicationInfoList& getApplicationInfo() { return m_ApplicationInfo.entries; }

    void setMessageID(int32_t value) { m_iMessageID = value; }
    int32_t getMessageID() const { return m_iMessageID; }
    // -1 not set, 0 success, 1 failure reported by an adapter, 2 failure of the whole update run.
    void setStatus(int32_t value) { m_iStatus = value; }
    int32_t getStatus() const { return m_iStatus; }
    void setErrorMsg(std::string value) { m_strErrorMsg = std::move(value); }
    std::string getErrorMsg() const { return m_strErrorMsg; }
    void setUpdateStatus(int32_t value) { m_iUpdateStatus = value; }
    int32_t getUpdateStatus() const { return m_iUpdateStatus; }
    void setDisplay(std::string value) { m_strDisplay = std::move(value); }
    std::string getDisplay() const { return m_strDisplay; }
    void setDetail(std::string value) { m_strDetail = std::move(value); }
    std::string getDetail() const { return m_strDetail; }
    void setFilePath(std::string value) { m_strFilePath = std::move(value); }
    // The download address of the dependency: the server's base address and the stored path with its
    // backslashes turned into slashes (the stored path keeps the slashes afterwards).
    std::string getFilePath();
    void setCurrentVersion(std::string value) { m_strCurrentVersion = std::move(value); }
    std::string getCurrentVersion() const { return m_strCurrentVersion; }
    void setEnumId(std::string value) { m_strEnumId = std::move(value); }
    std::string getEnumId() const { return m_strEnumId; }
    void setRebootRequired(bool value) { m_bRebootRequired = value; }
    bool getRebootRequired() const { return m_bRebootRequired; }
    void setColdPowerCycleRequired(bool value) { m_bColdPowerCycleRequired = value; }
    bool getColdPowerCycleRequired() const { return m_bColdPowerCycleRequired; }

    void setBDFInfo(_BDFInfo value) { m_BDFInfo = value; }
    void setBDFInfo(uint8_t bus, uint8_t device, uint8_t function, uint16_t domain);
    _BDFInfo getBDFInfo() const { return m_BDFInfo; }

    void setDeviceIdentifier(std::string value) { m_strDeviceIdentifier = std::move(value); }
    std::string getDeviceIdentifier() const { return m_strDeviceIdentifier; }
    void setDeviceUdpateID(uint32_t value) { m_uDeviceUpdateID = value; }
    uint32_t getDeviceUdpateID() const { return m_uDeviceUpdateID; }
    void setDeviceSpecificID(uint16_t value) { m_uDeviceSpecificID = value; }
    uint16_t getDeviceSpecificID() const { return m_uDeviceSpecificID; }
    void setBus(int32_t value) { m_iBus = value; }
    int32_t getBus() const { return m_iBus; }
    void setDeviceBus(int32_t value) { m_iDeviceBus = value; }
    int32_t get_DeviceBus() const { return m_iDeviceBus; }
    void setDeviceBusFunction(int32_t value) { m_iDeviceBusFunction = value; }
    int32_t get_DeviceBusFunction() const { return m_iDeviceBusFunction; }
    // Controller-side handle of the RAID adapters; never dereferenced or freed here.
    void setDeviceHandle(void* value) { m_pDeviceHandle = value; }
    void* getDeviceHandle() const { return m_pDeviceHandle; }
    void setFQDDInfo(std::string value) { m_strFQDD = std::move(value); }
    std::string getFQDDInfo() const { return m_strFQDD; }
    // Copies the four texts; a null pointer leaves the record's copy as it is.
    void setSystemInfo(const KlyvCSystemInfo* value);
    KlyvCSystemInfo* getSystemInfo() { return &m_SystemInfo; }

    // Dependency identity: component type, component id, dependency type, version, display, detail, file path and
    // the PCI ids (not the PCI display). Texts compare byte for byte, case included.
    bool operator==(const CDeviceInfo& other) const;
    // Drive identity: component type and id, version, enumeration id, FQDD, PCI ids, then bus and device, then
    // function of the PCI location (not its domain).
    bool checkForEquality(const CDeviceInfo* other) const;
    // As above for a package match, where an empty version on either side matches any version.
    bool checkForEqualityMIC(const CDeviceInfo* other) const;

private:
    // The owned application entries; copying copies the entries themselves.
    struct OwnedApplicationInfo {
        ApplicationInfoList entries;
        OwnedApplicationInfo() = default;
        OwnedApplicationInfo(const OwnedApplicationInfo& other);
        OwnedApplicationInfo& operator=(const OwnedApplicationInfo& other);
        OwnedApplicationInfo(OwnedApplicationInfo&&) noexcept = default;
        OwnedApplicationInfo& operator=(OwnedApplicationInfo&&) noexcept = default;
    };

    std::string m_strReleaseID;
    std::string m_strComponentID;
    std::string m_strParentComponentID;
    eDeviceType m_eParentDeviceType = DEVICE_TYPE_NONE;
    std::string m_strComponentType;
    std::string m_strDeviceName;
    std::string m_strVersion;
    SPCIInfo m_PCIInfo;
    eDeviceType m_eDeviceType = DEVICE_TYPE_NONE;
    eDependencyType m_eDependencyType = DEPENDENCY_TYPE_HARD;
    std::string m_strDependencyContext;
    std::vector<std::string> m_vDependencyPlatforms;
    std::vector<SPCIInfo> m_vParentPCIInfo;
    std::vector<SOSInfo> m_vDependencyOS;
    OwnedApplicationInfo m_ApplicationInfo;
    int32_t m_iMessageID = 0;
    int32_t m_iStatus = -1;
    std::string m_strErrorMsg;
    int32_t m_iUpdateStatus = 0;
    std::string m_strDisplay;
    std::string m_strDetail;
    std::string m_strFilePath;
    std::string m_strCurrentVersion;
    std::string m_strEnumId;
    bool m_bRebootRequired = false;
    bool m_bColdPowerCycleRequired = false;
    _BDFInfo m_BDFInfo;
    std::string m_strDeviceIdentifier;
    uint32_t m_uDeviceUpdateID = 0;
    uint16_t m_uDeviceSpecificID = 0;
    int32_t m_iBus = 0;
    int32_t m_iDeviceBus = 0;
    int32_t m_iDeviceBusFunction = 0;
    void* m_pDeviceHandle = nullptr;
    std::string m_strFQDD;
    KlyvCSystemInfo m_SystemInfo;
};
