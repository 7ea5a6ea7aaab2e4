/*
 * Flashes the payload folder's single image into the drives, family by family, and reports the
 * outcome. Update() first runs updateDevices(), which checks the payload, lets each family add its
 * records to m_devices and makes the rollback copy when one reports an updated drive; the document
 * is written from those records afterwards. A recorded stop keeps later families from starting,
 * and the rollback result is logged without changing a record.
 */
#include "drivesmith/drivesmith_update.h"

#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/module_log.h"
#include "drivesmith/nvme_common_utils.h"
#include "drivesmith/rollback_populator.h"
#include "yrsa_YrsaBaseUtils/device/update_xml_writer.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"

#include <exception>
#include <memory>
#include <new>

CDrivesmithUpdate::CDrivesmithUpdate(std::string outputFileName, DriveFamilies families, std::string moduleFolder)
    : m_families(std::move(families)),
      m_strOutputFileName(std::move(outputFileName)),
      m_strModuleFolder(std::move(moduleFolder)) {}

CDrivesmithUpdate::~CDrivesmithUpdate() {
    m_families.cpuAttached.reset();
    m_families.ravox.reset();
    m_families.ravox12.reset();
    for (CDeviceInfo* device : m_devices) delete device;
}

std::vector<CDeviceInfo*> CDrivesmithUpdate::Update() {
    // Once a flash has begun the stop is no longer asked about, so the document is written even
    // for an interrupted run. The rollback copy is made inside this call, thus before the
    // document.
    updateDevices();
    // No drive was touched: a document would only report drives that were never tried as not found or failed.
    if (!FlashBegun() && SkipForStop("the update document (no drive's flash began)")) return m_devices;
    std::unique_ptr<IDeviceXMLWriter> writer(new (std::nothrow) CUpdateXMLWriter());
    generateXML(writer, m_devices, m_strOutputFileName);
    return m_devices;
}

int CDrivesmithUpdate::getPayloadFiles(std::string& imagePath, std::vector<std::string>& files) {
    // The folder is joined without a separator, so it must end in a slash: "/run/mod/" gives
    // "/run/mod/payload", while "/run/mod" would give "/run/modpayload".
    files = CPlatformLayer::GetFileList(m_strModuleFolder + "payload");
    if (files.size() != 1) {
        ModuleLog("ERROR: CDrivesmithUpdate::getPayloadFiles found " + std::to_string(files.size()) +
                  " payload files; exactly one is required");
        return 1;
    }
    imagePath = files.front();
    return 0;
}

void CDrivesmithUpdate::updateDevices() {
    std::string imagePath;
    std::vector<std::string> payloadFiles;
    if (getPayloadFiles(imagePath, payloadFiles) != 0) {
        ModuleLog("ERROR: CDrivesmithUpdate::updateDevices zero or more than one payload file found");
        setErrorDeviceInfo(m_devices, "Payload directory is not proper.");
        return;
    }
    ModuleLog("CDrivesmithUpdate::updateDevices image path " + imagePath);

    // A stop leaves the families after it untouched; what was handled is still reported and, when a drive took
    // its image, the rollback copy still made.
    const auto stopped = [](const char* family) {
        const int signal = RecordedStop();
        if (signal != 0) {
            ModuleLog(std::string("INFO: CDrivesmithUpdate::updateDevices signal ") + std::to_string(signal) +
                      (StopCameDuringAFlash() ? " came during a drive's flash" : " was received") + "; the " +
                      family + " drives are not touched");
        }
        return signal != 0;
    };
    // Each family keeps its own result instead of joining one || chain, which would skip the
    // remaining families after the first success. An exception is not caught here: it drops the
    // later families, the rollback copy and the document.
    const bool cpuAttached =
        !stopped("CPU attached") &&
        CollectFamily(m_devices, [&](DeviceList& list) { return updateCPUAttachedNVMeDevices(imagePath, list); });
    const bool ravox =
        !stopped("Ravox") &&
        CollectFamily(m_devices, [&](DeviceList& list) { return updateRavoxNVMeDevices(imagePath, list); });
    const bool ravox12 =
        !stopped("Ravox 12") &&
        CollectFamily(m_devices, [&](DeviceList& list) { return updateRavox12NVMeDevices(imagePath, list); });
    // The bools print as 1 or 0: an updated Ravox drive and nothing else gives 0, 0, 1, 0, and
    // that single 1 is enough for the rollback step below.
    ModuleLog("CDrivesmithUpdate::updateDevices results: CPU attached " + std::to_string(cpuAttached) +
              ", software RAID " + std::to_string(updateSwRaidNVMeDevices()) + ", Ravox " + std::to_string(ravox) +
              ", Ravox 12 " + std::to_string(ravox12));

    if (cpuAttached || ravox || ravox12) runRollbackStep(payloadFiles);
}

bool CDrivesmithUpdate::updateCPUAttachedNVMeDevices(std::string imagePath, DeviceList& devices) {
    if (!m_families.cpuAttached) {
        ModuleLog("ERROR: CDrivesmithUpdate::updateCPUAttachedNVMeDevices no CPU attached NVMe adapter");
        return false;
    }
    // The return value is left unused because the list itself decides: the update needs the
    // records appended here, and an empty list ends the step before any flash.
    m_families.cpuAttached->DiscoverNVMeDevices(devices);
    if (devices.empty()) {
        ModuleLog("CDrivesmithUpdate::updateCPUAttachedNVMeDevices zero devices to update");
        return false;
    }
    return m_families.cpuAttached->UpdateNVMeDevices(devices, std::move(imagePath));
}

bool CDrivesmithUpdate::updateRavoxNVMeDevices(std::string imagePath, DeviceList& devices) {
    if (!m_families.ravox) {
        ModuleLog("ERROR: CDrivesmithUpdate::updateRavoxNVMeDevices no Ravox adapter");
        return false;
    }
    // No discovery call here, unlike the processor-attached step: the RAID adapter discovers into
    // the list itself and expects it empty, which CollectFamily's fresh list ensures even when
    // m_devices already holds records.
    return m_families.ravox->UpdateRAIDNVMeDevices(devices, std::move(imagePath));
}

bool CDrivesmithUpdate::updateRavox12NVMeDevices(std::string imagePath, DeviceList& devices) {
    if (!m_families.ravox12) {
        ModuleLog("ERROR: CDrivesmithUpdate::updateRavox12NVMeDevices no Ravox 12 adapter");
        return false;
    }
    return m_families.ravox12->UpdateRAIDNVMeDevices(devices, std::move(imagePath));
}

// Only for codes of failed updates: 55 selects the Tessarin text and every other value, 0
// included, gives the general failure text.
void CDrivesmithUpdate::mapErrorCodeToMessage(int32_t code, std::string& message) {
    message = code == 55 ? "Tessarin is disabled on your system." : "The firmware update failed";
}

void CDrivesmithUpdate::runRollbackStep(const std::vector<std::string>& payloadFiles) {
    // One drive is enough, whichever family it came from and whatever its status. The logged index
    // counts across the families: with two processor-attached records, the first Ravox record is
    // device 2.
    bool coldPowerCycle = false;
    for (size_t i = 0; i < m_devices.size(); ++i) {
        if (m_devices[i]->getColdPowerCycleRequired()) {
            ModuleLog("CDrivesmithUpdate::updateDevices device " + std::to_string(i) + " needs a cold power cycle");
            coldPowerCycle = true;
            break;
        }
    }
    ModuleLog("INFO: CDrivesmithUpdate::updateDevices at least one device was updated; the rollback copy is required");

    bool registered = false;
    const int32_t result = populateRollbackPartition(payloadFiles, coldPowerCycle, registered);
    if (result != 0) {
        ModuleLog("ERROR: Populating the rollback partition is failed with error code " + std::to_string(result));
    } else {
        ModuleLog("INFO: Populating the rollback partition succeeded");
    }
}

int32_t CDrivesmithUpdate::populateRollbackPartition(const std::vector<std::string>& files, bool registerPowerCycle,
                                                     bool& powerCycleRegistered) {
    // True from the start, as a registration that was not asked for cannot fail; only a -1 from
    // regPowerCycle turns it false.
    powerCycleRegistered = true;
    // The staging library reads package.xml and leaves rollback_attempt.txt in the working folder; the folder
    // stays current for the rest of the run, so a relative output name lands there too.
    if (!CPlatformLayer::setCurrentDirectory(m_strModuleFolder)) {
        ModuleLog("ERROR: CDrivesmithUpdate::populateRollbackPartition setting the current directory to " +
                  m_strModuleFolder + " failed");
        return -1;
    }
    try {
        std::unique_ptr<UpdRollbackWrapper> wrapper(new UpdRollbackWrapper());
        if (registerPowerCycle) {
            // Registered before the files are handed over; a -1 here is logged without stopping
            // the copy or changing the returned result.
            powerCycleRegistered = wrapper->regPowerCycle() != -1;
            ModuleLog(std::string("CDrivesmithUpdate::populateRollbackPartition cold power cycle ") +
                      (powerCycleRegistered ? "registered" : "registration failed"));
        }
        int32_t result = 0;
        {
            // The inner block ends the populator, which was given the wrapper's raw pointer, while
            // the wrapper still exists; result is declared outside so that it outlives the block.
            CRollBackPopulator populator(wrapper.get());
            result = populator.PopulateRollbackPartition(files);
            if (result != 0) {
                ModuleLog("ERROR: CDrivesmithUpdate::populateRollbackPartition the rollback populator failed with " +
                          std::to_string(result));
            }
        }
        return result;
    } catch (unsigned char code) {
        // The thrown number is 0 to 255, so it cannot be mistaken for the -1 of the other
        // handlers; to_string promotes it to int, so 7 is logged as a digit and not as a
        // character.
        ModuleLog("ERROR: CDrivesmithUpdate::populateRollbackPartition staging error " + std::to_string(code));
        return code;
    } catch (const std::exception& e) {
        ModuleLog(std::string("ERROR: CDrivesmithUpdate::populateRollbackPartition failed: ") + e.what());
        return -1;
    } catch (...) {
        ModuleLog("ERROR: CDrivesmithUpdate::populateRollbackPartition failed with an unknown error");
        return -1;
    }
}
