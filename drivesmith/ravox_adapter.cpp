/*
 * Finds the NVMe drives behind RAID controllers that are reached through the storelib library, and
 * wraps the adapter doing so as a drive family. Discovery runs from libraries to controllers, from
 * each controller to its drive list, and from each NVMe drive to an Identify command that fills
 * its record. The storelib commands go through the shared m_talker. Callers receive raw record
 * pointers, while the handles those records point at stay in m_deviceHandles, so the adapter must
 * outlive any use of them. A failure at one level skips only that library, controller or drive.
 */
#include "drivesmith/ravox_adapter.h"

#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/module_log.h"
#include "drivesmith/nvme_common_utils.h"
#include "yrsa_YrsaBaseUtils/strutil/string_utils.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

namespace RAVOX_ATTACHED {

namespace {

using namespace storelib;

// The NVMe pass-through block of SL_NVME_ENCAP_PASSTHRU, carrying one Identify Controller command.
namespace nvme {
// The Identify data is the last part of the block: 228 + 4096 = 4324. Moving kData or changing
// kIdentifySize means changing this size as well.
inline constexpr uint32_t kBlockSize = 4324;
inline constexpr std::size_t kSubmission = 10;        // 64-byte submission queue entry
// Filled with 16 before the command and read back only to size the completion dump after a
// failure.
inline constexpr std::size_t kCompletionLength = 140; // 16 bits
inline constexpr std::size_t kCompletion = 142;       // completion queue entry, 16 bytes
inline constexpr std::size_t kCompletionSize = 16;
// Dword 3 of the completion entry; its bits 17-31 are the command's status (bit 16 is only the phase tag).
inline constexpr std::size_t kCompletionDword3 = kCompletion + 12;
// Only dumped to the log on failure; success or failure is decided from the return code and the
// completion entry.
inline constexpr std::size_t kErrorResponse = 176;    // 48 bytes
inline constexpr std::size_t kErrorResponseSize = 48;
inline constexpr std::size_t kDataLength = 224;
inline constexpr std::size_t kData = 228;             // 4096 bytes of Identify Controller data
inline constexpr uint32_t kIdentifySize = 4096;
inline constexpr uint8_t kIdentifyOpcode = 0x06;
inline constexpr uint32_t kCnsController = 1;
// Identify Controller fields.
inline constexpr std::size_t kSerial = 4, kSerialSize = 20, kModel = 24, kModelSize = 40, kFirmware = 64,
                             kFirmwareSize = 8;
}  // namespace nvme

// _MR_PD_INFO fields.
inline constexpr std::size_t kPdInfoMedia = 189;  // high nibble 5: an NVMe drive
inline constexpr std::size_t kPdInfoVendorId = 432, kPdInfoDeviceId = 434, kPdInfoSubVendorId = 436,
                             kPdInfoSubDeviceId = 438;

// A fixed-width text of the Identify data: trimmed first, then stripped of its NUL characters, so blanks that
// stand before trailing NULs stay.
std::string identify_text(const uint8_t* field, std::size_t width) {
    // The explicit width bounds the read, because these fields carry no terminating NUL of their
    // own when the text fills them.
    std::string text = CStringUtils::trim_string(std::string(reinterpret_cast<const char*>(field), width));
    // Removes NULs anywhere in the text, not just at its end: "AB", NUL, "C" becomes "ABC".
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

}  // namespace

NVMERavoxAdapter::NVMERavoxAdapter() {
    ModuleLog("NVMERavoxAdapter::NVMERavoxAdapter: entry");
    // The default library, whose controller ids are taken as listed.
    m_ctrlLibraryMap[0] = 0;
    ModuleLog("NVMERavoxAdapter::NVMERavoxAdapter: exit");
}

// Records handed out by discovery still hold pointers to this adapter's handles, so their handles
// must not be followed after this point.
NVMERavoxAdapter::~NVMERavoxAdapter() {
    ModuleLog("NVMERavoxAdapter::~NVMERavoxAdapter: releasing the adapter and its storelib libraries");
    m_ctrlLibraryMap.clear();
    m_stoppedList.clear();
    m_disabledList.clear();
}

// Returns true even when nothing was found or a stop cut the search short; a caller that needs to
// know whether drives turned up must compare the size of the list, as CRavoxFamily does.
bool NVMERavoxAdapter::DiscoverRavoxRAIDNVMeDevices(std::vector<CDeviceInfo*>& devices) {
    ModuleLog("NVMERavoxAdapter::DiscoverRavoxRAIDNVMeDevices: entry");
    std::vector<ctrlList> controllers;
    enumerateControllers(controllers);
    enumerateNVMePhysicalDevices(controllers, devices);
    ModuleLog("NVMERavoxAdapter::DiscoverRavoxRAIDNVMeDevices: exit");
    return true;
}

// Initialises the library behind each map key and keeps a copy of its controller list together
// with the map value, which later becomes part of the controller id. Only libraries that
// initialise and report at least one controller are appended, so an empty result can mean failure
// as well as no hardware.
void NVMERavoxAdapter::enumerateControllers(std::vector<ctrlList>& controllers) {
    for (const auto& [key, value] : m_ctrlLibraryMap) {
        ctrlList entry;
        entry.mapValue = value;
        const uint32_t rc =
            m_talker.doProcessLibCommand(kTypeLibrary, kInitLib, key, 0, &entry.list, kCtrlListSize, 255);
        if (rc == kLibraryNotReady) {
            ModuleLog("enumerateControllers: Storelib init failed, storlib errorCode = " + std::to_string(rc));
            continue;
        }
        if (rc != kSuccess) {
            ModuleLog("enumerateControllers: SL_INIT_LIB failed, storlib errorCode = " + std::to_string(rc));
            continue;
        }
        if (entry.list.count == 0) {
            ModuleLog("enumerateControllers: no controller behind library key " + std::to_string(key));
            continue;
        }
        controllers.push_back(entry);
    }
}

// Appends one record per NVMe drive that answers Identify. Records already in the list are left
// alone, and those added before a stop remain there.
void NVMERavoxAdapter::enumerateNVMePhysicalDevices(std::vector<ctrlList>& controllers,
                                                    std::vector<CDeviceInfo*>& devices) {
    ModuleLog("enumerateNVMePhysicalDevices: controller count = " + std::to_string(controllers.size()));
    constexpr std::size_t kPdListEntries = EntriesThatFit(kPdListSize, kPdListEntriesOffset, kPdListEntrySize);
    for (const ctrlList& entry : controllers) {
        std::size_t ctrlCount = entry.list.count;
        // The reported count comes from the library and may exceed the fixed array; without this
        // cap the loop would read past the end of ctrlId.
        if (ctrlCount > kMaxControllers) {
            ModuleLog("WARNING: enumerateNVMePhysicalDevices: the library reports " + std::to_string(ctrlCount) +
                      " controllers, its list holds " + std::to_string(kMaxControllers));
            ctrlCount = kMaxControllers;
        }
        for (std::size_t i = 0; i < ctrlCount; ++i) {
            // Leaves the whole method, not just this controller, so no further library command is
            // sent.
            if (SkipForStop("the discovery behind the remaining Ravox controllers")) return;
            // The map value supplies extra id bits for drives behind another library. With the
            // default value 0 the listed id passes through unchanged: 3 | 0 = 3.
            const uint32_t ctrlId = entry.list.ctrlId[i] | entry.mapValue;
            // Fresh and zeroed for each controller, so a list left unwritten reads as zero drives
            // and not as the previous controller's.
            std::vector<uint8_t> pdList(kPdListSize, 0);
            _SL_LIB_CMD_PARAM_T record{};
            record.cmdType = kTypeController;
            record.cmd = kPhysicalDriveList;
            record.ctrlId = ctrlId;
            record.dataSize = kPdListSize;
            record.pData = pdList.data();
            const uint32_t rc = m_talker.ProcessLibCommand(&record);
            if (rc != kSuccess) {
                ModuleLog("enumerateNVMePhysicalDevices: storlib error = " + std::to_string(rc));
                continue;
            }
            std::size_t driveCount = Get32(pdList.data(), kPdListCountOffset);
            // Same cap as for controllers: kPdListEntries is what fits behind the list header in
            // kPdListSize bytes, so the entry offsets below stay inside pdList.
            if (driveCount > kPdListEntries) {
                ModuleLog("WARNING: enumerateNVMePhysicalDevices: controller " + std::to_string(ctrlId) +
                          " reports " + std::to_string(driveCount) + " drives, its list holds " +
                          std::to_string(kPdListEntries));
                driveCount = kPdListEntries;
            }
            for (std::size_t j = 0; j < driveCount; ++j) {
                if (SkipForStop("the discovery of the remaining drives behind Ravox controllers")) return;
                const uint16_t deviceId = Get16(pdList.data(), kPdListEntriesOffset + j * kPdListEntrySize);
                PdInfo info;
                // There is no result to check: a failed query leaves info zeroed, the media nibble
                // is then 0, and the drive is skipped by the test below.
                getMRPDInfo(ctrlId, deviceId, info);
                if ((info[kPdInfoMedia] >> 4) != 5) {
                    ModuleLog("enumerateNVMePhysicalDevices: device " + std::to_string(deviceId) +
                              " is not an NVMe drive");
                    continue;
                }
                std::unique_ptr<CDeviceInfo> device(new (std::nothrow) CDeviceInfo());
                std::unique_ptr<DeviceHandle> handle(new (std::nothrow) DeviceHandle{ctrlId, deviceId});
                if (!device || !handle) {
                    ModuleLog("ERROR: enumerateNVMePhysicalDevices: could not allocate the device record");
                    continue;
                }
                // On failure both unique_ptrs free the record and its handle, so neither list ever
                // holds a drive that did not answer.
                if (!sendFirmwareControllerIdentifyCmd(ctrlId, deviceId, device.get())) {
                    ModuleLog("ERROR: enumerateNVMePhysicalDevices: Identify controller command failed for device " +
                              std::to_string(deviceId));
                    continue;
                }
                // The arguments go device id, subsystem device id, vendor id, subsystem vendor id,
                // which is not the order of the fields in the PD info. They come from the
                // controller's data, not from Identify.
                device->setPCIInfo(Get16(info.data(), kPdInfoDeviceId), Get16(info.data(), kPdInfoSubDeviceId),
                                   Get16(info.data(), kPdInfoVendorId), Get16(info.data(), kPdInfoSubVendorId));
                // Moving the unique_ptr in the next step does not move the handle itself, so the
                // address stored here stays valid while the adapter keeps it.
                device->setDeviceHandle(handle.get());
                m_deviceHandles.push_back(std::move(handle));
                devices.push_back(device.get());
                // Ownership is given up only after the push_back succeeded; if that throws, the
                // unique_ptr still frees the record.
                device.release();
            }
        }
    }
    ModuleLog("enumerateNVMePhysicalDevices: exit");
}

// Fills info with the controller's data on one drive, or with zeros on any error. The result is
// reported through that content alone.
void NVMERavoxAdapter::getMRPDInfo(uint32_t ctrlId, uint16_t deviceId, PdInfo& info) {
    info.fill(0);
    _SL_LIB_CMD_PARAM_T record{};
    record.cmdType = kTypePhysicalDrive;
    record.cmd = kGetPdInfo;
    record.ctrlId = ctrlId;
    // The drive is addressed through the first two bytes of the reference field; ctrlId alone
    // names just the controller.
    Put16(record.reference, 0, deviceId);
    record.dataSize = kPdInfoSize;
    record.pData = info.data();
    const uint32_t rc = m_talker.ProcessLibCommand(&record);
    if (rc == kInvalidController) {
        ModuleLog("getMRPDInfo: SL_GET_PD_INFO returned SL_ERR_INVALID_CTRL");
    } else if (rc != kSuccess) {
        ModuleLog("getMRPDInfo: SL_GET_PD_INFO storlib error = " + std::to_string(rc));
    }
    // A failed query must not leave half an answer that could pass for an NVMe drive.
    if (rc != kSuccess) info.fill(0);
}

// Sends Identify Controller through the controller and writes serial number, model and firmware
// revision into the record. The record is touched only after success, so on false it is as the
// caller passed it.
bool NVMERavoxAdapter::sendFirmwareControllerIdentifyCmd(uint32_t ctrlId, uint16_t deviceId, CDeviceInfo* device) {
    ModuleLog("sendFirmwareControllerIdentifyCmd: entry");
    // One buffer serves as request and answer: the library gets the command in it, and the
    // completion entry and Identify data are read from the same block. Zeroing matters because
    // submission entry fields not set below must go out as 0.
    std::vector<uint8_t> block(nvme::kBlockSize, 0);
    uint8_t* b = block.data();
    Put16(b, 0, deviceId);
    b[2] = 2;
    Put16(b, 6, 10);
    Put16(b, 8, 64);
    b[nvme::kSubmission] = nvme::kIdentifyOpcode;
    // Dword 10 starts 10 × 4 = 40 bytes into the submission entry, which is byte 50 of the block.
    Put32(b, nvme::kSubmission + 40, nvme::kCnsController);  // command dword 10
    Put16(b, 138, 50);
    Put16(b, nvme::kCompletionLength, nvme::kCompletionSize);
    Put32(b, nvme::kDataLength, nvme::kIdentifySize);

    _SL_LIB_CMD_PARAM_T record{};
    record.cmdType = kTypePassThrough;
    record.cmd = kNvmeEncapPassThrough;
    record.ctrlId = ctrlId;
    record.dataSize = nvme::kBlockSize;
    record.pData = b;
    const uint32_t rc = m_talker.ProcessLibCommand(&record);
    // The library returns 0 once it delivered the command; whether the drive carried the Identify out is in the
    // completion entry, and a failed Identify leaves its data blank.
    const uint32_t nvmeStatus = Get32(b, nvme::kCompletionDword3) >> 17;
    // Both conditions are needed. A dword of 0x00010000 has only the phase tag set and shifts to
    // 0, a success; 0x00040000 shifts to 2 and fails the drive even though rc is kSuccess.
    if (rc != kSuccess || nvmeStatus != 0) {
        if (rc != kSuccess) {
            ModuleLog("sendFirmwareControllerIdentifyCmd: SL_NVME_ENCAP_PASSTHRU failed, storlib decimal error = " +
                      std::to_string(rc));
        } else {
            ModuleLog("sendFirmwareControllerIdentifyCmd: Identify controller failed in the drive, NVMe status = " +
                      HexNumber(nvmeStatus));
        }
        ModuleLog("sendFirmwareControllerIdentifyCmd: Dumping NVME MPT Err Response Buffer " +
                  HexBytes(b + nvme::kErrorResponse, nvme::kErrorResponseSize));
        std::size_t completionLength = Get16(b, nvme::kCompletionLength);
        // The length may have been overwritten along with the rest of the block; the cap keeps the
        // dump within the 16-byte entry.
        if (completionLength > nvme::kCompletionSize) {
            ModuleLog("WARNING: sendFirmwareControllerIdentifyCmd: completion length " +
                      std::to_string(completionLength) + " exceeds the completion entry");
            completionLength = nvme::kCompletionSize;
        }
        ModuleLog("Dumping NVME Command Completion queue " + HexBytes(b + nvme::kCompletion, completionLength));
        ModuleLog("sendFirmwareControllerIdentifyCmd: exit");
        return false;
    }

    const uint8_t* identify = b + nvme::kData;
    const std::string serial = identify_text(identify + nvme::kSerial, nvme::kSerialSize);
    const std::string model = identify_text(identify + nvme::kModel, nvme::kModelSize);
    const std::string firmware = identify_text(identify + nvme::kFirmware, nvme::kFirmwareSize);
    device->setEnumId("Serial Number: " + serial);
    device->setVersion(firmware);
    // Before the PCI identifiers are stored: the display name of these drives is their model number.
    setBasicDeviceInfo(device, model, "FRMW");
    device->setStatus(0);
    ModuleLog("sendFirmwareControllerIdentifyCmd: modelNumber = " + model);
    ModuleLog("sendFirmwareControllerIdentifyCmd: serialNumber = " + serial);
    ModuleLog("sendFirmwareControllerIdentifyCmd: fwRevision = " + firmware);
    ModuleLog("sendFirmwareControllerIdentifyCmd: exit");
    return true;
}

// Compares addresses only and never dereferences the record's pointer, so a record from another
// adapter, or one without a handle, yields null instead of being misread as a DeviceHandle.
const DeviceHandle* NVMERavoxAdapter::handleOf(const CDeviceInfo& device) const {
    const void* handle = device.getDeviceHandle();
    for (const auto& owned : m_deviceHandles) {
        if (owned.get() == handle) return owned.get();
    }
    return nullptr;
}

}  // namespace RAVOX_ATTACHED

namespace {

// Adapts NVMERavoxAdapter to the common family interface and owns it, which ties the lifetime of
// the drive handles to this object. The adapter must not be null, since the methods use it
// unchecked.
class CRavoxFamily : public IRaidDriveFamily {
public:
    explicit CRavoxFamily(std::unique_ptr<RAVOX_ATTACHED::NVMERavoxAdapter> adapter) : m_adapter(std::move(adapter)) {}

    bool DiscoverRAIDNVMeDevices(DeviceList& devices) override {
        // The adapter's own result says nothing about finds, so growth is measured: 3 records
        // before and 5 after give true, while 3 and 3 give false even though the list is not
        // empty.
        const std::size_t before = devices.size();
        m_adapter->DiscoverRavoxRAIDNVMeDevices(devices);
        return devices.size() > before;
    }
    bool UpdateRAIDNVMeDevices(DeviceList& devices, std::string imagePath) override {
        // imagePath is this call's own copy and is not used again, so it can be moved on.
        return m_adapter->UpdateRavoxRAIDNVMeDevices(devices, std::move(imagePath));
    }

private:
    std::unique_ptr<RAVOX_ATTACHED::NVMERavoxAdapter> m_adapter;
};

}  // namespace

// Returns null, after logging, when the adapter cannot be allocated, so callers must check the
// result before using the family.
std::unique_ptr<IRaidDriveFamily> CreateRavoxFamily() {
    std::unique_ptr<RAVOX_ATTACHED::NVMERavoxAdapter> adapter(new (std::nothrow) RAVOX_ATTACHED::NVMERavoxAdapter());
    if (!adapter) {
        ModuleLog("ERROR: CreateRavoxFamily: could not create the Ravox adapter");
        return nullptr;
    }
    return std::make_unique<CRavoxFamily>(std::move(adapter));
}
