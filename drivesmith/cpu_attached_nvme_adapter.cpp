/*
 * Lists and flashes NVMe drives attached to the processor, through a vendor library loaded at run
 * time. Discovery comes first: it installs the access component, loads a library, resolves its
 * functions and turns each drive found into a CDeviceInfo record. The update then takes those
 * records, drops the unsupported ones, and flashes the rest one by one, using the PCI address
 * stored in each. Stop requests are checked between steps and between drives, not inside a flash.
 * The adapter is a single shared object, and destroying the family object at the end of the file
 * unloads the library and removes the component.
 */
#include "drivesmith/cpu_attached_nvme_adapter.h"

#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/library_entry.h"
#include "drivesmith/nvme_common_utils.h"
#include "drivesmith/nvme_update_result.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/strutil/string_utils.h"

#include <new>

namespace CPU_ATTACHED {

namespace {

constexpr char kSource[] = "NVMeAdapter.cpp";

void debug(uint32_t line, const std::string& text) { CLogger::GetInstance()->log(kSource, line, text); }

// PCI vendor of the boot cards (TOSK) that sit on the same lanes and answer as NVMe controllers; never flashed
// with a drive image, so never listed.
constexpr uint16_t kBootCardVendorId = 0x1B4B;

// The library's general failure: what a call that let an exception out counts as.
constexpr uint32_t kGeneralFailure = 0x20000001;

// The cast checks nothing: the type asked for must match the function the library really exports.
// A name that was not found has to be caught by the caller, as Initialize does.
template <typename Function>
Function resolve(void* handle, const char* name) {
    return reinterpret_cast<Function>(CPlatformLayer::GetProcAddress(handle, name));
}

}  // namespace

CNVMeAdapter* CNVMeAdapter::m_ptrInstance = nullptr;
const char* const CNVMeAdapter::strNVMeLibrary[2] = {"./libmerrow.so", "./libhollin.so"};

CNVMeAdapter* CNVMeAdapter::GetInstance() {
    if (m_ptrInstance == nullptr) m_ptrInstance = new (std::nothrow) CNVMeAdapter();
    return m_ptrInstance;
}

// Clearing the pointer lets a later GetInstance build a new adapter, which starts uninitialised.
void CNVMeAdapter::DeleteInstance() {
    delete m_ptrInstance;
    m_ptrInstance = nullptr;
}

CNVMeAdapter::~CNVMeAdapter() {
    // These point into the library's code, so they are cleared before it is unloaded.
    m_fncNVMEDiscoverDrives = nullptr;
    m_fncNVMEGetDriveInfo = nullptr;
    m_fncNVMEUpdateFirmware = nullptr;
    m_fncNVMEDeleteDrives = nullptr;
    if (m_pLibraryHandle != nullptr) {
        // A library that let an exception out stays loaded (library_entry.h).
        if (LibraryOutOfUse(m_strLibraryName)) {
            debug(__LINE__, "INFO: " + m_strLibraryName + " stays loaded: it let an exception out");
        } else {
            CPlatformLayer::FreeLibrary(m_pLibraryHandle);
        }
        m_pLibraryHandle = nullptr;
    }
    // Comes after the library is released, the reverse of the order in Initialize. It runs only
    // when this adapter's own install succeeded.
    if (m_bZarnInstalled) {
        if (CPlatformLayer::UninstallZarn() == 0) {
            debug(__LINE__, "INFO: Zarn uninstalled successfully");
        } else {
            debug(__LINE__, "ERROR: Failed to uninstall Zarn");
        }
    }
}

std::string CNVMeAdapter::getLibraryName() {
    return ChooseNVMeLibrary(std::vector<std::string>(std::begin(strNVMeLibrary), std::end(strNVMeLibrary)));
}

// Takes the handle by reference so that the member itself becomes null; the destructor then skips
// the library instead of freeing it a second time.
void CNVMeAdapter::releaseNVMELibrary(void*& handle) {
    if (!LibraryOutOfUse(m_strLibraryName)) CPlatformLayer::FreeLibrary(handle);
    handle = nullptr;
    m_fncNVMEDiscoverDrives = nullptr;
    m_fncNVMEGetDriveInfo = nullptr;
    m_fncNVMEUpdateFirmware = nullptr;
    m_fncNVMEDeleteDrives = nullptr;
}

bool CNVMeAdapter::getFirmwareRevision(_NVME_ZORV_BDF& bdf, std::string& revision) {
    return ReadFirmwareRevision(m_strLibraryName, m_fncNVMEGetDriveInfo, bdf, revision);
}

// Runs install, library choice, load and function lookup in that order, and sets m_bInitialized
// only when all have succeeded. A failure returns false and leaves the adapter ready for another
// try, which repeats everything but a successful install.
bool CNVMeAdapter::Initialize() {
    if (m_bInitialized) return true;

    // Installed once per adapter: a retry after a failed initialisation must not count a second install that
    // the one uninstall at destruction would leave standing.
    if (!m_bZarnInstalled) {
        if (CPlatformLayer::InstallZarn() != 0) {
            // Not "no drive": without the component no processor-attached drive can be reached at all.
            debug(__LINE__, "ERROR: Failed to install Zarn; processor-attached NVMe drives cannot be inventoried "
                            "or updated");
            return false;
        }
        m_bZarnInstalled = true;
    }
    // The install script ran whole; a stop that came meanwhile leaves the library unloaded and every drive
    // untouched (the component is still removed at the end).
    if (SkipForStop("loading the NVMe library and the drives' discovery")) return false;

    const std::string library = getLibraryName();
    if (library.empty()) {
        m_pLibraryHandle = nullptr;
        debug(__LINE__, "ERROR: No NVMe library lists a drive; no inventory can be taken through it");
        return false;
    }
    // Stored before the load because releaseNVMELibrary, the destructor and the calls into the
    // library all use this name to ask or record whether the library let an exception out.
    m_strLibraryName = library;
    m_pLibraryHandle = CPlatformLayer::Load_Library(library);
    if (m_pLibraryHandle == nullptr) {
        debug(__LINE__, "ERROR: No NVMe library lists a drive; no inventory can be taken through it");
        return false;
    }
    m_fncNVMEDiscoverDrives = resolve<PFN_NVMEDiscoverDrives>(m_pLibraryHandle, kNVMEDiscoverDrives);
    m_fncNVMEGetDriveInfo = resolve<PFN_NVMEGetDriveInfo>(m_pLibraryHandle, kNVMEGetDriveInfo);
    m_fncNVMEUpdateFirmware = resolve<PFN_NVMEUpdateFirmware>(m_pLibraryHandle, kNVMEUpdateFirmware);
    m_fncNVMEDeleteDrives = resolve<PFN_NVMEDeleteDrives>(m_pLibraryHandle, kNVMEDeleteDrives);
    // NVMEDeleteDrives is not tested here: a library without it is still accepted.
    if (m_fncNVMEDiscoverDrives == nullptr || m_fncNVMEGetDriveInfo == nullptr || m_fncNVMEUpdateFirmware == nullptr) {
        debug(__LINE__, "ERROR: " + library + " lacks a required function: NVMEDiscoverDrives " +
                            (m_fncNVMEDiscoverDrives ? "found" : "missing") + ", NVMEGetDriveInfo " +
                            (m_fncNVMEGetDriveInfo ? "found" : "missing") + ", NVMEUpdateFirmware " +
                            (m_fncNVMEUpdateFirmware ? "found" : "missing"));
        releaseNVMELibrary(m_pLibraryHandle);
        return false;
    }
    debug(__LINE__, "INFO: " + library + " loaded with every required function");
    m_bInitialized = true;
    return true;
}

bool CNVMeAdapter::DiscoverNVMeDevices(std::vector<CDeviceInfo*>& devices) {
    if (!Initialize()) {
        // When a stop was recorded, the failure was asked for and is not logged as an error.
        if (RecordedStop() == 0) debug(__LINE__, "ERROR: NVMe adapter could not be initialised");
        return false;
    }
    DiscoveredDrives found = DiscoverDrives(m_strLibraryName, m_fncNVMEDiscoverDrives, m_fncNVMEDeleteDrives);
    if (found.result != 0) {
        debug(__LINE__, "ERROR: NVMEDiscoverDrives failed with " + ResultCodeText(found.result));
        return false;
    }

    bool appended = false;
    for (size_t i = 0; i < found.drives.size(); ++i) {
        // Leaves the loop but keeps the records appended so far, so the result can still be true
        // after a stop.
        if (SkipForStop("the discovery of the remaining NVMe drives")) break;
        _NVME_DISCOVERED_DRIVE& drive = found.drives[i];
        debug(__LINE__, "INFO: Found NVMe drive " + std::to_string(i));
        if (drive.vendorId == kBootCardVendorId) {
            debug(__LINE__, "INFO: Skipping " + AddressText(drive.bdf) + ", a boot card rather than a drive");
            continue;
        }
        CDeviceInfo* device = new (std::nothrow) CDeviceInfo();
        if (device == nullptr) {
            debug(__LINE__, "ERROR: Creating CDeviceInfo instance failed!");
            break;
        }
        device->setPCIInfo(drive.deviceId, drive.subsystemDeviceId, drive.vendorId, drive.subsystemVendorId);
        device->setBDFInfo(drive.bdf.bus, drive.bdf.device, drive.bdf.function, drive.bdf.domain);

        // The serial and model numbers come from fixed-size fields, so the text is extracted first
        // and its padding trimmed after.
        const std::string serial = CStringUtils::trim_string(FixedFieldText(drive.serialNumber));
        const std::string model = CStringUtils::trim_string(FixedFieldText(drive.modelNumber));
        m_strDeviceName = "Drivesmith Model Number: " + model;
        debug(__LINE__, m_strDeviceName);
        device->setEnumId("Serial Number: " + serial);
        debug(__LINE__, "Drivesmith Serial Number: " + serial);

        std::string revision;
        // A drive whose revision cannot be read is still listed, with status 0 and "Success"; only
        // its version shows the difference.
        if (!getFirmwareRevision(drive.bdf, revision)) {
            debug(__LINE__, "ERROR: Firmware revision of " + AddressText(drive.bdf) + " could not be read");
        }
        device->setStatus(0);
        device->setErrorMsg("Success");
        device->setVersion(CStringUtils::trim_string(revision));

        setBasicDeviceInfo(device, m_strDeviceName, m_strComponentType);
        // The record was allocated here and is not deleted by this class; the caller's list holds
        // the pointer from now on.
        devices.push_back(device);
        appended = true;
    }
    return appended;
}

bool CNVMeAdapter::UpdateNVMeDevices(std::vector<CDeviceInfo*>& devices, std::string imagePath) {
    // Shortens the caller's list in place, so the loop and the totals below count supported drives
    // only. With none left, the loop does nothing and the method returns false.
    if (FilterSupportedDeviceInfo(devices)) {
        debug(__LINE__, "INFO: Supported NVMe drives found in package.xml");
    } else {
        debug(__LINE__, "INFO: No supported NVMe drive found in package.xml");
    }
    if (!m_bInitialized || m_fncNVMEUpdateFirmware == nullptr) {
        // Never reached after a discovery that listed drives; should it be, no drive left may read as updated.
        debug(__LINE__, "ERROR: NVMe adapter is not initialised; no drive is updated");
        for (CDeviceInfo* device : devices) ApplyUpdateOutcome(*device, MapUpdateResult(0x20000001));
        return false;
    }

    size_t updated = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        // The drive before took its image while a stop came: no further drive is touched.
        if (EndFamilyOnFlashStop(devices, i)) break;
        CDeviceInfo* device = devices[i];
        const _BDFInfo location = device->getBDFInfo();
        // The library gets its address structure rebuilt from the record, the reverse of
        // setBDFInfo during discovery.
        _NVME_ZORV_BDF bdf{};
        bdf.domain = location.domain;
        bdf.bus = location.bus;
        bdf.device = location.device;
        bdf.function = location.function;

        // Declared outside the block so that the result outlives the hold, which ends at the
        // closing brace, before any logging or bookkeeping.
        uint32_t result;
        {
            // The library downloads and commits the image in one call: nothing may end the module inside it.
            const CFlashSignalHold held;
            // If the library lets an exception out, the result is kGeneralFailure, so the drive
            // goes through the same failure path as one the library itself reports as failed.
            result = CallLibraryEntry(m_strLibraryName, kNVMEUpdateFirmware, kGeneralFailure, m_fncNVMEUpdateFirmware,
                                      &bdf, imagePath.c_str());
        }
        debug(__LINE__, "INFO: NVMEUpdateFirmware for " + AddressText(bdf) + " returned " + ResultCodeText(result));
        const UpdateOutcome outcome = MapUpdateResult(result);
        // Recorded for success and failure alike, since the return value says nothing about a
        // single drive. A failure does not end the loop.
        ApplyUpdateOutcome(*device, outcome);
        if (outcome.updated) {
            ++updated;
            // Known to have taken its image: the package learns so now, before the next drive.
            RecordImageTaken(*device);
        } else {
            debug(__LINE__,
                  "ERROR: Firmware update of " + AddressText(bdf) + " failed with code " + ResultCodeText(result));
        }
    }
    debug(__LINE__, "INFO: Updated " + std::to_string(updated) + " of " + std::to_string(devices.size()) +
                        " NVMe drives");
    // One success is enough: with 1 of 3 drives updated this is true, and the two failures show
    // only in their records and the log.
    return updated > 0;
}

}  // namespace CPU_ATTACHED

namespace {

// One driver's view of the process-wide adapter.
class CCpuAttachedFamily : public ICpuAttachedFamily {
public:
    explicit CCpuAttachedFamily(CPU_ATTACHED::CNVMeAdapter* adapter) : m_pAdapter(adapter) {}
    // Deletes the adapter that every family object shares, so a second one alive at that moment
    // would be left with a dangling pointer. Only one may exist at a time.
    ~CCpuAttachedFamily() override { CPU_ATTACHED::CNVMeAdapter::DeleteInstance(); }

    bool DiscoverNVMeDevices(DeviceList& devices) override { return m_pAdapter->DiscoverNVMeDevices(devices); }
    bool UpdateNVMeDevices(DeviceList& devices, std::string imagePath) override {
        return m_pAdapter->UpdateNVMeDevices(devices, std::move(imagePath));
    }

private:
    CPU_ATTACHED::CNVMeAdapter* m_pAdapter;
};

}  // namespace

std::unique_ptr<ICpuAttachedFamily> CreateCpuAttachedFamily() {
    CPU_ATTACHED::CNVMeAdapter* adapter = CPU_ATTACHED::CNVMeAdapter::GetInstance();
    if (adapter == nullptr) return nullptr;
    return std::make_unique<CCpuAttachedFamily>(adapter);
}
