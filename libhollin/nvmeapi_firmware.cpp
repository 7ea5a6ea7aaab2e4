// Firmware update: slot choice, the chunked Firmware Image Download, Firmware Commit, and the sysfs lookups that
// bound the transfer size.
#include "libhollin/host_ops.h"
#include "libhollin/nvmeapi.h"
#include "libhollin/nvmeapi_support.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>

namespace {

using namespace hollin;

// What the sysfs walk looks for and what it found last; the walk's visitor has no context argument of its own.
char sbdf_match_str[23];
char full_device_path[kPathSize];
bool walk_matched;

// Every transfer limit below this is taken as this: a page is the least any NVMe controller transfers.
constexpr uint64_t kMinChunk = 4096;
// Larger chunks buy nothing and a corrupt MDTS or queue value must not size a buffer: 1 GiB at most.
constexpr uint64_t kMaxChunk = 1ull << 30;
constexpr uint32_t kDownloadTimeoutMs = 30000;

uint64_t clamp_limit(uint64_t limit) {
    if (limit < kMinChunk) return kMinChunk;
    return limit > kMaxChunk ? kMaxChunk : limit;
}

// Walks "<sysfs>/devices/" for the first path whose last component starts with `match`.
bool search_devices(const char* match) {
    if (strlen(match) >= sizeof sbdf_match_str) return false;
    strcpy(sbdf_match_str, match);
    walk_matched = false;
    PathText root;
    if (!sysfs_path(root, "devices")) return false;
    // No FTW_CHDIR: the walk needs no working directory of its own, and the host's stays untouched.
    nftw(root.text, path_criteria, 20, FTW_PHYS | FTW_MOUNT);
    return walk_matched;
}

bool find_device_dir(const NVME_ZORV_BDF& bdf) {
    char address[32];
    address_text(bdf, address);
    return search_devices(address);
}

// The namespace queue directory below the controller's class directory, e.g. .../nvme/nvme0/nvme0n1/queue.
bool find_queue_dir(const NVME_ZORV_BDF& bdf) {
    char address[32], match[64];
    address_text(bdf, address);
    snprintf(match, sizeof match, "%s/nvme/nvme", address);
    if (!search_devices(match)) return false;
    DirHandle dir(opendir(full_device_path));
    if (dir.d == nullptr) return false;
    // Directory order is arbitrary; the smallest name makes the answer repeatable.
    char best[kPathSize] = {};
    while (dirent* entry = readdir(dir.d)) {
        if (strstr(entry->d_name, "nvme") == nullptr || strlen(entry->d_name) >= sizeof best) continue;
        if (best[0] == '\0' || strcmp(entry->d_name, best) < 0) strcpy(best, entry->d_name);
    }
    if (best[0] == '\0') return false;
    char queue[kPathSize];
    int used = snprintf(queue, sizeof queue, "%s/%s/queue", full_device_path, best);
    if (used < 0 || static_cast<size_t>(used) >= sizeof queue) return false;
    strcpy(full_device_path, queue);
    return true;
}

// A decimal number from the first line of <dir>/<name>; false when unreadable or not a number.
bool read_number(const char* dir, const char* name, long long& value) {
    char path[kPathSize + 32];
    int used = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (used < 0 || static_cast<size_t>(used) >= sizeof path) return false;
    char line[16] = {};
    if (!read_first_line(path, line, sizeof line)) return false;
    char* end = nullptr;
    errno = 0;
    value = strtoll(line, &end, 10);
    return end != line && errno == 0;
}

// Drive limit: 2^MDTS pages of the controller's minimum page size, computed without any shift overflow.
uint64_t drive_limit(const NVME_ZORV_BDF* bdf, uint8_t mdts) {
    if (mdts == 0) return kMinChunk;
    unsigned shift = mdts + 12u + get_mpsmin_val(bdf);
    if (shift >= 31) return kMaxChunk;
    return clamp_limit(1ull << shift);
}

uint32_t download_status_code(uint16_t status) {
    if (status == 0x114) return kUpdateOverlappingRange;
    if (status == 0x01D) return kUpdateSanitizing;
    if (status == 0x023) return kUpdateLockdown;
    return kUpdateNvmeError;
}

uint32_t commit_status_code(uint16_t status) {
    switch (status) {
        case 0x106: return kUpdateInvalidSlot;
        case 0x107: return kUpdateInvalidImage;
        case 0x10B: return kUpdateAtReset;
        case 0x110: return kUpdateNeedsSubsystemReset;
        case 0x111: return kUpdateAtReset;
        case 0x112: return kUpdateMaxTimeViolation;
        case 0x01D: return kUpdateSanitizing;
        case 0x023: return kUpdateLockdown;
        default: return kUpdateNvmeError;
    }
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close_node_reporting(fd);
    }
};

// Size of an open image file; false when it cannot be told.
bool image_size(FILE* file, uint64_t& size) {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    off_t end = ftello(file);
    if (end < 0 || fseeko(file, 0, SEEK_SET) != 0) return false;
    size = static_cast<uint64_t>(end);
    return true;
}

}  // namespace

extern "C" {

int path_criteria(const char* path, const struct stat*, int, struct FTW*) {
    if (path == nullptr) return 0;
    const size_t match_length = strlen(sbdf_match_str);
    if (match_length == 0) return 0;
    // The match must start a path component and reach into its last one: "0000:3b:00.0" is not found inside
    // "10000:3b:00.0", and the walk stops on the device's own folder rather than on something below it.
    for (const char* at = strstr(path, sbdf_match_str); at != nullptr; at = strstr(at + 1, sbdf_match_str)) {
        if (at == path || at[-1] != '/') continue;
        if (strchr(at + match_length, '/') != nullptr) continue;
        size_t length = strlen(path);
        if (length >= sizeof full_device_path) return 1;  // a path the callers could not hold: not found
        memcpy(full_device_path, path, length + 1);
        walk_matched = true;
        return 1;
    }
    return 0;
}

void set_device_path_A(char* out, const NVME_ZORV_BDF* bdf) {
    if (out == nullptr || bdf == nullptr) return;
    if (find_device_dir(*bdf)) strcpy(out, full_device_path);
}

void set_device_path_B(char* out, const NVME_ZORV_BDF* bdf) {
    if (out == nullptr || bdf == nullptr) return;
    if (find_queue_dir(*bdf)) strcpy(out, full_device_path);
}

uint32_t get_mpsmin_val(const NVME_ZORV_BDF* bdf) {
    if (bdf == nullptr || !find_device_dir(*bdf)) return 0;
    char path[kPathSize + 16];
    snprintf(path, sizeof path, "%s/resource0", full_device_path);
    constexpr size_t kPage = 4096;
    void* registers = host_ops().map_resource(path, kPage);
    if (registers == nullptr) return 0;
    // CAP is a device register: one 64-bit load, never split into byte reads the controller may not expect.
    const uint64_t cap = le64toh(*static_cast<const volatile uint64_t*>(registers));
    host_ops().unmap_resource(registers, kPage);
    return static_cast<uint32_t>((cap >> 48) & 0xF);
}

uint32_t get_os_mdts(const char* queue_directory) {
    if (queue_directory == nullptr) return kMinChunk;
    long long segments, sectors_kb;
    if (!read_number(queue_directory, "max_segments", segments) ||
        !read_number(queue_directory, "max_sectors_kb", sectors_kb))
        return kMinChunk;
    // Saturating 64-bit arithmetic: a zero, negative or absurd queue value gives a sane limit, never a wrap.
    uint64_t by_sectors = sectors_kb <= 0 ? 0
                          : static_cast<uint64_t>(sectors_kb) > kMaxChunk / 1024
                              ? kMaxChunk
                              : static_cast<uint64_t>(sectors_kb) * 1024;
    uint64_t by_segments = segments <= 1 ? 0
                           : static_cast<uint64_t>(segments - 1) > kMaxChunk / 4096
                               ? kMaxChunk
                               : static_cast<uint64_t>(segments - 1) * 4096;
    return static_cast<uint32_t>(clamp_limit(by_sectors < by_segments ? by_sectors : by_segments));
}

uint32_t get_inactive_slot(const NVME_ZORV_BDF* bdf, uint8_t* slot, uint8_t slot_count, uint8_t slot1_read_only) {
    if (slot == nullptr || slot_count == 0 || (slot_count == 1 && slot1_read_only)) return kGeneralFailure;
    void* page = nullptr;
    uint32_t size = 0;
    uint32_t rc = NVMEGetLogPage(bdf, 3, &page, &size);
    if (rc != kOk) return rc;
    const uint8_t afi = size > 0 ? static_cast<const uint8_t*>(page)[0] : 0;
    NVMEDeleteLogPage(&page);
    if (slot_count == 1) {
        *slot = 1;
        return kOk;
    }
    // The slot after the running one, wrapping round; slot 1 is skipped when it cannot be written.
    unsigned next = (afi & 0x7u) % slot_count;
    *slot = static_cast<uint8_t>(next == 0 && slot1_read_only ? 2 : next + 1);
    return kOk;
}

uint32_t download_firmware_chunkwise(const char* char_device, const char* image_path, const NVME_ZORV_BDF* bdf,
                                     uint8_t mdts) {
    FileHandle image(image_path != nullptr ? fopen(image_path, "rbe") : nullptr);
    if (image.f == nullptr) return kUpdateImageUnopenable;
    uint64_t size = 0;
    // An empty image would be committed as nothing at all; an image beyond what the dword offset can address
    // could never be sent whole.
    if (!image_size(image.f, size) || size == 0 || size > static_cast<uint64_t>(UINT32_MAX) * 4)
        return kUpdateShortRead;

    uint64_t chunk = drive_limit(bdf, mdts);
    char queue[kPathSize] = {};
    bool have_queue = false;
    if (bdf != nullptr && find_queue_dir(*bdf)) {
        strcpy(queue, full_device_path);
        have_queue = true;
    }
    uint64_t os_limit = get_os_mdts(have_queue ? queue : nullptr);
    if (os_limit < chunk) chunk = os_limit;
    if (size < chunk) chunk = size;

    // Room for the zero padding that brings the last chunk to a whole dword.
    MallocPtr buffer(malloc((chunk + 3) & ~3ull));
    if (buffer.p == nullptr) return kUpdateNoMemory;
    Descriptor device{char_device != nullptr ? host_ops().open_node(char_device, O_RDWR) : -1};
    if (device.fd < 0) return kUpdateNoDevice;

    auto* data = static_cast<uint8_t*>(buffer.p);
    uint64_t sent = 0;
    while (sent < size) {
        const size_t want = static_cast<size_t>(size - sent < chunk ? size - sent : chunk);
        const size_t got = fread(data, 1, want, image.f);
        if (got < want) return kUpdateShortRead;
        // NUMD counts whole dwords: the tail of an image that is not a multiple of 4 bytes goes out zero-padded
        // instead of being dropped.
        const size_t padded = (got + 3) & ~static_cast<size_t>(3);
        memset(data + got, 0, padded - got);

        nvme_passthru_cmd cmd{};
        cmd.opcode = kOpFirmwareDownload;
        cmd.addr = reinterpret_cast<uintptr_t>(data);
        cmd.data_len = static_cast<uint32_t>(padded);
        cmd.cdw10 = static_cast<uint32_t>(padded / 4 - 1);
        cmd.cdw11 = static_cast<uint32_t>(sent / 4);
        cmd.timeout_ms = kDownloadTimeoutMs;
        int result = host_ops().ioctl_node(device.fd, NVME_IOCTL_ADMIN_CMD, &cmd);
        if (result < 0) return kUpdateRequestRejected;
        if (result > 0) {
            print_last_command(&cmd);
            // Status code 0 with another status code type is still an error completion.
            uint16_t status = completion_status(result);
            if (status != 0) return download_status_code(status);
        }
        sent += got;
    }
    return kOk;
}

uint32_t activate_firmware(const char* char_device, uint8_t slot, uint8_t activate_without_reset) {
    // 3: activate the image in the slot now; 1: replace it and activate at the next reset.
    const uint32_t action = (activate_without_reset & 1) ? 3 : 1;
    nvme_passthru_cmd cmd{};
    cmd.opcode = kOpFirmwareCommit;
    cmd.nsid = 0;
    cmd.cdw10 = (slot | action << 3) & 0xFF;
    bool open_failed;
    int result = issue_command_raw(char_device, NVME_IOCTL_ADMIN_CMD, cmd, O_RDONLY, &open_failed);
    if (open_failed) return kUpdateNoDevice;
    if (result < 0) return kUpdateRequestRejected;
    uint16_t status = completion_status(result);
    if (status == 0) return action == 3 ? kUpdateActivated : kUpdateAtReset;
    return commit_status_code(status);
}

uint32_t download_firmware(const char* char_device, const char* image_path) {
    FileHandle image(image_path != nullptr ? fopen(image_path, "rbe") : nullptr);
    if (image.f == nullptr) return kImageUnopenable;
    uint64_t size = 0;
    if (!image_size(image.f, size) || size == 0 || size > UINT32_MAX - 3) return kGeneralFailure;
    const size_t rounded = static_cast<size_t>((size + 3) & ~3ull);
    MallocPtr buffer(calloc(1, rounded));
    if (buffer.p == nullptr) return kGeneralFailure;
    if (fread(buffer.p, 1, static_cast<size_t>(size), image.f) != size) return kGeneralFailure;
    nvme_passthru_cmd cmd{};
    cmd.opcode = kOpFirmwareDownload;
    cmd.addr = reinterpret_cast<uintptr_t>(buffer.p);
    cmd.data_len = static_cast<uint32_t>(rounded);
    cmd.cdw10 = static_cast<uint32_t>(rounded / 4 - 1);
    cmd.cdw11 = 0;
    cmd.timeout_ms = kDownloadTimeoutMs;
    bool open_failed;
    int result = issue_command_raw(char_device, NVME_IOCTL_ADMIN_CMD, cmd, O_RDONLY, &open_failed);
    if (open_failed) return kOpenFailed;
    return result == 0 ? kOk : kGeneralFailure;
}

uint32_t NVMEUpdateFirmware(const NVME_ZORV_BDF* bdf, const char* image_path) {
    if (image_path == nullptr) return kUpdateNullPath;
    char node[kPathSize] = {};
    if (NVMEGetDriveCharDeviceName(bdf, node) != kOk) return kUpdateNoDevice;
    uint8_t id[kIdentifySize] = {};
    uint32_t rc = get_identify_data(node, id);
    if (rc != kOk) return rc;
    const uint8_t frmw = id[kIdFrmw];
    uint8_t slot = 0;
    rc = get_inactive_slot(bdf, &slot, static_cast<uint8_t>((frmw >> 1) & 0x7), frmw & 0x1);
    if (rc != kOk) return rc;
    rc = download_firmware_chunkwise(node, image_path, bdf, id[kIdMdts]);
    if (rc != kOk) return rc;
    const uint8_t without_reset = (frmw >> 4) & 0x1;
    rc = activate_firmware(node, slot, without_reset);
    // Activating now would exceed the drive's maximum activation time: leave the activation to the next reset.
    if (rc == kUpdateMaxTimeViolation) return activate_firmware(node, slot, 0);
    return rc;
}

}  // extern "C"
