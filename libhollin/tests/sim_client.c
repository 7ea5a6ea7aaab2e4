/* A host process that loads an NVMe library by path at run time, the way the device module does, and prints
 * what it sees: used to drive the test variant of libhollin from a scenario folder.
 *   sim_client <library>                  discovery, drive information and the slot log of every drive
 *   sim_client <library> update <image>   also updates every drive's firmware and checks its mount status */
#include "libhollin/nvmeapi.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef uint32_t (*Discover)(int*, NVME_DISCOVERED_DRIVE***);
typedef void (*Delete)(uint32_t, NVME_DISCOVERED_DRIVE***);
typedef uint32_t (*DriveInfo)(const NVME_ZORV_BDF*, NVME_DRIVE_INFO*);
typedef uint32_t (*LogPage)(const NVME_ZORV_BDF*, uint32_t, void**, uint32_t*);
typedef uint32_t (*DeleteLog)(void**);
typedef uint32_t (*Update)(const NVME_ZORV_BDF*, const char*);
typedef uint32_t (*MountStatus)(const NVME_ZORV_BDF*, NVME_MOUNT_STATUS*);

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && strcmp(argv[2], "update") == 0)) return 2;
    const char* image = argc == 4 ? argv[3] : NULL;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    Discover discover = (Discover)dlsym(library, "NVMEDiscoverDrives");
    Delete delete_drives = (Delete)dlsym(library, "NVMEDeleteDrives");
    DriveInfo drive_info = (DriveInfo)dlsym(library, "NVMEGetDriveInfo");
    LogPage log_page = (LogPage)dlsym(library, "NVMEGetLogPage");
    DeleteLog delete_log = (DeleteLog)dlsym(library, "NVMEDeleteLogPage");
    Update update = (Update)dlsym(library, "NVMEUpdateFirmware");
    MountStatus mount_status = (MountStatus)dlsym(library, "NVMEGetMountStatus");
    if (!discover || !delete_drives || !drive_info || !log_page || !delete_log || !update || !mount_status) return 4;

    int count = 0;
    NVME_DISCOVERED_DRIVE** list = NULL;
    unsigned rc = discover(&count, &list);
    printf("discover %u count %d\n", rc, count);
    for (int i = 0; rc == 0 && i < count; ++i) {
        const NVME_DISCOVERED_DRIVE* d = list[i];
        NVME_DRIVE_INFO info;
        memset(&info, 0, sizeof info);
        unsigned info_rc = drive_info(&d->bdf, &info);
        void* page = NULL;
        uint32_t size = 0;
        unsigned log_rc = log_page(&d->bdf, 3, &page, &size);
        printf("%04x:%02x:%02x.%x %04x:%04x sn=%.20s fr=%.8s info=%u capacity=%llu slots=%u:%u afi=%u\n",
               d->bdf.domain, d->bdf.bus, d->bdf.device, d->bdf.function, d->vendorId, d->deviceId,
               d->serialNumber, info.firmwareRevision, info_rc, (unsigned long long)info.capacity, log_rc, size,
               page ? ((unsigned char*)page)[0] : 0u);
        delete_log(&page);
        if (image != NULL) {
            char mount_point[512];
            NVME_MOUNT_STATUS status;
            memset(&status, 0, sizeof status);
            status.mountPoint = mount_point;
            unsigned update_rc = update(&d->bdf, image);
            unsigned mount_rc = mount_status(&d->bdf, &status);
            printf("  update=%u mount=%u mounted=%u point=%s in_use=%u\n", update_rc, mount_rc, status.mounted,
                   mount_point, status.inUse);
        }
    }
    if (rc == 0) delete_drives((uint32_t)count, &list);
    dlclose(library);
    return 0;
}
