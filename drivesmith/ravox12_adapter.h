#pragma once

#include "drivesmith/drive_families.h"
#include "drivesmith/storelib8_talker.h"
#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RAVOX12_ATTACHED {

// Where a drive behind a Ravox 12 controller sits, and what its Identify data says about activation. Created at
// discovery and attached to the drive's record, which only points at it; the update reads it back through the
// record.
struct ravoxDeviceHandle {
    uint32_t ctrlId = 0;                  // controller index the drive was listed under
    uint32_t deviceId = 0;                // from the drive bitmap: NVMe and SCSI pass-through commands
    uint32_t driveReference = 0;          // MR8_PD_STATIC_INFO offset 8: the firmware-download DCMDs
    uint32_t activationWithoutReset = 0;  // Identify Controller FRMW bit 4
    uint32_t maxActivationTime = 0;       // Identify Controller MTFA, in units of 100 ms
    uint32_t vendorId = 0;
    uint32_t pciDeviceId = 0;
    uint32_t subVendorId = 0;
    uint32_t subDeviceId = 0;
};

// NVMe drives behind Ravox 12 RAID controllers, reached only through the storelib8 library: discovery for the
// inventory, and an update that sends the image with SCSI WRITE BUFFER between the controller's firmware-download
// prepare and complete commands, activates it, waits once for all drives and then decides per drive whether a
// reboot is needed.
class NVMERavox12Adapter {
public:
    NVMERavox12Adapter();
    ~NVMERavox12Adapter();
    NVMERavox12Adapter(const NVMERavox12Adapter&) = delete;
    NVMERavox12Adapter& operator=(const NVMERavox12Adapter&) = delete;

    // Appends one record per usable NVMe drive that answers Identify. Always true: finding nothing is no failure.
    // The records' device handles belong to this adapter and are valid only while it exists.
    bool DiscoverRavox12RAIDNVMeDevices(std::vector<CDeviceInfo*>& devices);

    // Discovers into `devices` (empty), keeps the drives package.xml supports and updates them one after the
    // other, recording each one's status, message and reboot need. True when at least one drive was written and
    // activated.
    bool UpdateRavox12RAIDNVMeDevices(std::vector<CDeviceInfo*>& devices, std::string& imagePath);

    // Discovery steps.
    void enumerateRavox12NVMEDevices(std::vector<ravoxDeviceHandle*>& handles);
    void populateDeviceVector(std::vector<ravoxDeviceHandle*>& handles, std::vector<CDeviceInfo*>& devices);
    // Identify Controller of one drive into a fresh 4096-byte buffer, which the caller keeps.
    bool sendFirmwareControllerIdentifyCmd(uint32_t ctrlId, uint32_t deviceId, std::unique_ptr<uint8_t[]>& identify);
    // Model number, serial number and firmware revision of the Identify data into the record.
    void parseNVMEIdentifyData(const uint8_t* identify, CDeviceInfo* device);

    // Update steps.
    bool writeBuffer(uint32_t ctrlId, uint32_t deviceId, const std::string& imagePath);
    bool sendFirmwareActivate(uint32_t ctrlId, uint32_t deviceId);
    // True when the drive's running firmware differs from the package version (or cannot be read).
    bool checkIfRebootRequired(uint32_t ctrlId, uint32_t deviceId);
    // The prepare command's time-out in milliseconds: 100 × MTFA + 10 s, within 30 s and 60 s.
    static uint32_t getPDFWDownloadPrepareTimeout(const ravoxDeviceHandle& handle);

private:
    // The handle of a record this adapter's discovery made; null for any other record.
    ravoxDeviceHandle* handleOf(const CDeviceInfo& device) const;

    CUnifiedSL8Talker m_talker;
    // Every handle discovery created; records and handle lists only point at them.
    std::vector<std::unique_ptr<ravoxDeviceHandle>> m_handles;
};

}  // namespace RAVOX12_ATTACHED

// The Ravox 12 family of one driver, over an adapter of its own; null when the adapter cannot be created.
std::unique_ptr<IRaidDriveFamily> CreateRavox12Family();
