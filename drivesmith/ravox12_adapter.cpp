/*
 * Finds the NVMe drives behind Ravox 12 RAID controllers through a library loaded at run time, and
 * builds a device record for each drive that answers. Discovery takes two passes:
 * enumerateRavox12NVMEDevices collects a handle for each usable drive, then populateDeviceVector
 * sends each drive an Identify command and fills its record. Commands go through the shared
 * m_talker. The adapter owns the handles and the records merely point to them, so it must outlive
 * their use. CRavox12Family puts the adapter behind IRaidDriveFamily.
 */
#include "drivesmith/ravox12_adapter.h"

#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/module_log.h"
#include "drivesmith/nvme_common_utils.h"
#include "drivesmith/ravox12_identify.h"
#include "drivesmith/sl8_command_utils.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <algorithm>
#include <new>

// Every SL8 command utility logs through this sink, so their lines carry this file's name and this one line.
void callBackLogger(std::ostringstream& stream) { CLogger::GetInstance()->log(__FILE__, __LINE__, stream); }

namespace RAVOX12_ATTACHED {

namespace {

using namespace sl8;

constexpr char kLibraryFileName[] = "libstorelib8.so";

// The drive-information answers: the sizes asked for first, and the fields the adapter reads.
constexpr uint32_t kStaticInfoSize = 56, kDynamicInfoSize = 64, kDdfTypeSize = 16;
// The kStatic values are byte offsets into the static answer. The last field, two bytes at 38,
// ends well inside the 56 bytes asked for.
constexpr std::size_t kStaticDriveReference = 8;
constexpr std::size_t kStaticInterface = 24;  // 3: an NVMe drive
constexpr uint8_t kInterfaceNvme = 3;
constexpr std::size_t kStaticVendorId = 32, kStaticDeviceId = 34, kStaticSubVendorId = 36, kStaticSubDeviceId = 38;
// An offset into the dynamic answer, not the static one, where 34 is the device identifier.
constexpr std::size_t kDynamicState = 34;     // bits 0-1: initialisation failure or unsupported drive
constexpr uint8_t kDynamicUnusable = 0x03;

}  // namespace

NVMERavox12Adapter::NVMERavox12Adapter() { ModuleLog("NVMERavox12Adapter::NVMERavox12Adapter"); }

NVMERavox12Adapter::~NVMERavox12Adapter() { ModuleLog("NVMERavox12Adapter::~NVMERavox12Adapter"); }

// Returns true even when the library did not load or no drive was found. CRavox12Family goes by
// the growth of the list instead.
bool NVMERavox12Adapter::DiscoverRavox12RAIDNVMeDevices(std::vector<CDeviceInfo*>& devices) {
    std::vector<ravoxDeviceHandle*> handles;
    enumerateRavox12NVMEDevices(handles);
    populateDeviceVector(handles, devices);
    return true;
}

void NVMERavox12Adapter::enumerateRavox12NVMEDevices(std::vector<ravoxDeviceHandle*>& handles) {
    ModuleLog("NVMERavox12Adapter::enumerateRavox12NVMEDevices start");
    // Without the library the handle list stays empty, so the second pass has nothing to do.
    if (!loadStorlib8(m_talker, kLibraryFileName)) {
        ModuleLog("enumerateRavox12NVMEDevices: storelib8.dll load failed");
        return;
    }
    const uint16_t controllers = getNoOfControllers(callBackLogger, m_talker);
    std::vector<DeviceIdPair> pairs;
    // The loop index serves as the controller number. With no controllers the pair list stays
    // empty and the loop below does not run.
    for (uint32_t i = 0; i < controllers; ++i) getPDList(callBackLogger, m_talker, kBitmapInitialSize, i, pairs);

    for (const auto& [ctrlId, deviceId] : pairs) {
        // A stop ends this pass but keeps the handles found so far. The second pass asks again
        // before each drive.
        if (SkipForStop("the discovery of the remaining drives behind Ravox 12 controllers")) break;
        // Made anew for each drive, so that buffers from the drive before cannot be taken for this
        // one's answer.
        dcmdPDInfoBuffers request;
        request.pdStaticInfoSize = kStaticInfoSize;
        request.pdDynamicInfoSize = kDynamicInfoSize;
        request.pdDDFTypeSize = kDdfTypeSize;
        getDCMDPDInfoBuffers(callBackLogger, m_talker, ctrlId, deviceId, &request);
        // The sizes only ever grow from those asked for, which hold every field read below; checked all the same,
        // since the library reports them.
        if (!request.pdStaticInfo || !request.pdDynamicInfo || request.pdStaticInfoSize < kStaticInfoSize ||
            request.pdDynamicInfoSize < kDynamicInfoSize) {
            ModuleLog("enumerateRavox12NVMEDevices: NULL pointer received");
            continue;
        }
        const uint8_t* staticInfo = request.pdStaticInfo.get();
        // Either bit alone rules the drive out: a state of 0x02 gives 2 and is skipped, while 0x04
        // gives 0 and goes on.
        if ((request.pdDynamicInfo[kDynamicState] & kDynamicUnusable) != 0) {
            ModuleLog("enumerateRavox12NVMEDevices: skipping the drive since it is unusable for initialization "
                      "failure or unsupported drive");
            continue;
        }
        // Drives with another interface are passed over without a log line.
        if (staticInfo[kStaticInterface] != kInterfaceNvme) continue;
        // The values are positional and must stay in the member order of ravoxDeviceHandle. Its
        // activationWithoutReset and maxActivationTime are not known yet; populateDeviceVector
        // sets them from the Identify data.
        std::unique_ptr<ravoxDeviceHandle> handle(new (std::nothrow) ravoxDeviceHandle{
            ctrlId, deviceId, Get32(staticInfo, kStaticDriveReference), 0, 0, Get16(staticInfo, kStaticVendorId),
            Get16(staticInfo, kStaticDeviceId), Get16(staticInfo, kStaticSubVendorId),
            Get16(staticInfo, kStaticSubDeviceId)});
        if (!handle) {
            ModuleLog("ERROR: enumerateRavox12NVMEDevices: could not allocate the device handle");
            continue;
        }
        // The handle itself stays at its address when m_handles grows, because only the smart
        // pointers move. The plain pointers given out here and stored in the records rely on that.
        m_handles.push_back(std::move(handle));
        handles.push_back(m_handles.back().get());
    }
    ModuleLog("NVMERavox12Adapter::enumerateRavox12NVMEDevices end");
}

void NVMERavox12Adapter::populateDeviceVector(std::vector<ravoxDeviceHandle*>& handles,
                                              std::vector<CDeviceInfo*>& devices) {
    ModuleLog("NVMERavox12Adapter::populateDeviceVector start");
    for (ravoxDeviceHandle* handle : handles) {
        if (SkipForStop("identifying the remaining drives behind Ravox 12 controllers")) break;
        std::unique_ptr<uint8_t[]> identify;
        // A drive that fails to identify gets no record, though its handle stays in m_handles.
        if (!sendFirmwareControllerIdentifyCmd(handle->ctrlId, handle->deviceId, identify)) {
            ModuleLog("populateDeviceVector: identify cmd failed");
            continue;
        }
        handle->activationWithoutReset = ravox12::ActivationWithoutReset(identify.get());
        handle->maxActivationTime = ravox12::MaxActivationTime(identify.get());
        ModuleLog("populateDeviceVector: FRMW BIT4 = " + std::to_string(handle->activationWithoutReset) +
                  " MFTA = " + std::to_string(handle->maxActivationTime));
        std::unique_ptr<CDeviceInfo> device(new (std::nothrow) CDeviceInfo());
        if (!device) {
            ModuleLog("populateDeviceVector: Memory alloc failure");
            continue;
        }
        // The order here is device, sub-device, vendor, sub-vendor, unlike the vendor-first order
        // in which the handle is filled. This call must come before parseNVMEIdentifyData, which
        // looks up the display name by these identifiers.
        device->setPCIInfo(handle->pciDeviceId, handle->subDeviceId, handle->vendorId, handle->subVendorId);
        parseNVMEIdentifyData(identify.get(), device.get());
        // The record holds a plain pointer that it does not own; handleOf turns it back into a
        // handle.
        device->setDeviceHandle(handle);
        device->setStatus(0);
        // Ownership passes to the list only once push_back has succeeded. If it throws, the smart
        // pointer still frees the record.
        devices.push_back(device.get());
        device.release();
    }
    ModuleLog("NVMERavox12Adapter::populateDeviceVector end");
}

void NVMERavox12Adapter::parseNVMEIdentifyData(const uint8_t* identify, CDeviceInfo* device) {
    const std::string model = ravox12::ModelNumber(identify);
    const std::string serial = ravox12::SerialNumber(identify);
    const std::string revision = ravox12::FirmwareRevision(identify);
    // The label is part of the stored value: a serial number S1 becomes "Serial Number: S1".
    device->setEnumId("Serial Number: " + serial);
    device->setVersion(revision);
    // After the PCI identifiers are stored: the display name is the package's marketing name for them.
    setBasicDeviceInfo(device, model, "FRMW");
    ModuleLog("parseNVMEIdentifyData: modelNumber = " + model);
    ModuleLog("parseNVMEIdentifyData: serialNumber = " + serial);
    ModuleLog("parseNVMEIdentifyData: fwRevision = " + revision);
}

bool NVMERavox12Adapter::sendFirmwareControllerIdentifyCmd(uint32_t ctrlId, uint32_t deviceId,
                                                           std::unique_ptr<uint8_t[]>& identify) {
    ModuleLog("NVMERavox12Adapter::sendFirmwareControllerIdentifyCmd start");
    // The empty parentheses zero the buffer, so a command that brings no data back leaves zeros
    // and not stale memory.
    identify.reset(new (std::nothrow) uint8_t[ravox12::kIdentifySize]());
    uint8_t frame[ravox12::kEncapFrameSize];
    ravox12::BuildIdentifyFrame(frame, deviceId);
    bool result = false;
    if (!identify) {
        ModuleLog("ERROR: sendFirmwareControllerIdentifyCmd: could not allocate the identify buffer");
    } else if (uint32_t code = m_talker.PopulateSL8Command(ctrlId, 2, kPassThruFlags, kNvmeEncapPassThru);
               code == kSuccess) {
        // Buffer 0 carries the command frame to the library and buffer 1 brings the Identify data
        // back. They are passed by address, so the frame, the data and this array must all stay
        // alive until ProcessLibCommand8 returns.
        _SL8_DATA_BUF_T buffers[2];
        m_talker.PopulateDataBuffer(buffers, 0, reinterpret_cast<uintptr_t>(frame), sizeof frame, kToLibrary);
        m_talker.PopulateDataBuffer(buffers, 1, reinterpret_cast<uintptr_t>(identify.get()), ravox12::kIdentifySize,
                                    kFromLibrary);
        code = m_talker.ProcessLibCommand8(m_talker.commandRecord());
        // Refers to the talker's own command record, so it has to be read before another command
        // is prepared there.
        const _SL8_RSP_STATUS_T& status = m_talker.commandRecord()->status;
        uint32_t nvmeStatus = 0;
        // Success is checked at three levels in turn: the return code of the call, the library's
        // status in the response, and then the drive's own NVMe status. The data counts only when
        // all three are good.
        if (code != kSuccess || Get32(status.bytes, status::kSLStatus) != 0) {
            dumpStorelibStatus(callBackLogger, status, kNvmeEncapPassThru);
            ModuleLog("sendFirmwareControllerIdentifyCmd: non zero storelib status");
        } else if (ravox12::NvmeCommandFailed(status, nvmeStatus)) {
            // Delivered, but the drive failed it: the Identify data is blank, not the drive's.
            dumpStorelibStatus(callBackLogger, status, kNvmeEncapPassThru);
            // A command can count as failed with a status of 0, which is logged as "unknown" and
            // not as a number that looks like success.
            ModuleLog("sendFirmwareControllerIdentifyCmd: Identify controller failed in the drive, NVMe status = " +
                      (nvmeStatus != 0 ? storelib::HexNumber(nvmeStatus) : std::string("unknown")));
        } else {
            result = true;
        }
    } else {
        ModuleLog("sendFirmwareControllerIdentifyCmd: non zero storelib status");
    }
    ModuleLog("NVMERavox12Adapter::sendFirmwareControllerIdentifyCmd exit");
    return result;
}

// Compares addresses and never follows the record's pointer, so a record with no handle, or with
// one this adapter did not make, gives null.
ravoxDeviceHandle* NVMERavox12Adapter::handleOf(const CDeviceInfo& device) const {
    const void* handle = device.getDeviceHandle();
    for (const auto& owned : m_handles) {
        if (owned.get() == handle) return owned.get();
    }
    return nullptr;
}

}  // namespace RAVOX12_ATTACHED

namespace {

// Sole owner of the adapter and, through it, of the drive handles. It has to live as long as the
// handles in the discovered records are used.
class CRavox12Family : public IRaidDriveFamily {
public:
    explicit CRavox12Family(std::unique_ptr<RAVOX12_ATTACHED::NVMERavox12Adapter> adapter)
        : m_adapter(std::move(adapter)) {}

    bool DiscoverRAIDNVMeDevices(DeviceList& devices) override {
        // The list may already hold records, so only growth counts: 3 before and 5 after is true,
        // 3 and 3 is false.
        const std::size_t before = devices.size();
        m_adapter->DiscoverRavox12RAIDNVMeDevices(devices);
        return devices.size() > before;
    }
    bool UpdateRAIDNVMeDevices(DeviceList& devices, std::string imagePath) override {
        return m_adapter->UpdateRavox12RAIDNVMeDevices(devices, imagePath);
    }

private:
    std::unique_ptr<RAVOX12_ATTACHED::NVMERavox12Adapter> m_adapter;
};

}  // namespace

std::unique_ptr<IRaidDriveFamily> CreateRavox12Family() {
    std::unique_ptr<RAVOX12_ATTACHED::NVMERavox12Adapter> adapter(new (std::nothrow)
                                                                      RAVOX12_ATTACHED::NVMERavox12Adapter());
    // The adapter is allocated without throwing, so a lack of memory shows as null here and is
    // passed on as a null family that the caller must test for.
    if (!adapter) {
        ModuleLog("ERROR: CreateRavox12Family: could not create the Ravox 12 adapter");
        return nullptr;
    }
    return std::make_unique<CRavox12Family>(std::move(adapter));
}
