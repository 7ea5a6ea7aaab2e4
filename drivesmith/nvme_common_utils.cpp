/*
 * Prepares the drive records for an update, cuts the list down to what may be flashed, and reports
 * what became of the drives. The lists hold plain pointers that own their records, so a record
 * taken out of a list here is deleted on the spot. FilterSupportedDeviceInfo narrows a list by
 * package.xml, EndFamilyOnFlashStop cuts it short when a stop is recorded, RecordImageTaken notes
 * a flashed drive, and generateXML writes the final document. The cause of the first failed
 * document outlives its call in a file-level string until TakeResultDocumentFailure fetches it.
 */
#include "drivesmith/nvme_common_utils.h"

#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/module_log.h"
#include "yrsa_YrsaBaseUtils/strutil/string_utils.h"
#include "yrsa_YrsaBaseUtils/swcomponent/software_component_info.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

namespace {

std::string ids_text(const SPCIInfo& ids) {
    return "DeviceID = " + ids.deviceID + " SubDeviceID = " + ids.subDeviceID + " VendorID = " + ids.vendorID +
           " SubVendorID = " + ids.subVendorID;
}

// Drives report their identifiers in lower case without leading zeros, package.xml in upper case and padded:
// only the numbers count.
bool same_ids(const SPCIInfo& drive, const SPCIInfo& supported) {
    // All four numbers must agree: "1f" and "001F" are both 31 and match, but a drive that differs
    // only in a subsystem identifier counts as unsupported.
    return CStringUtils::Hex2Dec(drive.deviceID) == CStringUtils::Hex2Dec(supported.deviceID) &&
           CStringUtils::Hex2Dec(drive.subDeviceID) == CStringUtils::Hex2Dec(supported.subDeviceID) &&
           CStringUtils::Hex2Dec(drive.vendorID) == CStringUtils::Hex2Dec(supported.vendorID) &&
           CStringUtils::Hex2Dec(drive.subVendorID) == CStringUtils::Hex2Dec(supported.subVendorID);
}

}  // namespace

void setBasicDeviceInfo(CDeviceInfo* device, std::string deviceName, std::string componentType) {
    ModuleLog("NVMECommonUtils::setBasicDeviceInfo device name " + deviceName + ", component type " + componentType);
    // Passed on without a move, because the name may still be needed below as the display name.
    device->setDeviceName(deviceName);
    device->setComponentType(std::move(componentType));
    device->setDeviceType(DEVICE_TYPE_PCI);

    std::string marketingName;
    {
        CSoftwareComponentInfo package;
        // The lookup goes by the record's PCI identifiers, so these must be stored before this
        // function is called.
        marketingName = package.getMarketingNameForPCIDevice(device->getPCIInfo());
    }
    ModuleLog("NVMECommonUtils::setBasicDeviceInfo marketing name from package.xml: " + marketingName);
    device->setDisplay(marketingName.empty() ? std::move(deviceName) : std::move(marketingName));
}

std::vector<SPCIInfo> GetSupportedPCIDevicesFrmPkgXML() {
    CSoftwareComponentInfo package;
    return package.GetSupportedDevices();
}

bool FilterSupportedDeviceInfo(std::vector<CDeviceInfo*>& devices) {
    const std::vector<SPCIInfo> supported = GetSupportedPCIDevicesFrmPkgXML();
    if (supported.empty()) {
        // Without a list of supported devices no drive is known to take this image: flashing any of them could
        // brick it, and leaving them in the list would report drives nobody touched.
        ModuleLog("ERROR: NVMECommonUtils::FilterSupportedDeviceInfo no supported device found in package.xml, or "
                  "the file is missing; none of the " + std::to_string(devices.size()) + " devices is updated");
        // The list owns its records, so clearing it alone would leak them.
        for (CDeviceInfo* device : devices) delete device;
        devices.clear();
        return false;
    }
    ModuleLog("NVMECommonUtils::FilterSupportedDeviceInfo package.xml lists " + std::to_string(supported.size()) +
              " supported devices; the device list holds " + std::to_string(devices.size()));

    // The position in the list as it was handed in, for the log only. It advances on both
    // branches, while the iterator stays in place after a removal.
    size_t element = 0;
    for (auto it = devices.begin(); it != devices.end(); ++element) {
        const SPCIInfo drive = (*it)->getPCIInfo();
        ModuleLog("NVMECommonUtils::FilterSupportedDeviceInfo device: " + ids_text(drive));
        bool matched = false;
        for (const SPCIInfo& entry : supported) {
            ModuleLog("NVMECommonUtils::FilterSupportedDeviceInfo supported: " + ids_text(entry));
            if (same_ids(drive, entry)) {
                matched = true;
                break;
            }
        }
        if (matched) {
            ModuleLog("NVMECommonUtils::FilterSupportedDeviceInfo element " + std::to_string(element) +
                      " matches the package");
            ++it;
        } else {
            ModuleLog("NVMECommonUtils::FilterSupportedDeviceInfo element " + std::to_string(element) +
                      " is not supported by the package; skipped");
            // The record is deleted first, since erase drops the list's pointer to it. Erase
            // returns the next position, so nothing is skipped: with A, B, C and B unsupported,
            // the iterator then stands on C and element becomes 2.
            delete *it;
            it = devices.erase(it);
        }
    }
    ModuleLog("NVMECommonUtils::FilterSupportedDeviceInfo devices left after filtering: " +
              std::to_string(devices.size()));
    return !devices.empty();
}

bool EndFamilyOnFlashStop(std::vector<CDeviceInfo*>& devices, size_t handled) {
    const int signal = RecordedStop();
    if (signal == 0) return false;
    // The limit keeps the resize below from growing the list with null pointers when handled
    // exceeds its size. With 5 records and 2 handled, records 2 to 4 are deleted and two stay.
    const size_t kept = std::min(handled, devices.size());
    ModuleLog("INFO: Signal " + std::to_string(signal) +
              (StopCameDuringAFlash() ? " came during a drive's flash; " : " was received; ") +
              std::to_string(devices.size() - kept) + " further drives are neither updated nor reported");
    for (size_t i = kept; i < devices.size(); ++i) delete devices[i];
    devices.resize(kept);
    return true;
}

void RecordImageTaken(const CDeviceInfo& device) {
    sysio::RecordedDrive drive;
    drive.device = device.getDisplay();
    drive.application = device.getDeviceName();
    drive.version = device.getVersion();
    // The power cycle is tested first because a record can carry both flags: update result 2 sets
    // both, and a plain reboot would then understate what the drive needs. With neither flag the
    // reset keeps its default.
    if (device.getColdPowerCycleRequired()) drive.reset = sysio::RecordedDrive::Reset::PowerCycle;
    else if (device.getRebootRequired()) drive.reset = sysio::RecordedDrive::Reset::Reboot;
    // The package still reads the document for the drive; a record it cannot have costs the run nothing else.
    if (const int error = sysio::record_main_fact(sysio::main_drive_line(drive)); error != 0)
        ModuleLog("ERROR: NVMECommonUtils::RecordImageTaken the package's record of the run could not name " +
                  drive.device + ": " + std::strerror(error));
}

void setErrorDeviceInfo(std::vector<CDeviceInfo*>& devices, const char* message) {
    try {
        // The smart pointer owns the record until the list has it. If the list cannot grow, the
        // exception frees the record and leaves the list as it was, which is why release comes
        // after push_back.
        auto record = std::make_unique<CDeviceInfo>();
        record->setStatus(2);
        record->setErrorMsg(message != nullptr ? message : "");
        devices.push_back(record.get());
        record.release();
    } catch (const std::bad_alloc& e) {
        // The function returns nothing, so a caller learns of the missing record only by looking
        // at the list.
        ModuleLog(std::string("NVMECommonUtils::setErrorDeviceInfo bad allocation exception ") + e.what());
    }
}

namespace {

// The first failure only: the one the module's end reports.
std::string g_documentFailure;

}  // namespace

bool generateXML(const std::unique_ptr<IDeviceXMLWriter>& writer, std::vector<CDeviceInfo*>& devices,
                 const std::string& outputFileName) {
    const std::string destination = DocumentDestination(outputFileName);
    bool written = false;
    std::string cause;
    if (!writer) {
        // A missing writer is reported as lack of memory, with the system's text for ENOMEM.
        cause = destination + ": " + std::strerror(ENOMEM);
    } else {
        // Exceptions from the writer end here and become a cause text, so the caller sees false
        // and can go on to its end steps.
        try {
            written = writer->GetXML(devices, outputFileName);
            if (!written) cause = writer->Failure();
        } catch (const std::bad_alloc&) {
            cause = destination + ": " + std::strerror(ENOMEM);
        } catch (const std::exception& e) {
            cause = destination + ": " + e.what();
        } catch (...) {
            cause = destination + ": an unknown error";
        }
        // A failure must not end with an empty cause, because an empty g_documentFailure means
        // that no document failed.
        if (!written && cause.empty()) cause = destination + ": the document was not written whole";
    }
    if (!written) {
        // A writer that failed part-way may not have taken back what it left.
        DiscardDocumentAt(outputFileName);
        ModuleLog("ERROR: NVMECommonUtils::generateXML the result document could not be written: " + cause);
        // Later failures are logged but do not replace the first cause.
        if (g_documentFailure.empty()) g_documentFailure = cause;
    } else if (devices.empty()) {
        // An empty list is worth a warning but still counts as written, so the function returns
        // true.
        ModuleLog("WARNING: NVMECommonUtils::generateXML result document written for an empty device list");
    } else {
        ModuleLog("NVMECommonUtils::generateXML result document written");
    }
    return written;
}

// Hands the text out and leaves an empty string behind, so a second call returns nothing unless
// another document has failed in between, which is then recorded as a first failure again.
std::string TakeResultDocumentFailure() { return std::exchange(g_documentFailure, {}); }
