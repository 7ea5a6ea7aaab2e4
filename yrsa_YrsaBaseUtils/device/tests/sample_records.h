#pragma once

// Records and documents shared by the writer tests and the document probe.
#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include <memory>
#include <string>
#include <vector>

namespace device_test {

// Owns the records of one device list the way a driver does and hands out the list of pointers.
class RecordList {
public:
    CDeviceInfo& add() { return *owned_.emplace_back(std::make_unique<CDeviceInfo>()); }
    std::vector<CDeviceInfo*> list() const {
        std::vector<CDeviceInfo*> out;
        for (const auto& r : owned_) out.push_back(r.get());
        return out;
    }

private:
    std::vector<std::unique_ptr<CDeviceInfo>> owned_;
};

// A processor-attached drive as the adapters and the common utilities leave it after discovery.
inline CDeviceInfo& addSampleDrive(RecordList& records) {
    CDeviceInfo& d = records.add();
    d.setPCIInfo(0xa826, 0x221c, 0x144d, 0x1f2e);
    d.setDeviceName("MODEL 1600");
    d.setComponentType("FRMW");
    d.setDeviceType(DEVICE_TYPE_PCI);
    d.setDisplay("Ent NVMe E3.s 1.6TB");
    d.setVersion("2.0.1");
    d.setEnumId("Serial Number: S4ABC123");
    d.setStatus(0);
    return d;
}

// A failure record as the update driver adds it for a failed run.
inline CDeviceInfo& addFailure(RecordList& records, const std::string& message, int32_t status = 2) {
    CDeviceInfo& f = records.add();
    f.setStatus(status);
    f.setErrorMsg(message);
    return f;
}

inline const std::string kEmptyInventory =
    R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en"></SVMInventory>)";

inline const std::string kDeviceNotFound =
    R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><SPStatus result = "false" >)"
    R"(<Message id="1" >Device not found</Message></SPStatus></SVMExecution>)";

// One drive with an enumeration id, then one failed record.
inline const std::string kSampleInventory =
    R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">)"
    R"(<Device  vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c"  display="Ent NVMe E3.s 1.6TB" enum = "Serial Number: S4ABC123" >)"
    R"(<Application componentType="FRMW"  version="2.0.1"  display="MODEL 1600"/></Device>)"
    R"(<SPStatus result ="false" ><Message id="0" >failure text of the record</Message></SPStatus>)"
    R"(</SVMInventory>)";

inline void buildSampleInventory(RecordList& records) {
    addSampleDrive(records);
    addFailure(records, "failure text of the record", 1);
}

// One drive updated that needs a reboot.
inline const std::string kSampleUpdate =
    R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)"
    R"(<Device  vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" display="Ent NVMe E3.s 1.6TB" enum = "Serial Number: S4ABC123" >)"
    R"(<Application componentType="FRMW" version="2.0.1" display="MODEL 1600" >)"
    R"(<SPStatus result = "true" ><Message id="0" >message text of the record</Message></SPStatus>)"
    R"(</Application></Device><RebootRequired>1</RebootRequired></SVMExecution>)";

inline void buildSampleUpdate(RecordList& records) {
    CDeviceInfo& d = addSampleDrive(records);
    d.setErrorMsg("message text of the record");
    d.setRebootRequired(true);
}

}  // namespace device_test
