#pragma once

#include "drivesmith/drive_families.h"
#include "drivesmith/storelib_records.h"
#include "drivesmith/storelib_talker.h"
#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RAVOX_ATTACHED {

// A controller whose patrol read the adapter stopped or switched off, with the mode to give back.
struct ctrlStruct {
    uint32_t ctrlId = 0;
    uint8_t patrolReadMode = 0;
};

// One library's controller list as SL_INIT_LIB returned it, and the bits OR-ed into every id it lists.
struct ctrlList {
    _SL_CTRL_LIST_T list{};
    uint32_t mapValue = 0;
};

// Where a discovered drive sits: stored in its record at discovery, read back by the update.
struct DeviceHandle {
    uint32_t ctrlId = 0;   // with the library's map value OR-ed in
    uint16_t deviceId = 0;
};

using PdInfo = std::array<uint8_t, storelib::kPdInfoSize>;

// NVMe drives behind Ravox RAID controllers, through the storelib libraries: discovery for the inventory, and an
// update that refuses a drive while its controller is busy with it, stops and switches off patrol read around the
// download, sends the image with SCSI WRITE BUFFER through the controller and activates it.
class NVMERavoxAdapter {
public:
    NVMERavoxAdapter();
    ~NVMERavoxAdapter();
    NVMERavoxAdapter(const NVMERavoxAdapter&) = delete;
    NVMERavoxAdapter& operator=(const NVMERavoxAdapter&) = delete;

    // Appends one record per NVMe drive found behind every controller (model number as name and display,
    // "Serial Number: <serial>", firmware revision, status 0). Always true: finding nothing is no failure.
    // The records' device handles belong to this adapter and are valid only while it exists.
    bool DiscoverRavoxRAIDNVMeDevices(std::vector<CDeviceInfo*>& devices);

    // Discovers into `devices` (empty), keeps the drives package.xml supports and updates them one after the
    // other, recording each one's status and message. True when at least one drive was updated and activated.
    bool UpdateRavoxRAIDNVMeDevices(std::vector<CDeviceInfo*>& devices, std::string imagePath);

    // Discovery steps.
    void enumerateControllers(std::vector<ctrlList>& controllers);
    void enumerateNVMePhysicalDevices(std::vector<ctrlList>& controllers, std::vector<CDeviceInfo*>& devices);
    void getMRPDInfo(uint32_t ctrlId, uint16_t deviceId, PdInfo& info);
    bool sendFirmwareControllerIdentifyCmd(uint32_t ctrlId, uint16_t deviceId, CDeviceInfo* device);

    // Update steps; a step that refuses the drive writes the user's message into `message`.
    bool checkBackGroundIOOperations(uint32_t ctrlId, uint16_t deviceId, std::string& message);
    bool preUpdateAction(std::string& message);
    bool stopPatrolRead(std::string& message);
    bool disablePatrolRead(std::string& message);
    bool writeBuffer(uint32_t ctrlId, uint16_t deviceId, const std::string& imagePath);
    bool sendFirmwareActivate(uint32_t ctrlId, uint16_t deviceId);
    bool postUpdateAction();
    bool enablePatrolRead();
    bool startPatrolRead();

private:
    // The controller list of the default library, its count bounded by the list: false when the query failed
    // (message set), true with `nothing` set when the library reports nothing to act on.
    bool listControllers(_SL_CTRL_LIST_T& list, bool& nothing, std::string& message);
    const DeviceHandle* handleOf(const CDeviceInfo& device) const;

    // Key: the controller id sent with SL_INIT_LIB, which selects the library variant; value: bits OR-ed into
    // every controller id that library reports.
    std::map<uint32_t, uint32_t> m_ctrlLibraryMap;
    QulmStoreLibTalker m_talker;
    // Filled by each drive's pre-update step and never emptied: every later post-update step restores them again.
    std::vector<ctrlStruct> m_stoppedList;
    std::vector<ctrlStruct> m_disabledList;
    // The device handles of every record discovery created; records only point at them.
    std::vector<std::unique_ptr<DeviceHandle>> m_deviceHandles;
};

}  // namespace RAVOX_ATTACHED

// The Ravox family of one driver, over an adapter of its own; null when the adapter cannot be created.
std::unique_ptr<IRaidDriveFamily> CreateRavoxFamily();
