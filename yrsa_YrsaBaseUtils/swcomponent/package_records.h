#pragma once

#include "yrsa_YrsaBaseUtils/device/pci_os_info.h"

#include <cstdint>
#include <string>
#include <vector>

// Plain records the package reader fills from package.xml.
namespace swcomponent {

// The identifier records are the device record's own, so the package reader's answers reach device code as
// they are.
using ::SOSInfo;
using ::SPCIInfo;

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
