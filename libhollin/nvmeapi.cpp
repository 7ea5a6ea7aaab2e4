// The library's entry points for hosts: discovery, drive and driver information, device names, log pages and the
// telemetry export.
#include "libhollin/nvmeapi.h"

#include "libhollin/host_ops.h"
#include "libhollin/nvmeapi_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

using namespace hollin;

// Set from another thread to stop a running telemetry export; never cleared, so every later export in the
// process stops after its header.
std::atomic<int> stopFlag{0};
// Serialises the single telemetry reads, so two exports never overlap one request with another.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

struct TelemetryLock {
    TelemetryLock() { pthread_mutex_lock(&lock); }
    ~TelemetryLock() { pthread_mutex_unlock(&lock); }
    TelemetryLock(const TelemetryLock&) = delete;
    TelemetryLock& operator=(const TelemetryLock&) = delete;
};

void free_records(NVME_DISCOVERED_DRIVE** array, size_t count) {
    for (size_t i = 0; i < count; ++i) free(array[i]);
    free(array);
}

// Capacity of a single-namespace drive: NSZE blocks of the LBA format in use. False for values no drive can
// have (a block size beyond 2^63, or a product that does not fit 64 bits).
bool namespace_capacity(const uint8_t* ns, uint64_t& capacity) {
    uint64_t blocks = le64(ns + kNsNsze);
    unsigned format = ns[kNsFlbas] & 0xF;
    unsigned lbads = ns[kNsLbaf + format * 4 + 2];
    if (lbads >= 64) return false;
    if (blocks != 0 && blocks > (UINT64_MAX >> lbads)) return false;
    capacity = blocks << lbads;
    return true;
}

bool write_all(int fd, const void* data, size_t length) {
    return write(fd, data, length) == static_cast<ssize_t>(length);
}

}  // namespace

uint32_t hollin::telemetry_read_locked(void* buffer, uint64_t length, uint64_t offset, const char* node) {
    TelemetryLock held;
    return nvme_get_telemetry_log(nullptr, buffer, length, offset, node);
}

extern "C" {

uint32_t NVMEDiscoverDrives(int* count, NVME_DISCOVERED_DRIVE*** list) {
    if (count == nullptr || list == nullptr) return kGeneralFailure;
    *count = 0;
    Array<ListedController> controllers;
    if (list_controllers(controllers) != kOk) return kGeneralFailure;

    size_t slots = controllers.count;
    auto** array =
        static_cast<NVME_DISCOVERED_DRIVE**>(calloc(slots == 0 ? 1 : slots, sizeof(NVME_DISCOVERED_DRIVE*)));
    if (array == nullptr) return kGeneralFailure;
    for (size_t i = 0; i < slots; ++i) {
        array[i] = static_cast<NVME_DISCOVERED_DRIVE*>(calloc(1, sizeof(NVME_DISCOVERED_DRIVE)));
        if (array[i] == nullptr) {
            free_records(array, slots);
            return kGeneralFailure;
        }
    }

    size_t filled = 0;
    for (size_t i = 0; i < controllers.count; ++i) {
        NVME_ZORV_BDF bdf;
        if (resolve_controller(controllers.items[i], bdf) != Resolve::Found) continue;
        NVME_DISCOVERED_DRIVE& record = *array[filled];
        memset(&record, 0, sizeof record);  // a controller whose identify failed may have left its ids here
        record.bdf = bdf;
        record.field16 = 1;
        record.field24 = 1;
        NVME_PCI_INFO pci{};
        uint32_t rc = get_pci_info(&bdf, &pci);
        if (rc != kOk) {
            free_records(array, slots);
            return rc;
        }
        record.subsystemVendorId = pci.subsystemVendorId;
        record.subsystemDeviceId = pci.subsystemDeviceId;
        record.vendorId = pci.vendorId;
        record.deviceId = pci.deviceId;

        char node[64];
        snprintf(node, sizeof node, "/dev/%s", controllers.items[i].name);
        uint8_t id[kIdentifySize] = {};
        // A controller that cannot identify itself is left out; the next one takes its record.
        if (get_identify_data(node, id) != kOk) continue;
        memcpy(record.modelNumber, id + kIdMn, sizeof record.modelNumber);
        memcpy(record.serialNumber, id + kIdSn, sizeof record.serialNumber);
        uint16_t version[2] = {};
        get_nvme_drive_spec_version(node, le32(id + kIdVer), version);
        record.specVersionMinor = version[0];
        record.specVersionMajor = version[1];
        ++filled;
    }
    // The caller releases `count` records only; the unused ones go now rather than leak.
    for (size_t i = filled; i < slots; ++i) {
        free(array[i]);
        array[i] = nullptr;
    }
    *count = static_cast<int>(filled);
    *list = array;
    return kOk;
}

void NVMEDeleteDrives(uint32_t count, NVME_DISCOVERED_DRIVE*** list) {
    if (list == nullptr || *list == nullptr) return;
    NVME_DISCOVERED_DRIVE** array = *list;
    for (uint32_t i = 0; i < count; ++i) {
        free(array[i]);
        array[i] = nullptr;
    }
    free(array);
}

uint32_t MapSubDevIdToFormFactor(uint16_t subsystem_device_id, int* form_factor) {
    int code;
    switch (subsystem_device_id) {
        case 0x1F95: case 0x1F96: case 0x1F97: case 0x1FA4: case 0x1FA5: case 0x1FBA: case 0x1FBB:
            code = 1;
            break;
        case 0x1FA6: case 0x1FA7: case 0x1FBC:
            code = 2;
            break;
        default:
            return 1;
    }
    if (form_factor != nullptr) *form_factor = code;
    return 0;
}

uint32_t NVMEGetDriveInfo(const NVME_ZORV_BDF* bdf, NVME_DRIVE_INFO* info) {
    if (info == nullptr) return kNullArgument;
    // An impossible device or function number is refused before any file is touched.
    if (!address_in_range(bdf)) return kBadAddress;

    NVME_PCI_INFO pci{};
    uint32_t rc = get_pci_info(bdf, &pci);
    if (rc != kOk) return rc;
    info->maxLinkSpeed = pci.maxLinkSpeed;
    info->maxLinkWidth = pci.maxLinkWidth;
    info->currentLinkSpeed = pci.currentLinkSpeed;
    info->negotiatedLinkWidth = pci.negotiatedLinkWidth;

    char node[kPathSize] = {};
    rc = NVMEGetDriveCharDeviceName(bdf, node);
    if (rc != kOk) return rc;
    uint8_t id[kIdentifySize] = {};
    rc = get_identify_data(node, id);
    if (rc != kOk) return rc;

    memcpy(info->firmwareRevision, id + kIdFr, sizeof info->firmwareRevision);
    int form_factor = 0;
    if (MapSubDevIdToFormFactor(pci.subsystemDeviceId, &form_factor) == 0)
        info->formFactor = static_cast<uint32_t>(form_factor);

    info->capacity = 0;
    uint32_t namespaces = le32(id + kIdNn);
    // Controllers without namespace management may leave TNVMCAP at 0 whatever NN says (emulated ones report
    // NN 256): namespace 1 then tells the size, as on a single-namespace drive.
    const uint64_t total = le64(id + kIdTnvmcap);
    const bool no_total = total == 0 && le64(id + kIdTnvmcap + 8) == 0;
    if (namespaces <= 1 || no_total) {
        uint8_t ns[kIdentifySize] = {};
        rc = get_namespace_data(node, ns, 1, 0);
        if (rc != kOk) return rc;
        uint64_t capacity;
        if (!namespace_capacity(ns, capacity)) return kGeneralFailure;
        info->capacity = capacity;
    } else {
        info->capacity = total;
    }

    if (id[kIdFna] & 0x04) info->eraseSupport = 1;
    if (le32(id + kIdSanicap) & 0x01) info->eraseSupport |= 2;
    if (id[kIdLpa] & 0x08) info->telemetrySupport = 1;

    populate_bay_slot_from_dsm_label(bdf, info);
    return kOk;
}

uint32_t NVMEGetDriverInfo(const NVME_ZORV_BDF* bdf, NVME_DRIVER_INFO* info) {
    if (info == nullptr) return kNullArgument;
    uint32_t rc = is_valid_bdf(bdf);
    if (rc != kOk) return rc;
    PathText path;
    char line[32] = {};
    if (!sysfs_path(path, "module/nvme/version") || !read_first_line(path.text, line, sizeof line) ||
        line[0] == '\0')
        return kNoDriverVersion;
    line[strcspn(line, "\n")] = '\0';
    memset(info, 0, sizeof *info);
    strcpy(info->name, "nvme");
    memcpy(info->version, line, strlen(line));
    return kOk;
}

uint32_t NVMEGetDriveCharDeviceName(const NVME_ZORV_BDF* bdf, char* path) {
    if (path == nullptr) return kNullArgument;
    uint32_t rc = is_valid_bdf(bdf);
    if (rc != kOk) return rc;
    char address[32];
    address_text(*bdf, address);
    PathText class_dir;
    if (!sysfs_path(class_dir, "bus/pci/devices/%s/nvme", address)) return kGeneralFailure;
    DirHandle dir(opendir(class_dir.text));
    if (dir.d == nullptr) return kBadAddress;
    char best[32] = {};
    while (dirent* entry = readdir(dir.d)) {
        if (!is_controller_name(entry->d_name) || strlen(entry->d_name) >= sizeof best) continue;
        if (best[0] == '\0' || strcmp(entry->d_name, best) < 0) strcpy(best, entry->d_name);
    }
    if (best[0] == '\0') return kBadAddress;
    snprintf(path, kPathSize, "/dev/%s", best);
    return kOk;
}

uint32_t NVMEGetDriveDeviceName(const NVME_ZORV_BDF* bdf, char* path) {
    if (path == nullptr) return kNullArgument;
    uint32_t rc = is_valid_bdf(bdf);
    if (rc != kOk) return rc;
    char address[32];
    address_text(*bdf, address);
    PathText block_dir;
    if (!sysfs_path(block_dir, "block")) return kOk;
    DirHandle dir(opendir(block_dir.text));
    if (dir.d == nullptr) return kOk;

    // The name must fit the caller's 256-byte buffer behind "/dev/".
    char best[kPathSize - 5] = {};
    while (dirent* entry = readdir(dir.d)) {
        if (strstr(entry->d_name, "nvme") == nullptr) continue;
        PathText link_path;
        if (!sysfs_path(link_path, "block/%s", entry->d_name)) continue;
        char target[513];
        ssize_t length = readlink(link_path.text, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        // ../devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0/nvme/nvme0/nvme0n1: the last component naming nvme is
        // the block device, the last one that does not is the controller's PCI address.
        const char* device_name = nullptr;
        const char* address_part = nullptr;
        size_t device_length = 0, address_length = 0;
        char* cursor = nullptr;
        for (char* part = strtok_r(target, "/", &cursor); part != nullptr; part = strtok_r(nullptr, "/", &cursor)) {
            if (strstr(part, "nvme") != nullptr) {
                device_name = part;
                device_length = strlen(part);
            } else {
                address_part = part;
                address_length = strlen(part);
            }
        }
        if (device_name == nullptr || address_part == nullptr) continue;
        // The whole address must match, domain included: bus, device and function recur in every domain.
        if (address_length != strlen(address) || strncmp(address_part, address, address_length) != 0) continue;
        char name[sizeof best];
        const char* controller_path = strchr(device_name, 'c');
        int used;
        if (controller_path != nullptr) {
            // nvme0c0n1 is one path of a multipath namespace; the node users open is nvme0n1.
            used = snprintf(name, sizeof name, "%.*sn1", static_cast<int>(controller_path - device_name), device_name);
        } else {
            used = snprintf(name, sizeof name, "%.*s", static_cast<int>(device_length), device_name);
        }
        if (used < 0 || static_cast<size_t>(used) >= sizeof name) continue;
        // Directory order is arbitrary; the smallest name makes the answer repeatable.
        if (best[0] == '\0' || strcmp(name, best) < 0) strcpy(best, name);
    }
    if (best[0] != '\0') snprintf(path, kPathSize, "/dev/%s", best);
    return kOk;
}

uint32_t NVMEGetLogPage(const NVME_ZORV_BDF* bdf, uint32_t type, void** page, uint32_t* size) {
    if (size == nullptr || page == nullptr) return kNullArgument;
    char node[kPathSize] = {};
    uint32_t rc = NVMEGetDriveCharDeviceName(bdf, node);
    if (rc != kOk) return rc;

    uint8_t log_id;
    uint32_t length;
    uint8_t id[kIdentifySize] = {};
    switch (type) {
        case 1:
        case 2:
            if (get_identify_data(node, id) != kOk) return kGeneralFailure;
            log_id = static_cast<uint8_t>(type);
            length = type == 1 ? (id[kIdElpe] + 1u) * 64u : 512u;
            break;
        case 3:
            log_id = 0x03;
            length = 512;
            break;
        case 4:
            log_id = 0x81;
            length = 20;
            break;
        default:
            return kUnknownLogType;
    }

    MallocPtr buffer(calloc(1, length));
    if (buffer.p == nullptr) return kGeneralFailure;
    nvme_passthru_cmd cmd{};
    cmd.opcode = kOpGetLogPage;
    cmd.nsid = 0xFFFFFFFF;
    cmd.cdw10 = log_id | (length / 4 - 1) << 16;
    cmd.addr = reinterpret_cast<uintptr_t>(buffer.p);
    cmd.data_len = length;
    *size = length;
    rc = issue_command(node, NVME_IOCTL_ADMIN_CMD, cmd, O_RDONLY);
    if (rc != kOk) {
        *page = nullptr;
        return rc;
    }

    uint32_t reported = length;
    if (type == 1) {
        // The log ends at its first unused entry, which stays in the page as the end marker.
        const auto* entries = static_cast<const uint8_t*>(buffer.p);
        uint32_t total = length / 64, used = 0;
        while (used < total && le64(entries + used * 64) != 0) ++used;
        if (used + 1 < total) reported = (used + 1) * 64;
    }
    *page = buffer.release();
    *size = reported;
    return kOk;
}

uint32_t NVMEDeleteLogPage(void** page) {
    if (page != nullptr) free(*page);
    return kOk;
}

uint32_t NVMESetStopFlag(void) {
    stopFlag.store(1);
    return kOk;
}

uint32_t nvme_get_telemetry_log(const NVME_ZORV_BDF*, void* buffer, uint64_t length, uint64_t offset,
                                const char* char_device) {
    // The request carries the length as a 32-bit byte count of whole dwords.
    if (buffer == nullptr || length < 4 || length > UINT32_MAX) return kGeneralFailure;
    uint32_t dwords = static_cast<uint32_t>(length / 4 - 1);
    nvme_passthru_cmd cmd{};
    cmd.opcode = kOpGetLogPage;
    cmd.nsid = 0xFFFFFFFF;
    // LID 7 with RAE; the read at offset 0 also asks the drive to capture new host-initiated data.
    cmd.cdw10 = (offset == 0 ? 0x8107u : 0x8007u) | (dwords & 0xFFFF) << 16;
    cmd.cdw11 = dwords >> 16;
    cmd.cdw12 = static_cast<uint32_t>(offset);
    cmd.cdw13 = static_cast<uint32_t>(offset >> 32);
    cmd.addr = reinterpret_cast<uintptr_t>(buffer);
    cmd.data_len = static_cast<uint32_t>(length);

    int fd = char_device != nullptr ? host_ops().open_node(char_device, O_RDONLY) : -1;
    if (fd < 0) return kOpenFailed;
    int result = host_ops().ioctl_node(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
    int close_error = close_node_reporting(fd);
    if (close_error != 0) return static_cast<uint32_t>(close_error);
    return result == 0 ? kOk : kGeneralFailure;
}

uint32_t NVMEGetTelemetryLogPage(const NVME_ZORV_BDF* bdf, const char* output_file) {
    char node[kPathSize] = {};
    if (NVMEGetDriveCharDeviceName(bdf, node) != kOk) return kGeneralFailure;
    if (output_file == nullptr) return kGeneralFailure;
    int out = open(output_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return static_cast<uint32_t>(errno);

    struct OutputFile {
        int fd;
        ~OutputFile() { close(fd); }
    } output{out};

    alignas(8) uint8_t header[512] = {};
    alignas(8) uint8_t data[4096];
    if (telemetry_read_locked(header, sizeof header, 0, node) != kOk || !write_all(out, header, sizeof header))
        return kGeneralFailure;

    // Data area 3 ends last when present, else area 2, else area 1.
    uint32_t last_block = le16(header + 12);
    if (last_block == 0) last_block = le16(header + 10);
    if (last_block == 0) last_block = le16(header + 8);
    if (last_block == 0) return kOk;

    const uint64_t end = (static_cast<uint64_t>(last_block) + 1) * 512;
    uint64_t offset = 512;
    uint64_t chunk = end <= sizeof data ? 512 : sizeof data;
    for (;;) {
        if (stopFlag.load() != 0) return kOk;
        if (telemetry_read_locked(data, chunk, offset, node) != kOk || !write_all(out, data, chunk))
            return kGeneralFailure;
        offset += chunk;
        if (offset == end) return kOk;
        if (end - offset < sizeof data) chunk = end - offset;
    }
}

}  // extern "C"
