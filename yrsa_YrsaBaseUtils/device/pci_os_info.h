#pragma once

#include <string>

// The identifier records that the device record and the package reader share: the reader fills them from
// package.xml and the device side compares and stores them, so one type serves both without conversion.

// PCI identifiers as text: lower-case hexadecimal without leading zeros for drives, as written in package.xml for
// the package's supported devices and dependencies (upper case there), plus the supported device's component id
// and marketing name.
struct SPCIInfo {
    std::string componentID;
    std::string deviceID;
    std::string subDeviceID;
    std::string vendorID;
    std::string subVendorID;
    std::string display;

    bool operator==(const SPCIInfo&) const = default;
};

// An operating system that a dependency names. The two spare texts are never filled or read; they keep the
// record's shape for code that copies it field by field.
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
