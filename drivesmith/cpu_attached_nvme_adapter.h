#pragma once

#include "drivesmith/drive_families.h"
#include "drivesmith/nvme_access_library.h"
#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include <memory>
#include <string>
#include <vector>

namespace CPU_ATTACHED {

// The adapter for NVMe drives on the processor's PCIe lanes: installs the hardware-access component, loads the
// NVMe access library chosen at run time ("./libmerrow.so", else "./libhollin.so", from the working folder, which
// is the package's extraction folder), lists the drives for the inventory and flashes the package's image into
// the supported ones. One instance per process.
class CNVMeAdapter {
public:
    // Creates the adapter on first use; null when it cannot be allocated.
    static CNVMeAdapter* GetInstance();
    // Destroys the adapter, if any: library unloaded, component uninstalled when this adapter installed it.
    static void DeleteInstance();

    // Appends one record per drive (status 0, "Success", firmware revision or "Not Found"); true when at least
    // one was appended.
    bool DiscoverNVMeDevices(std::vector<CDeviceInfo*>& devices);

    // For records DiscoverNVMeDevices just filled: drops those package.xml does not support, flashes the image
    // into the rest and records each result. True when at least one drive was updated.
    bool UpdateNVMeDevices(std::vector<CDeviceInfo*>& devices, std::string imagePath);

    CNVMeAdapter(const CNVMeAdapter&) = delete;
    CNVMeAdapter& operator=(const CNVMeAdapter&) = delete;

private:
    CNVMeAdapter() = default;
    ~CNVMeAdapter();

    bool Initialize();
    std::string getLibraryName();
    bool getFirmwareRevision(_NVME_ZORV_BDF& bdf, std::string& revision);
    void releaseNVMELibrary(void*& handle);

    static CNVMeAdapter* m_ptrInstance;
    static const char* const strNVMeLibrary[2];

    bool m_bZarnInstalled = false;
    std::string m_strLibraryName;  // as loaded, e.g. "./libmerrow.so"
    void* m_pLibraryHandle = nullptr;
    bool m_bInitialized = false;
    std::string m_strComponentType = "FRMW";
    std::string m_strDeviceName;
    PFN_NVMEDiscoverDrives m_fncNVMEDiscoverDrives = nullptr;
    PFN_NVMEGetDriveInfo m_fncNVMEGetDriveInfo = nullptr;
    PFN_NVMEUpdateFirmware m_fncNVMEUpdateFirmware = nullptr;
    // Optional: hands the discovery lists back to the library that allocated them.
    PFN_NVMEDeleteDrives m_fncNVMEDeleteDrives = nullptr;
};

}  // namespace CPU_ATTACHED

// The processor-attached family of one driver over the process-wide adapter; destroying it ends the adapter.
// Null when the adapter cannot be created.
std::unique_ptr<ICpuAttachedFamily> CreateCpuAttachedFamily();
