#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/module_log.h"
#include "drivesmith/nvme_common_utils.h"
#include "drivesmith/ravox12_adapter.h"
#include "drivesmith/ravox12_identify.h"
#include "drivesmith/sl8_command_utils.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/swcomponent/software_component_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

namespace RAVOX12_ATTACHED {

namespace {

using namespace sl8;

// What the user reads in the update document.
constexpr char kUpdateSucceeded[] = "Firmware update is successful.";
constexpr char kActivateFailed[] = "ERROR: Failed to activate Firmware";
constexpr char kUpdateFailed[] = "ERROR: Failed to Update Firmware";

// WRITE BUFFER carries the image in chunks whose offset and length are 24-bit fields.
constexpr uint32_t kChunkSize = 4096;
constexpr uint64_t kMaxWriteBufferImage = uint64_t{1} << 24;  // 16 MiB: the last chunk starts at 0xFFF000
constexpr uint8_t kWriteBuffer = 0x3B, kModeDownloadDeferred = 0x0E, kModeActivateDeferred = 0x0F;
constexpr uint8_t kCdbLength10 = 10;

// The prepare command's time-out: 100 ms per MTFA unit plus 10 s, within these bounds.
constexpr uint32_t kPrepareTimeoutFloorMs = 30000, kPrepareTimeoutCeilingMs = 60000, kPrepareTimeoutExtraMs = 10000;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string where(uint32_t ctrlId, uint32_t deviceId) {
    return "CtrlId = " + std::to_string(ctrlId) + " deviceId = " + std::to_string(deviceId);
}

}  // namespace

uint32_t NVMERavox12Adapter::getPDFWDownloadPrepareTimeout(const ravoxDeviceHandle& handle) {
    const uint32_t timeout = 100 * handle.maxActivationTime + kPrepareTimeoutExtraMs;
    return std::clamp(timeout, kPrepareTimeoutFloorMs, kPrepareTimeoutCeilingMs);
}

bool NVMERavox12Adapter::UpdateRavox12RAIDNVMeDevices(std::vector<CDeviceInfo*>& devices, std::string& imagePath) {
    ModuleLog("NVMERavox12Adapter::UpdateRavox12RAIDNVMeDevices Entering");
    std::vector<ravoxDeviceHandle*> handles;
    enumerateRavox12NVMEDevices(handles);
    populateDeviceVector(handles, devices);
    if (devices.empty()) {
        ModuleLog("UpdateRavox12RAIDNVMeDevices: No NVME devices behind Ravox");
        return false;
    }
    if (!FilterSupportedDeviceInfo(devices)) {
        ModuleLog("UpdateRavox12RAIDNVMeDevices: No device match with package.xml ");
        return false;
    }
    ModuleLog("UpdateRavox12RAIDNVMeDevices: Filtering of devices from package xml successful");

    bool result = false;
    uint32_t updated = 0;
    uint32_t activationTime = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // The drive before took its image while a stop came: no further drive is touched.
        if (EndFamilyOnFlashStop(devices, i)) break;
        CDeviceInfo* device = devices[i];
        const ravoxDeviceHandle* handle = handleOf(*device);
        if (handle == nullptr) {
            ModuleLog("UpdateRavox12RAIDNVMeDevices: NULL device handle ");
            // A drive left with the status discovery gave it would be reported as updated.
            device->setStatus(1);
            device->setErrorMsg(kUpdateFailed);
            continue;
        }
        const uint32_t ctrlId = handle->ctrlId;
        const uint32_t deviceId = handle->deviceId;
        activationTime = handle->maxActivationTime;
        const uint32_t timeoutMs = getPDFWDownloadPrepareTimeout(*handle);
        ModuleLog("UpdateRavox12RAIDNVMeDevices: setting PDFWDownloadPrepare timeout to " +
                  std::to_string(timeoutMs / 1000));
        // From the controller's prepare to its complete: a signal taken in between would leave the drive with
        // part of an image, or the controller in its download state. The wait after the loop stays interruptible.
        const CFlashSignalHold held;
        // Its result does not stop the drive: the controller may take the download without it.
        sendPDFwDownloadPrepare(callBackLogger, m_talker, ctrlId, handle->driveReference, timeoutMs / 1000);

        if (!writeBuffer(ctrlId, deviceId, imagePath)) {
            device->setStatus(1);
            device->setErrorMsg(kUpdateFailed);
            ModuleLog("UpdateRavox12RAIDNVMeDevices: Writebuffer failed for " + where(ctrlId, deviceId));
        } else if (sendFirmwareActivate(ctrlId, deviceId)) {
            device->setStatus(0);
            device->setErrorMsg(kUpdateSucceeded);
            // Until the version check after the activation wait says otherwise: a drive that took its image may not
            // run it before a reboot, which is what the package is told should the module end before that check.
            device->setRebootRequired(true);
            ++updated;
            result = true;
            RecordImageTaken(*device);
        } else {
            device->setStatus(1);
            device->setErrorMsg(kActivateFailed);
            ModuleLog("UpdateRavox12RAIDNVMeDevices: Failed to activate firmware for " + where(ctrlId, deviceId));
        }
        // Whatever happened above: the controller leaves its download state only through this command.
        sendPDFwDownloadComplete(callBackLogger, m_talker, ctrlId, handle->driveReference);
    }

    // A stop ends the module once the drives handled are reported: it does not wait for the activation, nor for
    // the rest of it when it comes during the wait. The version check below then finds a drive still activating
    // not yet at the new version and reports it as needing a reboot, which is never wrong for a drive that may not
    // run the new image yet.
    if (RecordedStop() != 0) {
        ModuleLog("UpdateRavox12RAIDNVMeDevices: stopping; no wait for the firmware activation");
    } else {
        // One wait for all drives, long enough for the last drive's activation.
        const uint32_t waitSeconds = activationTime / 10;
        ModuleLog("UpdateRavox12RAIDNVMeDevices: waiting " + std::to_string(waitSeconds) +
                  " seconds for the firmware activation");
        if (!SleepUnlessStopped(static_cast<int>(waitSeconds)))
            ModuleLog("UpdateRavox12RAIDNVMeDevices: stopping; the wait for the firmware activation ends early");
    }

    for (CDeviceInfo* device : devices) {
        const ravoxDeviceHandle* handle = handleOf(*device);
        if (device->getStatus() != 0 || handle == nullptr) continue;
        if (handle->activationWithoutReset == 1) {
            if (checkIfRebootRequired(handle->ctrlId, handle->deviceId)) {
                device->setRebootRequired(true);
                ModuleLog("UpdateRavox12RAIDNVMeDevices: Version check failed, setting reboot required flag");
            } else {
                device->setRebootRequired(false);
                ModuleLog("UpdateRavox12RAIDNVMeDevices: Reboot not required");
            }
        } else {
            device->setRebootRequired(true);
            ModuleLog("UpdateRavox12RAIDNVMeDevices: Drive requires reboot");
        }
    }
    ModuleLog("UpdateRavox12RAIDNVMeDevices: No of drives succesfully updated =  " + std::to_string(updated));
    ModuleLog("NVMERavox12Adapter::UpdateRavox12RAIDNVMeDevices Exiting");
    return result;
}

bool NVMERavox12Adapter::writeBuffer(uint32_t ctrlId, uint32_t deviceId, const std::string& imagePath) {
    ModuleLog("NVMERavox12Adapter::writeBuffer Entering");
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(imagePath.c_str(), "rbe"));
    if (!file) {
        ModuleLog("writeBuffer: fopen() returned null pointer");
        return false;
    }
    struct stat st {};
    if (::fstat(::fileno(file.get()), &st) != 0) {
        ModuleLog("writeBuffer: error on stat " + std::to_string(errno));
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxWriteBufferImage) {
        // Offsets past 24 bits would wrap and overwrite the start of the drive's download buffer.
        ModuleLog("ERROR: writeBuffer: the image has " + std::to_string(size) + " bytes; WRITE BUFFER reaches " +
                  std::to_string(kMaxWriteBufferImage));
        return false;
    }
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kChunkSize]);
    if (!chunk) {
        ModuleLog("writeBuffer: malloc failure");
        return false;
    }
    const uint64_t chunks = (size + kChunkSize - 1) / kChunkSize;
    ModuleLog("writeBuffer: number of chunks = " + std::to_string(chunks));

    bool written = true;
    _SL8_SCSI_PASSTHRU_T frame;
    _SL8_DATA_BUF_T buffers[2];
    if (m_talker.PopulateSL8Command(ctrlId, 2, kPassThruFlags, kScsiPassThru) != kSuccess) {
        ModuleLog("writeBuffer: non-zero storelib status");
        written = false;
    } else {
        m_talker.PopulateDataBuffer(buffers, 0, reinterpret_cast<uintptr_t>(frame.bytes), kScsiFrameSize, kToLibrary);
    }
    for (uint64_t k = 0; written && k < chunks; ++k) {
        const uint32_t offset = static_cast<uint32_t>(k * kChunkSize);
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, size - offset));
        std::fill_n(chunk.get(), kChunkSize, 0);
        if (std::fread(chunk.get(), 1, length, file.get()) != length) {
            ModuleLog("writeBuffer: fread() encountered problem while reading file");
            written = false;
            break;
        }
        const uint8_t cdb[kCdbLength10] = {kWriteBuffer,
                                           kModeDownloadDeferred,
                                           0x00,
                                           static_cast<uint8_t>(offset >> 16),
                                           static_cast<uint8_t>(offset >> 8),
                                           static_cast<uint8_t>(offset),
                                           static_cast<uint8_t>(length >> 16),
                                           static_cast<uint8_t>(length >> 8),
                                           static_cast<uint8_t>(length),
                                           0x00};
        populateSL8SCSIPassThru(frame, kToLibrary, deviceId, cdb, kCdbLength10);
        m_talker.PopulateDataBuffer(buffers, 1, reinterpret_cast<uintptr_t>(chunk.get()), length, kToLibrary);
        const uint32_t code = m_talker.ProcessLibCommand8(m_talker.commandRecord());
        const _SL8_RSP_STATUS_T& status = m_talker.commandRecord()->status;
        if (code != kSuccess || Get32(status.bytes, status::kSLStatus) != 0) {
            dumpStorelibStatus(callBackLogger, status, kScsiPassThru);
            ModuleLog("writeBuffer: non-zero storelib status");
            written = false;
        } else if (Get16(status.bytes, status::kScsiStatus) != 0) {
            ModuleLog("writeBuffer: non-zero scsi status");
            dumpStorelibStatus(callBackLogger, status, kScsiPassThru);
            written = false;
        }
    }
    if (written) ModuleLog("writeBuffer: writeBuffer success");
    ModuleLog("NVMERavox12Adapter::writeBuffer Exit");
    return written;
}

bool NVMERavox12Adapter::sendFirmwareActivate(uint32_t ctrlId, uint32_t deviceId) {
    ModuleLog("NVMERavox12Adapter::sendFirmwareActivate Entering");
    const uint8_t cdb[kCdbLength10] = {kWriteBuffer, kModeActivateDeferred, 0, 0, 0, 0, 0, 0, 0, 0};
    _SL8_SCSI_PASSTHRU_T frame;
    populateSL8SCSIPassThru(frame, kToLibrary, deviceId, cdb, kCdbLength10);
    bool activated = false;
    if (m_talker.PopulateSL8Command(ctrlId, 2, kPassThruFlags, kScsiPassThru) != kSuccess) {
        ModuleLog("NVMERavox12Adapter::sendFirmwareActivate Non-zero storelib status");
    } else {
        _SL8_DATA_BUF_T buffers[2];
        m_talker.PopulateDataBuffer(buffers, 0, reinterpret_cast<uintptr_t>(frame.bytes), kScsiFrameSize, kToLibrary);
        m_talker.PopulateDataBuffer(buffers, 1, 0, 0, kToLibrary);
        const uint32_t code = m_talker.ProcessLibCommand8(m_talker.commandRecord());
        const _SL8_RSP_STATUS_T& status = m_talker.commandRecord()->status;
        if (code != kSuccess || Get32(status.bytes, status::kSLStatus) != 0) {
            dumpStorelibStatus(callBackLogger, status, kScsiPassThru);
            ModuleLog("NVMERavox12Adapter::sendFirmwareActivate Non-zero storelib status");
        } else if (Get16(status.bytes, status::kScsiStatus) != 0) {
            ModuleLog("NVMERavox12Adapter::sendFirmwareActivate Non-zero scsi status");
            dumpStorelibStatus(callBackLogger, status, kScsiPassThru);
        } else {
            activated = true;
        }
    }
    ModuleLog("NVMERavox12Adapter::sendFirmwareActivate Exit");
    return activated;
}

bool NVMERavox12Adapter::checkIfRebootRequired(uint32_t ctrlId, uint32_t deviceId) {
    ModuleLog("NVMERavox12Adapter::checkIfRebootRequired start");
    CSoftwareComponentInfo package;
    std::unique_ptr<uint8_t[]> identify;
    bool reboot = true;
    if (!sendFirmwareControllerIdentifyCmd(ctrlId, deviceId, identify)) {
        ModuleLog("checkIfRebootRequired: identify cmd failed");
    } else {
        const std::string packageVersion = package.GetComponentVersion();
        const std::string deviceVersion = ravox12::FirmwareRevision(identify.get());
        ModuleLog("checkIfRebootRequired: package firmware version = " + packageVersion);
        ModuleLog("checkIfRebootRequired: device firmware version = " + deviceVersion);
        reboot = !ravox12::SameVersion(packageVersion, deviceVersion);
        ModuleLog(reboot ? "checkIfRebootRequired: reboot required true" : "checkIfRebootRequired: reboot required false");
    }
    identify.reset();
    ModuleLog("NVMERavox12Adapter::checkIfRebootRequired exit");
    return reboot;
}

}  // namespace RAVOX12_ATTACHED
