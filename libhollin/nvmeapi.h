/* libhollin: NVMe admin commands for drives on the processor's PCIe lanes, through the kernel's NVMe driver.
 *
 * Plain C interface: hosts load the library at run time and resolve these names, so the record layouts below
 * are part of the binary interface (natural alignment, x86-64, little-endian) and never change.
 *
 * Calling order: NVMEDiscoverDrives lists the controllers with their PCI addresses; every other drive call takes
 * such an address and checks it again against a fresh listing, so an address stays usable only while its
 * controller is present. Nothing is cached between calls.
 *
 * Ownership: the discovery array and its records belong to the caller, released with NVMEDeleteDrives; a log
 * page from NVMEGetLogPage is released with NVMEDeleteLogPage. Every other buffer is the caller's: path outputs
 * are 256 bytes, the mount-point buffer 512 bytes. Fixed-width text fields carry no terminator when the text
 * fills the field: bound every read of them by the field's width.
 */
#ifndef LIBHOLLIN_NVMEAPI_H
#define LIBHOLLIN_NVMEAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stat;
struct FTW;

#if defined(__GNUC__)
#define HOLLIN_API __attribute__((visibility("default")))
#else
#define HOLLIN_API
#endif

/* PCI location of a drive: domain (segment), bus, device 0-31, function 0-7. */
typedef struct _NVME_ZORV_BDF {
    uint16_t domain;
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint8_t reserved;
} NVME_ZORV_BDF;

/* One controller found by NVMEDiscoverDrives. */
typedef struct _NVME_DISCOVERED_DRIVE {
    uint16_t subsystemVendorId;
    uint16_t subsystemDeviceId;
    uint16_t vendorId;
    uint16_t deviceId;
    NVME_ZORV_BDF bdf;
    uint8_t reserved[2];
    uint32_t field16; /* always 1 */
    uint16_t specVersionMinor;
    uint16_t specVersionMajor;
    uint32_t field24; /* always 1 */
    char modelNumber[40];
    char serialNumber[20];
} NVME_DISCOVERED_DRIVE;

/* Details of one drive. Pass it zero-filled: fields whose capability is absent are not written. */
typedef struct _NVME_DRIVE_INFO {
    char firmwareRevision[8];
    uint64_t capacity;         /* bytes */
    uint32_t eraseSupport;     /* bit 0 format with crypto erase, bit 1 sanitize crypto erase */
    uint32_t telemetrySupport; /* 1 when the telemetry log pages are supported */
    uint32_t maxLinkSpeed;
    uint32_t maxLinkWidth;
    uint32_t currentLinkSpeed;
    uint32_t negotiatedLinkWidth;
    uint32_t formFactor;
    char slotLabel[40];
} NVME_DRIVE_INFO;

typedef struct _NVME_DRIVER_INFO {
    char name[256];
    char version[32];
} NVME_DRIVER_INFO;

typedef struct _NVME_MOUNT_STATUS {
    uint8_t mounted;
    char* mountPoint; /* the caller's 512-byte buffer */
    uint8_t inUse;
} NVME_MOUNT_STATUS;

/* PCI identifiers and link values from the configuration space. */
typedef struct _NVME_PCI_INFO {
    uint16_t deviceId;
    uint16_t vendorId;
    uint16_t subsystemDeviceId;
    uint16_t subsystemVendorId;
    uint8_t maxLinkWidth;
    uint8_t maxLinkSpeed;
    uint8_t negotiatedLinkWidth;
    uint8_t currentLinkSpeed;
} NVME_PCI_INFO;

/* Discovery and drive information. */
HOLLIN_API uint32_t NVMEDiscoverDrives(int* count, NVME_DISCOVERED_DRIVE*** list);
HOLLIN_API void NVMEDeleteDrives(uint32_t count, NVME_DISCOVERED_DRIVE*** list);
HOLLIN_API uint32_t NVMEGetDriveInfo(const NVME_ZORV_BDF* bdf, NVME_DRIVE_INFO* info);
HOLLIN_API uint32_t NVMEGetDriverInfo(const NVME_ZORV_BDF* bdf, NVME_DRIVER_INFO* info);
HOLLIN_API uint32_t NVMEGetDriveDeviceName(const NVME_ZORV_BDF* bdf, char* path);
HOLLIN_API uint32_t NVMEGetDriveCharDeviceName(const NVME_ZORV_BDF* bdf, char* path);
HOLLIN_API uint32_t MapSubDevIdToFormFactor(uint16_t subsystemDeviceId, int* formFactor);

/* Log pages and telemetry. */
HOLLIN_API uint32_t NVMEGetLogPage(const NVME_ZORV_BDF* bdf, uint32_t type, void** page, uint32_t* size);
HOLLIN_API uint32_t NVMEDeleteLogPage(void** page);
HOLLIN_API uint32_t NVMEGetTelemetryLogPage(const NVME_ZORV_BDF* bdf, const char* outputFile);
HOLLIN_API uint32_t NVMESetStopFlag(void);
HOLLIN_API uint32_t nvme_get_telemetry_log(const NVME_ZORV_BDF* bdf, void* buffer, uint64_t length, uint64_t offset,
                                           const char* charDevice);

/* Support functions: address checks, PCI configuration, identify and completion status. */
HOLLIN_API uint32_t is_valid_bdf(const NVME_ZORV_BDF* bdf);
HOLLIN_API uint32_t pcie_config_read(const NVME_ZORV_BDF* bdf, uint16_t offset, uint8_t width);
HOLLIN_API uint32_t get_pci_info(const NVME_ZORV_BDF* bdf, NVME_PCI_INFO* info);
HOLLIN_API uint32_t populate_bay_slot_from_dsm_label(const NVME_ZORV_BDF* bdf, NVME_DRIVE_INFO* info);
/* slotName: the caller's zero-filled buffer of 256 bytes. */
HOLLIN_API uint32_t get_phy_slot(const NVME_ZORV_BDF* bdf, char* slotName);
HOLLIN_API uint32_t get_identify_data(const char* devicePath, void* buffer);
HOLLIN_API uint32_t get_namespace_data(const char* devicePath, void* buffer, uint32_t namespaceId, int unused);
HOLLIN_API uint32_t get_nvme_drive_spec_version(const char* devicePath, uint32_t ver, uint16_t version[2]);
HOLLIN_API void parse_completion_status_field(uint16_t status, uint8_t fields[2]);
HOLLIN_API void print_last_command(const void* request);
HOLLIN_API uint32_t do_flush(const char* devicePath);

/* Firmware download and activation. NVMEUpdateFirmware returns an update code: 0 active at the next reset, 1 active
 * now, 2 needs an NVM subsystem reset, 3 activation time exceeded, 4 sanitize in progress, 5 prohibited by
 * lockdown, 6 invalid slot, 7 invalid image, 8 overlapping range, 242 null path, 244 no device, 246 image not read
 * completely, 247 no memory, 248 image cannot be opened, 0xFFFFFFFF other NVMe status, 0xEEEEEEEE request rejected
 * by the operating system; or the code of a failed identify or slot log read. */
HOLLIN_API uint32_t NVMEUpdateFirmware(const NVME_ZORV_BDF* bdf, const char* imagePath);
HOLLIN_API uint32_t get_inactive_slot(const NVME_ZORV_BDF* bdf, uint8_t* slot, uint8_t slotCount,
                                      uint8_t slot1ReadOnly);
HOLLIN_API uint32_t download_firmware_chunkwise(const char* charDevice, const char* imagePath,
                                                const NVME_ZORV_BDF* bdf, uint8_t mdts);
HOLLIN_API uint32_t activate_firmware(const char* charDevice, uint8_t slot, uint8_t activateWithoutReset);
HOLLIN_API uint32_t download_firmware(const char* charDevice, const char* imagePath);
HOLLIN_API uint32_t get_mpsmin_val(const NVME_ZORV_BDF* bdf);
/* Sysfs device directory, and the namespace queue directory, of a drive; `out` is a 256-byte buffer, left
 * untouched when nothing is found. */
HOLLIN_API void set_device_path_A(char* out, const NVME_ZORV_BDF* bdf);
HOLLIN_API void set_device_path_B(char* out, const NVME_ZORV_BDF* bdf);
/* The sysfs walk's visitor (nftw): 1 ends the walk on the searched device, 0 goes on. */
HOLLIN_API int path_criteria(const char* path, const struct stat* info, int type, struct FTW* walk);
HOLLIN_API uint32_t get_os_mdts(const char* queueDirectory);

/* Erase, sanitize, shutdown and mount status of a drive's namespace block device. */
HOLLIN_API uint32_t NVMESanitizeErase(const NVME_ZORV_BDF* bdf);
/* mode 0 format with cryptographic erase, 1 format with user data erase, 2 sanitize; others 266. */
HOLLIN_API uint32_t NVMEEraseDrive(const NVME_ZORV_BDF* bdf, int mode);
HOLLIN_API uint32_t NVMEShutdownDrive(const NVME_ZORV_BDF* bdf, int skipFlush);
HOLLIN_API uint32_t NVMEGetMountStatus(const NVME_ZORV_BDF* bdf, NVME_MOUNT_STATUS* status);
HOLLIN_API uint32_t NVMEGetRawIOStatus(const NVME_ZORV_BDF* bdf, int* inUse);
HOLLIN_API uint32_t do_umount(const char* devicePath);
HOLLIN_API uint32_t do_refresh_drive(const char* devicePath);
HOLLIN_API uint32_t turn_off_pci_power(const NVME_ZORV_BDF* bdf);
HOLLIN_API uint32_t check_mount(const char* devicePath, NVME_MOUNT_STATUS* status);
/* 0 when checked (inUse set from the result), 1 when there was nothing to check or the check could not run. */
HOLLIN_API uint32_t IsFileHandleOpen(NVME_MOUNT_STATUS* status);
HOLLIN_API uint32_t check_open_rawio(const char* devicePath, int* inUse);

#ifdef __cplusplus
}
#endif

#endif /* LIBHOLLIN_NVMEAPI_H */
