/* Built as C against the public header alone: prints the records' layout as a C host sees it, and calls two
 * entry points that never touch a drive, to show the library links from C. */
#include "libhollin/nvmeapi.h"

#include <stddef.h>
#include <stdio.h>

/* Writes one line per record with its size and alignment, followed by an indented line for each
   listed member with its byte offset. The numbers are constants of the C compiler that builds the
   probe, so they can be compared with the layout the library asserts for itself. The member lists
   are written by hand, so a new member appears only once a FIELD line is added. */
#define FIELD(type, member) printf("  %s %zu\n", #member, offsetof(type, member))
#define RECORD(type) printf("%s size %zu align %zu\n", #type, sizeof(type), _Alignof(type))

int main(void) {
    /* The struct tag is spelled out, and the # operator prints it as written, so the output line
       begins with "struct _NVME_ZORV_BDF". */
    RECORD(struct _NVME_ZORV_BDF);
    FIELD(struct _NVME_ZORV_BDF, domain);
    FIELD(struct _NVME_ZORV_BDF, bus);
    FIELD(struct _NVME_ZORV_BDF, device);
    FIELD(struct _NVME_ZORV_BDF, function);
    RECORD(struct _NVME_DISCOVERED_DRIVE);
    FIELD(struct _NVME_DISCOVERED_DRIVE, subsystemVendorId);
    FIELD(struct _NVME_DISCOVERED_DRIVE, subsystemDeviceId);
    FIELD(struct _NVME_DISCOVERED_DRIVE, vendorId);
    FIELD(struct _NVME_DISCOVERED_DRIVE, deviceId);
    FIELD(struct _NVME_DISCOVERED_DRIVE, bdf);
    FIELD(struct _NVME_DISCOVERED_DRIVE, field16);
    FIELD(struct _NVME_DISCOVERED_DRIVE, specVersionMinor);
    FIELD(struct _NVME_DISCOVERED_DRIVE, specVersionMajor);
    FIELD(struct _NVME_DISCOVERED_DRIVE, field24);
    FIELD(struct _NVME_DISCOVERED_DRIVE, modelNumber);
    FIELD(struct _NVME_DISCOVERED_DRIVE, serialNumber);
    RECORD(struct _NVME_DRIVE_INFO);
    FIELD(struct _NVME_DRIVE_INFO, firmwareRevision);
    FIELD(struct _NVME_DRIVE_INFO, capacity);
    FIELD(struct _NVME_DRIVE_INFO, eraseSupport);
    FIELD(struct _NVME_DRIVE_INFO, telemetrySupport);
    FIELD(struct _NVME_DRIVE_INFO, maxLinkSpeed);
    FIELD(struct _NVME_DRIVE_INFO, maxLinkWidth);
    FIELD(struct _NVME_DRIVE_INFO, currentLinkSpeed);
    FIELD(struct _NVME_DRIVE_INFO, negotiatedLinkWidth);
    FIELD(struct _NVME_DRIVE_INFO, formFactor);
    FIELD(struct _NVME_DRIVE_INFO, slotLabel);
    RECORD(struct _NVME_DRIVER_INFO);
    FIELD(struct _NVME_DRIVER_INFO, name);
    FIELD(struct _NVME_DRIVER_INFO, version);
    RECORD(struct _NVME_MOUNT_STATUS);
    FIELD(struct _NVME_MOUNT_STATUS, mounted);
    FIELD(struct _NVME_MOUNT_STATUS, mountPoint);
    FIELD(struct _NVME_MOUNT_STATUS, inUse);

    /* Starts at zero so that the printf below has a defined value even if the call stores nothing. */
    int form_factor = 0;
    unsigned mapped = MapSubDevIdToFormFactor(0x1FA6, &form_factor);
    printf("MapSubDevIdToFormFactor 0x1FA6 -> %u %d\n", mapped, form_factor);
    printf("NVMEGetDriveInfo null record -> 0x%X\n", NVMEGetDriveInfo(NULL, NULL));
    /* The exit code is 0 whatever was printed; a layout difference shows only in the output. */
    return 0;
}
