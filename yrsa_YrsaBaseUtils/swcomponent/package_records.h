#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Plain records the package reader fills from package.xml. They live in their own namespace so that they never
// clash with the device record's types of the same shape; the field order matches those types, so a caller can
// copy one into the other field by field.
namespace swcomponent {

// PCI identifiers of a supported device as hexadecimal text, and its marketing name.
struct SPCIInfo {
    std::string componentID;
    std::string deviceID;
    std::string subDeviceID;
    std::string vendorID;
    std::string subVendorID;
    std::string display;

    bool operator==(const SPCIInfo&) const = default;
};

// An operating system a dependency names. The two spare texts are never filled.
struct SOSInfo {
    std::string majorVersion;
    std::string minorVersion;
    std::string spMajorVersion;
    std::string spMinorVersion;
    std::string osVendor;
    std::string osArch;
    std::string spare1;
    std::string spare2;
    std::string buildNumber;

    bool operator==(const SOSInfo&) const = default;
};

// Device kinds, with the values the device record uses.
inline constexpr int32_t kDeviceTypeNotSet = 0;
inline constexpr int32_t kDeviceTypePCI = 1;
inline constexpr int32_t kDeviceTypeNonPCI = 2;

inline constexpr int32_t kHardDependency = 1;
inline constexpr int32_t kSoftDependency = 2;

// One dependency that a supported device declares (Dependency or SoftDependency of package.xml).
struct SDependencyInfo {
    std::string releaseID;
    std::string componentID;
    std::string parentComponentID;
    int32_t parentDeviceType = kDeviceTypeNotSet;
    std::string componentType;
    std::string version;
    SPCIInfo pciInfo;
    int32_t deviceType = kDeviceTypeNonPCI;
    int32_t dependencyType = kHardDependency;
    std::string dependencyContext;
    std::vector<std::string> dependencyPlatforms;
    std::vector<SPCIInfo> parentPCIInfo;
    std::vector<SOSInfo> dependencyOS;
    std::string display;
    std::string detail;
    std::string filePath;

    // The fields by which the device record tells two dependencies apart: component type, component id,
    // dependency type, version, display, detail, file path and the PCI identifiers without the display name.
    bool sameRecordAs(const SDependencyInfo& other) const;
};

}  // namespace swcomponent

// One CONTEXT_TYPE of a context document.
struct CContextList {
    std::string strContextName;
    std::string strInvInterface;
    std::string strUpdateInterface;
    std::string strInvModule;
    std::string strUpdateModule;
};
