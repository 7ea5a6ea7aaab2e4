/*
 * Updates NVMe drives behind Ravox controllers one after the other, with storelib commands sent
 * through m_talker. A supported drive passes the background checks, has patrol read stopped and
 * switched off on the controllers, receives the image in chunks, is told to activate it, and
 * patrol read is then restored. The stop and disable steps note the controllers they changed in
 * m_stoppedList and m_disabledList, and the restore steps work from those lists, so
 * preUpdateAction has to run before the download and postUpdateAction after it. A check or
 * pre-update step that refuses a drive returns false with the user's text, which the update loop
 * stores in the drive's record.
 */
#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/module_log.h"
#include "drivesmith/nvme_common_utils.h"
#include "drivesmith/ravox_adapter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace RAVOX_ATTACHED {

namespace {

using namespace storelib;

// What the user reads in the update document when a drive is refused or fails.
constexpr char kStatusRetrievalFailed[] =
    "The operation was aborted because retrieving the logical drives status failed.";
constexpr char kCopybackRunning[] = "The operation was aborted because a drive is running a copyback. Please retry "
                                    "the update again after the copyback is complete.";
// The user's text stays general here; only the log line says that the drive is security locked.
constexpr char kSecurityLocked[] = "The operation failed due to the occurrence of an unspecified error. Run "
                                   "diagnostics to verify configuration and try again.";
constexpr char kDegraded[] = "The operation was aborted because one or more logical drives are in a degraded state.";
constexpr char kPartiallyDegraded[] =
    "The operation was aborted because one or more logical drives are in a partially degraded state.";
constexpr char kReconfiguring[] = "The operation was aborted because one or more logical drives are being reconfigured.";
constexpr char kBackgroundInit[] = "The operation was aborted because a logical drive is running background init. "
                                   "Please retry the update after the background init is complete.";
constexpr char kConsistencyCheck[] = "The operation was aborted because consistency check is running.";
constexpr char kPatrolReadNotStopped[] =
    "The operation was aborted because patrol read could not be stopped. Please retry the update again.";
constexpr char kPatrolReadNotDisabled[] =
    "The operation was aborted because patrol read was not able to be dissabled for firmware update.";
constexpr char kUpdateFailed[] = "ERROR: Failed to Update Firmware";
constexpr char kActivateFailed[] = "ERROR: Failed to activate Firmware";
constexpr char kUpdateSucceeded[] = "Firmware update is successful.";

// Answers the module reads.
constexpr std::size_t kPdInfoSecurity = 368;       // bit 0x08: the drive is security locked
// A bit in the first byte of the SL_GET_PD_PROGRESS answer.
constexpr uint8_t kPdProgressCopyback = 0x08;
constexpr std::size_t kLdInfoReconstruction = 302; // non-zero: a reconstruction is active
// Bits in the first byte of the SL_GET_LD_PROGRESS answer. Several can be set together, and the
// checks report one by order of testing: background init, reconstruction, consistency check. A
// byte of 0x03 is therefore reported as background init.
constexpr uint8_t kLdProgressConsistencyCheck = 0x01, kLdProgressBackgroundInit = 0x02,
                  kLdProgressReconstruction = 0x08;
// Plain values, not bits: they are compared with byte 4 of an entry in the logical drive list.
constexpr uint8_t kLdStatePartiallyDegraded = 1, kLdStateDegraded = 2;
constexpr std::size_t kPatrolReadState = 4;        // of the status: 2 running
constexpr uint8_t kPatrolReadRunning = 2;
constexpr std::size_t kPatrolReadMode = 0;         // of the properties
// The mode that leaves patrol read switched off; a controller already in it has nothing to switch off.
constexpr uint8_t kPatrolReadDisabled = 2;

// WRITE BUFFER carries the image in chunks whose offset and length are 24-bit fields.
constexpr std::size_t kChunkSize = 4096;
// The limit itself is still accepted: 0x1000000 bytes make 4096 chunks, and the last offset is
// 0x1000000 - 0x1000 = 0xFFF000, which fits the three offset bytes.
constexpr uint64_t kMaxWriteBufferImage = uint64_t{1} << 24;  // 16 MiB: the last chunk starts at 0xFFF000
// Two modes of one SCSI command: 0x0E transfers a piece of the image at an offset and leaves
// activation for later, 0x0F activates what was transferred that way and carries no data.
constexpr uint8_t kWriteBuffer = 0x3B, kModeDownloadDeferred = 0x0E, kModeActivateDeferred = 0x0F;
constexpr uint8_t kCdbLength10 = 10;

// Header of a pass-through block for one 10-byte CDB.
void fill_header(uint8_t* block, uint16_t deviceId, uint8_t direction, const uint8_t (&cdb)[kCdbLength10],
                 uint32_t dataLength) {
    // The caller hands in a zeroed block. Only the request fields are written here, so the SCSI
    // status and sense areas keep whatever the block held before, and stale values there would be
    // read as the drive's answer.
    Put16(block, passthru::kDeviceId, deviceId);
    Put16(block, passthru::kFixed, 1);
    block[passthru::kDirection] = direction;
    Put16(block, passthru::kTimeout, passthru::kTimeoutValue);
    block[passthru::kCdbLength] = kCdbLength10;
    std::memcpy(block + passthru::kCdb, cdb, kCdbLength10);
    // Counts the payload behind the header, not the header itself; it is 0 for a command without
    // data.
    Put32(block, passthru::kDataLength, dataLength);
}

// Lets unique_ptr close the file on every way out of writeBuffer. unique_ptr does not call its
// deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// A drive that is refused or fails gets status 1 and its message, and the loop goes on; only a
// flash stop ends it early. With three drives where the first is running a copyback, the second
// succeeds and the third fails to activate, the statuses are 1, 0 and 1, `updated` is 1 and the
// result is true.
bool NVMERavoxAdapter::UpdateRavoxRAIDNVMeDevices(std::vector<CDeviceInfo*>& devices, std::string imagePath) {
    ModuleLog("UpdateRavoxRAIDNVMeDevices: entry");
    // Success is judged by the list and not by the return value, because discovery does not treat
    // finding nothing as a failure.
    DiscoverRavoxRAIDNVMeDevices(devices);
    if (devices.empty()) {
        ModuleLog("UpdateRavoxRAIDNVMeDevices: no NVMe drive behind a Ravox controller");
        return false;
    }
    if (!FilterSupportedDeviceInfo(devices)) {
        ModuleLog("UpdateRavoxRAIDNVMeDevices: no drive behind a Ravox controller matches the package");
        return false;
    }
    ModuleLog("UpdateRavoxRAIDNVMeDevices: filtering the supported drives succeeded");

    bool result = false;
    std::size_t updated = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // The drive before took its image while a stop came: no further drive is touched.
        if (EndFamilyOnFlashStop(devices, i)) break;
        CDeviceInfo* device = devices[i];
        // The controller and device ids come from the handle stored at discovery; the pointer is
        // valid as long as this adapter lives.
        const DeviceHandle* handle = handleOf(*device);
        if (handle == nullptr) {
            // Only records this adapter's discovery made carry a handle it can use.
            ModuleLog("ERROR: UpdateRavoxRAIDNVMeDevices: drive record without a controller handle");
            device->setStatus(1);
            device->setErrorMsg(kUpdateFailed);
            continue;
        }
        const uint32_t ctrlId = handle->ctrlId;
        const uint16_t deviceId = handle->deviceId;
        std::string message;

        // Runs before signals are held and before any patrol read is touched. It only queries, so
        // a refusal can move on to the next drive without a post-update step.
        if (!checkBackGroundIOOperations(ctrlId, deviceId, message)) {
            ModuleLog("UpdateRavoxRAIDNVMeDevices: checkBackGroundIOOperations returned false with error= " + message);
            device->setStatus(1);
            device->setErrorMsg(message);
            continue;
        }
        // The checks talk to the controller for a while: a stop that came meanwhile leaves this drive untouched.
        if (EndFamilyOnFlashStop(devices, i)) break;
        // From patrol read stopped to patrol read restored: a signal taken in between would leave the drive with
        // part of an image, or the controllers without patrol read.
        const CFlashSignalHold held;
        // `held` belongs to this loop iteration, so it lives through the download, the activation
        // and both calls of postUpdateAction, and is gone before the next drive's stop check.
        if (!preUpdateAction(message)) {
            ModuleLog("UpdateRavoxRAIDNVMeDevices: preUpdateAction failed with error= " + message);
            device->setStatus(1);
            device->setErrorMsg(message);
            // Controllers stopped or switched off before the step failed get their patrol read back now rather
            // than staying without it when no later drive reaches its update.
            postUpdateAction();
            continue;
        }
        // Activation is reached only when writeBuffer reported the whole image as accepted; a
        // download that broke off in the middle is never activated.
        if (!writeBuffer(ctrlId, deviceId, imagePath)) {
            device->setStatus(1);
            device->setErrorMsg(kUpdateFailed);
            ModuleLog("UpdateRavoxRAIDNVMeDevices: Writebuffer failed for CtrlId = " + std::to_string(ctrlId) +
                      " deviceId = " + std::to_string(deviceId));
        } else if (sendFirmwareActivate(ctrlId, deviceId)) {
            // Only this branch asks for a reboot, counts the drive and calls RecordImageTaken, so
            // a drive whose activation was refused is not recorded there.
            device->setStatus(0);
            device->setRebootRequired(true);
            device->setErrorMsg(kUpdateSucceeded);
            ++updated;
            result = true;
            RecordImageTaken(*device);
        } else {
            device->setStatus(1);
            device->setErrorMsg(kActivateFailed);
            ModuleLog("UpdateRavoxRAIDNVMeDevices: Failed to activate firmware for CtrlId = " +
                      std::to_string(ctrlId) + " deviceId = " + std::to_string(deviceId));
        }
        // Reached after success, after a failed download and after a failed activation alike,
        // since patrol read was changed in all three cases.
        postUpdateAction();
    }
    ModuleLog("UpdateRavoxRAIDNVMeDevices: No of drives succesfully updated =  " + std::to_string(updated));
    ModuleLog("UpdateRavoxRAIDNVMeDevices: exit");
    return result;
}

// Works from the drive outwards: copyback and security lock of the drive itself, then state,
// reconstruction and running operations of each logical drive it belongs to. The first finding
// ends the checks and supplies the single message. A query that fails also refuses the drive,
// because its state is then unknown; the one exception is the return code for a drive in no
// logical drive.
bool NVMERavoxAdapter::checkBackGroundIOOperations(uint32_t ctrlId, uint16_t deviceId, std::string& message) {
    ModuleLog("checkBackGroundIOOperations: entry");
    // Controller ids can carry bits OR-ed in for their library. Any bit in the top byte skips all
    // the checks and lets the drive pass: 0x01000002 returns true here, while 0x00000002 goes on
    // to the queries.
    if ((ctrlId & 0xFF000000u) != 0) {
        ModuleLog("checkBackGroundIOOperations: the checks do not apply to controller " + HexNumber(ctrlId));
        return true;
    }

    uint8_t reference[8] = {};
    // Physical drive queries name the drive in the first two bytes of the reference; the logical
    // drive queries further down put their target in byte 2 instead.
    Put16(reference, 0, deviceId);
    uint8_t progress[kPdProgressSize] = {};
    uint32_t rc = m_talker.ProcessLibCommand(kTypePhysicalDrive, kGetPdProgress, ctrlId, reference, progress,
                                             sizeof progress, 0);
    if (rc != kSuccess) {
        ModuleLog("checkBackGroundIOOperations: SL_GET_PD_PROGRESS failed, storlib error = " + std::to_string(rc));
        message = kStatusRetrievalFailed;
        return false;
    }
    if (progress[0] & kPdProgressCopyback) {
        ModuleLog("checkBackGroundIOOperations: copyback running on device " + std::to_string(deviceId));
        message = kCopybackRunning;
        return false;
    }

    // This query goes through a filled-in record instead of an argument list. The record only
    // points at `info`, which must therefore stay alive until the call returns.
    PdInfo info{};
    _SL_LIB_CMD_PARAM_T record{};
    record.cmdType = kTypePhysicalDrive;
    record.cmd = kGetPdInfo;
    record.ctrlId = ctrlId;
    Put16(record.reference, 0, deviceId);
    record.dataSize = kPdInfoSize;
    record.pData = info.data();
    rc = m_talker.ProcessLibCommand(&record);
    if (rc != kSuccess) {
        ModuleLog("checkBackGroundIOOperations: SL_GET_PD_INFO failed, storlib error = " + std::to_string(rc));
        message = kStatusRetrievalFailed;
        return false;
    }
    if (info[kPdInfoSecurity] & 0x08) {
        ModuleLog("checkBackGroundIOOperations: device " + std::to_string(deviceId) + " is security locked");
        message = kSecurityLocked;
        return false;
    }

    uint8_t ldOfPd[kLdOfPdSize] = {};
    rc = m_talker.doProcessLibCommand(kTypePhysicalDrive, kGetLdOfPd, ctrlId, deviceId, ldOfPd, sizeof ldOfPd, 255);
    // Has to be tested before the general failure check below, which would otherwise refuse a
    // drive merely for being outside every logical drive.
    if (rc == kDriveInNoLogicalDrive) {
        ModuleLog("checkBackGroundIOOperations: device " + std::to_string(deviceId) + " is part of no logical drive");
        return true;
    }
    if (rc != kSuccess) {
        ModuleLog("checkBackGroundIOOperations: SL_GET_LD_OF_PD failed, storlib error = " + std::to_string(rc));
        message = kStatusRetrievalFailed;
        return false;
    }
    // The answer starts with a 32-bit count, followed from kLdOfPdTargetsOffset on by one byte per
    // logical drive target.
    std::size_t targetCount = Get32(ldOfPd, 0);
    if (targetCount == 0) {
        ModuleLog("checkBackGroundIOOperations: exit");
        return true;
    }
    // The count comes from the library and can exceed what the buffer has room for. Limiting it
    // keeps the index in the loop below inside ldOfPd.
    constexpr std::size_t kTargetsThatFit = EntriesThatFit(kLdOfPdSize, kLdOfPdTargetsOffset, 1);
    if (targetCount > kTargetsThatFit) {
        ModuleLog("WARNING: checkBackGroundIOOperations: the library reports " + std::to_string(targetCount) +
                  " logical drives of the drive, its answer holds " + std::to_string(kTargetsThatFit));
        targetCount = kTargetsThatFit;
    }

    constexpr std::size_t kLdEntries = EntriesThatFit(kLdListSize, kLdListEntriesOffset, kLdListEntrySize);
    std::vector<uint8_t> ldList(kLdListSize);
    for (std::size_t t = 0; t < targetCount; ++t) {
        const uint8_t target = ldOfPd[kLdOfPdTargetsOffset + t];

        // The buffer is reused for each target. Clearing it first keeps entries of the previous
        // answer from being taken for part of this one, and the repeated query gives each target a
        // list read just before its own checks.
        std::fill(ldList.begin(), ldList.end(), 0);
        rc = m_talker.doProcessLibCommand(kTypeController, kGetLdList, ctrlId, 0, ldList.data(), kLdListSize, 255);
        if (rc != kSuccess) {
            ModuleLog("checkBackGroundIOOperations: SL_GET_LD_LIST failed, storlib error = " + std::to_string(rc));
            message = kStatusRetrievalFailed;
            return false;
        }
        // The same kind of bound as for the targets: entries are read only as far as the buffer
        // reaches, whatever count the library reports.
        const std::size_t ldCount = std::min<std::size_t>(Get32(ldList.data(), 0), kLdEntries);
        for (std::size_t i = 0; i < ldCount; ++i) {
            const uint8_t* ld = ldList.data() + kLdListEntriesOffset + i * kLdListEntrySize;
            // Byte 0 of an entry is the target. If no entry matches, the scan ends without a
            // verdict, and the info and progress queries below still decide about this logical
            // drive.
            if (ld[0] != target) continue;
            if (ld[4] == kLdStateDegraded) {
                ModuleLog("checkBackGroundIOOperations: logical drive " + std::to_string(target) + " is degraded");
                message = kDegraded;
                return false;
            }
            if (ld[4] == kLdStatePartiallyDegraded) {
                ModuleLog("checkBackGroundIOOperations: logical drive " + std::to_string(target) +
                          " is partially degraded");
                message = kPartiallyDegraded;
                return false;
            }
            // The matching entry has been judged and is neither degraded nor partially degraded,
            // so the rest of the list does not matter for this target.
            break;
        }

        uint8_t ldReference[8] = {};
        // One reference serves both the info and the progress query for this target.
        ldReference[2] = target;
        uint8_t ldInfo[kLdInfoSize] = {};
        rc = m_talker.ProcessLibCommand(kTypeLogicalDrive, kGetLdInfo, ctrlId, ldReference, ldInfo, sizeof ldInfo, 0);
        if (rc != kSuccess) {
            ModuleLog("checkBackGroundIOOperations: SL_GET_LD_INFO failed, storlib error = " + std::to_string(rc));
            message = kStatusRetrievalFailed;
            return false;
        }
        // Reconstruction is looked for twice, here in the info answer and below as a progress bit.
        // Either one is enough to refuse the drive, with the same message.
        if (ldInfo[kLdInfoReconstruction] != 0) {
            ModuleLog("checkBackGroundIOOperations: reconstruction active on logical drive " + std::to_string(target));
            message = kReconfiguring;
            return false;
        }

        uint8_t ldProgress[kLdProgressSize] = {};
        rc = m_talker.ProcessLibCommand(kTypeLogicalDrive, kGetLdProgress, ctrlId, ldReference, ldProgress,
                                        sizeof ldProgress, 0);
        if (rc != kSuccess) {
            ModuleLog("checkBackGroundIOOperations: SL_GET_LD_PROGRESS failed, storlib error = " + std::to_string(rc));
            message = kStatusRetrievalFailed;
            return false;
        }
        if (ldProgress[0] & kLdProgressBackgroundInit) {
            ModuleLog("checkBackGroundIOOperations: background init on logical drive " + std::to_string(target));
            message = kBackgroundInit;
            return false;
        }
        if (ldProgress[0] & kLdProgressReconstruction) {
            ModuleLog("checkBackGroundIOOperations: reconstruction on logical drive " + std::to_string(target));
            message = kReconfiguring;
            return false;
        }
        if (ldProgress[0] & kLdProgressConsistencyCheck) {
            ModuleLog("checkBackGroundIOOperations: consistency check on logical drive " + std::to_string(target));
            message = kConsistencyCheck;
            return false;
        }
    }
    ModuleLog("checkBackGroundIOOperations: exit");
    return true;
}

// Shared by the stop and disable steps. There are three outcomes to tell apart: false with
// `message` set, true with `nothing` set, and true with a usable list. Callers test `nothing`
// before they walk the list.
bool NVMERavoxAdapter::listControllers(_SL_CTRL_LIST_T& list, bool& nothing, std::string& message) {
    list = _SL_CTRL_LIST_T{};
    nothing = false;
    const uint32_t rc =
        m_talker.doProcessLibCommand(kTypeLibrary, kControllerList, 0, 0, &list, kCtrlListSize, 255);
    // Tested ahead of the failure check, so that a library with nothing to act on does not turn
    // into a refusal of the update.
    if (rc == kNothingToActOn) {
        nothing = true;
        return true;
    }
    if (rc != kSuccess) {
        ModuleLog("listControllers: controller list failed, storlib return code = " + std::to_string(rc));
        message = kStatusRetrievalFailed;
        return false;
    }
    // With the count limited here, callers can index list.ctrlId up to list.count without a check
    // of their own.
    if (list.count > kMaxControllers) {
        ModuleLog("WARNING: listControllers: the library reports " + std::to_string(list.count) +
                  " controllers, its list holds " + std::to_string(kMaxControllers));
        list.count = kMaxControllers;
    }
    return true;
}

// Both steps act on all controllers in the default library's list, not just the one the drive sits
// behind. Stopping ends a patrol read that is running, while disabling changes the configured
// mode, so neither replaces the other. When this returns false, some controllers may already have
// been changed and noted in the lists; the caller has to run postUpdateAction in that case too.
bool NVMERavoxAdapter::preUpdateAction(std::string& message) {
    ModuleLog("preUpdateAction: entry");
    if (!stopPatrolRead(message)) {
        ModuleLog("preUpdateAction: stopping patrol read failed");
        return false;
    }
    if (!disablePatrolRead(message)) {
        ModuleLog("preUpdateAction: disabling patrol read failed");
        return false;
    }
    ModuleLog("preUpdateAction: exit");
    return true;
}

// Stops patrol read only where it is running and notes each controller it stopped. With three
// controllers whose states are 0, 2 and 2, and a refusal from the third, the first is skipped, the
// second is in m_stoppedList, the third is not, and the result is false.
bool NVMERavoxAdapter::stopPatrolRead(std::string& message) {
    ModuleLog("stopPatrolRead: entry");
    _SL_CTRL_LIST_T list;
    bool nothing = false;
    if (!listControllers(list, nothing, message)) return false;
    // Without controllers there is no patrol read in the way, so the step counts as done.
    if (nothing) return true;
    for (std::size_t i = 0; i < list.count; ++i) {
        const uint32_t ctrlId = list.ctrlId[i];
        uint8_t status[kPatrolReadStatusSize] = {};
        uint32_t rc = m_talker.doProcessLibCommand(kTypeController, kGetPatrolReadStatus, ctrlId, 0, status,
                                                   sizeof status, 255);
        if (rc != kSuccess) {
            ModuleLog("stopPatrolRead: SL_GET_PATROL_READ_STATUS_INFO failed, storlib return code = " +
                      std::to_string(rc));
            message = kStatusRetrievalFailed;
            return false;
        }
        if (status[kPatrolReadState] != kPatrolReadRunning) continue;
        ModuleLog("stopPatrolRead: Found patrol read running on ctrlID = " + std::to_string(ctrlId));
        rc = m_talker.ProcessLibCommand(kTypeController, kStopPatrolRead, ctrlId, nullptr, nullptr, 0, 0);
        if (rc != kSuccess) {
            ModuleLog("stopPatrolRead: SL_STOP_PATROL_READ_OPERATION failed, storlib return code = " +
                      std::to_string(rc));
            message = kPatrolReadNotStopped;
            return false;
        }
        // Noted only after the stop succeeded, so the restore does not start patrol read where
        // this step did not stop it. The mode stays 0 because startPatrolRead reads only the id.
        m_stoppedList.push_back({ctrlId, 0});
    }
    ModuleLog("stopPatrolRead: exit");
    return true;
}

// For each controller, reads the patrol read properties, replaces the mode byte and writes the
// block back, so the other settings return as they were read. The former mode goes into
// m_disabledList for enablePatrolRead.
bool NVMERavoxAdapter::disablePatrolRead(std::string& message) {
    ModuleLog("disablePatrolRead: entry");
    _SL_CTRL_LIST_T list;
    bool nothing = false;
    if (!listControllers(list, nothing, message)) return false;
    if (nothing) return true;
    for (std::size_t i = 0; i < list.count; ++i) {
        const uint32_t ctrlId = list.ctrlId[i];
        uint8_t properties[kPatrolReadPropertiesSize] = {};
        uint32_t rc = m_talker.ProcessLibCommand(kTypeController, kGetPatrolReadProperties, ctrlId, nullptr,
                                                 properties, sizeof properties, 0);
        if (rc != kSuccess) {
            ModuleLog("disablePatrolRead: SL_GET_PATROL_READ_PROPERTIES failed, storlib return code = " +
                      std::to_string(rc));
            message = kStatusRetrievalFailed;
            return false;
        }
        // Saved before the byte is overwritten below; afterwards the buffer holds only the
        // switched-off mode.
        const uint8_t mode = properties[kPatrolReadMode];
        // A controller found switched off is not noted either, so the restore leaves it the way it
        // was found.
        if (mode == kPatrolReadDisabled) continue;

        // These bytes are not examined here. They are fetched because the set command below takes
        // them as its reference argument.
        uint8_t ctrlProperties[kCtrlPropertiesSize] = {};
        rc = m_talker.ProcessLibCommand(kTypeController, kGetCtrlProperties, ctrlId, nullptr, ctrlProperties,
                                        sizeof ctrlProperties, 0);
        if (rc != kSuccess) {
            ModuleLog("disablePatrolRead: SL_GET_CTRL_PROPERTIES failed, storlib return code = " + std::to_string(rc));
            continue;
        }
        properties[kPatrolReadMode] = kPatrolReadDisabled;
        rc = m_talker.ProcessLibCommand(kTypeController, kSetPatrolReadProperties, ctrlId, ctrlProperties, properties,
                                        sizeof properties, 0);
        if (rc != kSuccess) {
            ModuleLog("disablePatrolRead: SL_SET_PATROL_READ_PROPERTIES failed, storlib return code = " +
                      std::to_string(rc));
            message = kPatrolReadNotDisabled;
            return false;
        }
        // Noted only once the controller accepted the change, together with the mode it had
        // before.
        m_disabledList.push_back({ctrlId, mode});
    }
    ModuleLog("disablePatrolRead: exit");
    return true;
}

// Undoes the pre-update steps in reverse: the modes are given back first, then patrol read is
// started, so that the start does not go to a controller still set to switched off. The results of
// both steps are not used, and restoring has no influence on the status of the drive just handled.
bool NVMERavoxAdapter::postUpdateAction() {
    ModuleLog("postUpdateAction: entry");
    if (!m_disabledList.empty()) {
        std::string ids;
        for (const ctrlStruct& c : m_disabledList) ids += " " + std::to_string(c.ctrlId);
        ModuleLog("postUpdateAction: patrol read switched off on controllers" + ids);
        enablePatrolRead();
    }
    if (!m_stoppedList.empty()) {
        std::string ids;
        for (const ctrlStruct& c : m_stoppedList) ids += " " + std::to_string(c.ctrlId);
        ModuleLog("postUpdateAction: patrol read stopped on controllers" + ids);
        startPatrolRead();
    }
    ModuleLog("postUpdateAction: exit");
    return true;
}

// Reads the properties afresh instead of keeping a copy from the disable step, and changes only
// the mode byte. For an entry with controller 0 and mode 1, the block is read with mode 2, byte 0
// becomes 1, and the block is written back.
bool NVMERavoxAdapter::enablePatrolRead() {
    ModuleLog("enablePatrolRead: entry");
    for (const ctrlStruct& entry : m_disabledList) {
        uint8_t ctrlProperties[kCtrlPropertiesSize] = {};
        uint32_t rc = m_talker.ProcessLibCommand(kTypeController, kGetCtrlProperties, entry.ctrlId, nullptr,
                                                 ctrlProperties, sizeof ctrlProperties, 0);
        if (rc != kSuccess) {
            ModuleLog("enablePatrolRead: SL_GET_CTRL_PROPERTIES failed, storlib return code = " + std::to_string(rc));
            continue;
        }
        uint8_t properties[kPatrolReadPropertiesSize] = {};
        rc = m_talker.ProcessLibCommand(kTypeController, kGetPatrolReadProperties, entry.ctrlId, nullptr, properties,
                                        sizeof properties, 0);
        if (rc != kSuccess) {
            ModuleLog("enablePatrolRead: SL_GET_PATROL_READ_PROPERTIES failed, storlib return code = " +
                      std::to_string(rc));
            return false;
        }
        properties[kPatrolReadMode] = entry.patrolReadMode;
        rc = m_talker.ProcessLibCommand(kTypeController, kSetPatrolReadProperties, entry.ctrlId, ctrlProperties,
                                        properties, sizeof properties, 0);
        if (rc != kSuccess) {
            ModuleLog("enablePatrolRead: SL_SET_PATROL_READ_PROPERTIES failed, storlib return code = " +
                      std::to_string(rc));
        }
    }
    ModuleLog("enablePatrolRead: exit");
    return true;
}

// Starts patrol read on each noted controller. A refusal is logged and does not keep the
// controllers after it from being started.
bool NVMERavoxAdapter::startPatrolRead() {
    ModuleLog("startPatrolRead: entry");
    for (const ctrlStruct& entry : m_stoppedList) {
        const uint32_t rc =
            m_talker.ProcessLibCommand(kTypeController, kStartPatrolRead, entry.ctrlId, nullptr, nullptr, 0, 0);
        if (rc != kSuccess) {
            ModuleLog("startPatrolRead: SL_START_PATROL_READ_OPERATION failed, storlib return code = " +
                      std::to_string(rc));
        }
    }
    ModuleLog("startPatrolRead: exit");
    return true;
}

// Sends the image in order, one WRITE BUFFER command per chunk, and gives up at the first chunk
// that cannot be read or is refused. An image of 10000 bytes takes three chunks at offsets 0, 4096
// and 8192, with lengths 4096, 4096 and 1808. Nothing is activated here; that is left to
// sendFirmwareActivate.
bool NVMERavoxAdapter::writeBuffer(uint32_t ctrlId, uint16_t deviceId, const std::string& imagePath) {
    ModuleLog("writeBuffer: entry");
    // The "e" in the mode asks for close-on-exec, so a program started meanwhile does not inherit
    // the open image.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(imagePath.c_str(), "rbe"));
    if (!file) {
        ModuleLog("writeBuffer: fopen returned a null pointer for " + imagePath);
        return false;
    }
    struct stat st {};
    // The size is taken from the open file and not from the path, so it belongs to the very file
    // that is read below even if the path is replaced in between.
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
    // Rounds up, so a partial last piece gets a chunk of its own: (10000 + 4095) / 4096 gives 3.
    const uint64_t chunks = (size + kChunkSize - 1) / kChunkSize;
    std::vector<uint8_t> chunk;
    std::vector<uint8_t> block;
    // Patrol read is already off at this point. An exception leaving this method would bypass the
    // caller's postUpdateAction, so failed allocation becomes an ordinary false.
    try {
        chunk.resize(kChunkSize);
        block.resize(passthru::kHeaderSize + kChunkSize);
    } catch (const std::bad_alloc&) {
        ModuleLog("ERROR: writeBuffer: could not allocate the chunk buffer");
        return false;
    }
    ModuleLog("writeBuffer: number of chunks = " + std::to_string(chunks));

    bool written = true;
    for (uint64_t k = 0; k < chunks && written; ++k) {
        // The cast loses nothing, because the size check above keeps the highest offset at
        // 0xFFF000.
        const uint32_t offset = static_cast<uint32_t>(k * kChunkSize);
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, size - offset));
        std::fill(chunk.begin(), chunk.end(), 0);
        // The file is read front to back without seeking, so its position matches `offset` at each
        // pass. A short read means the file no longer delivers the size measured above, and the
        // transfer ends instead of sending padding as firmware.
        if (std::fread(chunk.data(), 1, length, file.get()) != length) {
            ModuleLog("ERROR: writeBuffer: reading the image file failed at offset " + std::to_string(offset));
            written = false;
            break;
        }
        // Also clears the status and sense bytes the previous command left in the block; the check
        // after the call must see this chunk's answer only.
        std::fill(block.begin(), block.end(), 0);
        // Offset and length are each split into three bytes, highest first. For the chunk at 8192
        // (0x002000) with 1808 bytes (0x000710), they are 00 20 00 and 00 07 10.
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
        fill_header(block.data(), deviceId, passthru::kDataOut, cdb, length);
        std::memcpy(block.data() + passthru::kHeaderSize, chunk.data(), length);
        // The size passed covers the header and this chunk's real length, so a short last chunk is
        // not sent with the unused rest of the block.
        const uint32_t rc = m_talker.doProcessLibCommand(kTypePassThrough, kScsiPassThrough, ctrlId, deviceId,
                                                         block.data(), length + passthru::kHeaderSize, 255);
        // A library that delivered the command returns 0 even when the drive refused the chunk: the refusal
        // (CHECK CONDITION) is only in the block's status byte.
        const uint8_t scsiStatus = block[passthru::kScsiStatus];
        // Either sign of failure is enough. Setting `written` to false also ends the loop, so no
        // later chunk follows a gap in the image.
        if (rc != kSuccess || scsiStatus != 0) {
            if (rc != kSuccess) ModuleLog("writeBuffer: storelib non-zero return code = " + std::to_string(rc));
            if (scsiStatus != 0) ModuleLog("writeBuffer: non-zero scsi status = " + HexNumber(scsiStatus));
            ModuleLog("writeBuffer: sense code ");
            ModuleLog(HexBytes(block.data() + passthru::kSense, passthru::kSenseSize));
            written = false;
        }
    }
    if (written) ModuleLog("writeBuffer: writing the image succeeded");
    ModuleLog("writeBuffer: exit");
    return written;
}

// Expects a complete download by writeBuffer to the same drive. The block is a header alone: mode
// 0x0F moves no data, so the offset and length in the CDB stay zero and the direction is kNoData.
bool NVMERavoxAdapter::sendFirmwareActivate(uint32_t ctrlId, uint16_t deviceId) {
    ModuleLog("sendFirmwareActivate: entry");
    uint8_t block[passthru::kHeaderSize] = {};
    const uint8_t cdb[kCdbLength10] = {kWriteBuffer, kModeActivateDeferred, 0, 0, 0, 0, 0, 0, 0, 0};
    fill_header(block, deviceId, passthru::kNoData, cdb, 0);
    const uint32_t rc =
        m_talker.doProcessLibCommand(kTypePassThrough, kScsiPassThrough, ctrlId, deviceId, block, sizeof block, 255);
    bool activated = true;
    // A drive that refuses the activation answers CHECK CONDITION through a library that returns 0.
    if (rc != kSuccess || block[passthru::kScsiStatus] != 0) {
        // Both codes are logged because either can be the cause: a non-zero rc points to the
        // library call, a non-zero SCSI status to the drive's own answer, which the sense bytes
        // describe further.
        ModuleLog("sendFirmwareActivate: non zero storlib error code = " + HexNumber(rc) +
                  " scsi status = " + HexNumber(block[passthru::kScsiStatus]));
        ModuleLog("sendFirmwareActivate: sense code " + HexBytes(block + passthru::kSense, passthru::kSenseSize));
        activated = false;
    } else {
        ModuleLog("sendFirmwareActivate: firmware activated");
    }
    ModuleLog("sendFirmwareActivate: exit");
    return activated;
}

}  // namespace RAVOX_ATTACHED
