#pragma once

#include "drivesmith/device_drivers.h"
#include "drivesmith/drive_families.h"

#include <cstdint>
#include <string>
#include <vector>

// The update run ("-u"): flashes the one image of the payload folder into the drives package.xml supports, family
// by family (processor-attached, Ravox, Ravox 12), writes the update document and, when a family updated a drive,
// keeps a copy of the package in the controller's staging storage for a later rollback.
class CDrivesmithUpdate : public IDeviceExecution {
public:
    // `moduleFolder` is the folder of the running executable, ending in "/": the payload folder is its "payload"
    // sub-folder, and it becomes the working folder for the rollback copy.
    CDrivesmithUpdate(std::string outputFileName, DriveFamilies families, std::string moduleFolder);
    // Ends the processor-attached adapter, then the Ravox adapters, then deletes every record.
    ~CDrivesmithUpdate() override;

    CDrivesmithUpdate(const CDrivesmithUpdate&) = delete;
    CDrivesmithUpdate& operator=(const CDrivesmithUpdate&) = delete;

    // One update run and its document. The returned pointers stay owned by the driver.
    std::vector<CDeviceInfo*> Update() override;

    void updateDevices();
    bool updateCPUAttachedNVMeDevices(std::string imagePath, DeviceList& devices);
    bool updateSwRaidNVMeDevices() { return false; }
    bool updateRavoxNVMeDevices(std::string imagePath, DeviceList& devices);
    bool updateRavox12NVMeDevices(std::string imagePath, DeviceList& devices);

    static void mapErrorCodeToMessage(int32_t code, std::string& message);

    // The payload folder must hold exactly one entry, the image: 0 and its path, else 1. `files` receives every
    // entry found.
    int getPayloadFiles(std::string& imagePath, std::vector<std::string>& files);

    // The rollback copy of the files: makes the module folder the working folder, opens the staging session,
    // registers a pending cold power cycle when asked, and hands the files to the staging library. Returns 0 when
    // the copy was made, else the failure (a staging error number, -1, or the library's result); never throws.
    // `powerCycleRegistered` says whether a registration asked for did not fail.
    int32_t populateRollbackPartition(const std::vector<std::string>& files, bool registerPowerCycle,
                                      bool& powerCycleRegistered);

private:
    void runRollbackStep(const std::vector<std::string>& payloadFiles);

    DriveFamilies m_families;
    DeviceList m_devices;
    std::string m_strOutputFileName;
    std::string m_strModuleFolder;
};
