// Preparing a drive for removal or re-use: mount and open-handle status, unmount, Format NVM and Sanitize, flush
// and slot power-off. Host tools run with an argument vector through the host table: a mount point or device
// path is one argument, never text a shell reads.
#include "libhollin/host_ops.h"
#include "libhollin/nvmeapi.h"
#include "libhollin/nvmeapi_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <unistd.h>

namespace {

using namespace hollin;

constexpr size_t kMountPointSize = 512;
constexpr uint32_t kFormatTimeoutMs = 120000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `name` is the block device itself or one of its partitions ("/dev/nvme0n1", "/dev/nvme0n1p2"), and
// never another device whose name merely begins the same ("/dev/nvme0n10").
bool names_device(const char* name, size_t length, const char* device) {
    const size_t device_length = strlen(device);
    if (device_length == 0 || length < device_length || strncmp(name, device, device_length) != 0) return false;
    if (length == device_length) return true;
    if (name[device_length] != 'p' || length == device_length + 1) return false;
    for (size_t i = device_length + 1; i < length; ++i)
        if (!is_digit(name[i])) return false;
    return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The mount table escapes blank, tab, newline and backslash in its fields as \ooo; decodes into `out` (NUL
// terminated). False when the decoded text does not fit.
bool decode_mount_field(const char* field, size_t length, char* out, size_t size) {
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = field[i];
        if (c == '\\' && i + 3 < length && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            c = static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0'));
            i += 3;
        }
        if (used + 1 >= size) return false;
        out[used++] = c;
    }
    out[used] = '\0';
    return true;
}

// Visits the mounts of a block device and its partitions: visit(decoded mount point, fits) returns true to stop.
// False when the mount table cannot be read.
template <typename Visit>
bool for_each_device_mount(const char* device, Visit&& visit) {
    return for_each_line(host_ops().mounts_path(), [&](const char* line, size_t length) {
        // "<source> <mount point> <type> <options> <dump> <pass>", fields separated by single blanks.
        const char* end = line + length;
        const char* source_end = static_cast<const char*>(memchr(line, ' ', length));
        if (source_end == nullptr || !names_device(line, static_cast<size_t>(source_end - line), device))
            return false;
        const char* target = source_end + 1;
        const char* target_end = target;
        while (target_end < end && *target_end != ' ' && *target_end != '\n') ++target_end;
        if (target_end == target) return false;
        char mount_point[kMountPointSize];
        bool fits = decode_mount_field(target, static_cast<size_t>(target_end - target), mount_point,
                                       sizeof mount_point);
        return visit(mount_point, fits);
    });
}

struct MountPoint {
    char path[kMountPointSize];
    bool fits;
    size_t depth;  // path components ("/" 0, "/a/b" 2): a mount below another has more
};

// Every mount of the block device and its partitions, in table order. False when the table cannot be read or
// the list cannot grow.
bool collect_device_mounts(const char* device, Array<MountPoint>& out) {
    bool readable = for_each_device_mount(device, [&](const char* mount_point, bool fits) {
        MountPoint entry{};
        entry.fits = fits;
        if (fits) {
            strcpy(entry.path, mount_point);
            for (const char* c = mount_point; *c != '\0'; ++c)
                if (*c == '/' && c[1] != '\0') ++entry.depth;
        }
        return !out.push(entry);
    });
    return readable && !out.failed;
}

// True when the mount table still lists a mount of the device on `path` (or cannot be read).
bool still_mounted(const char* device, const char* path) {
    bool found = false;
    bool readable = for_each_device_mount(device, [&](const char* mount_point, bool fits) {
        found = !fits || strcmp(mount_point, path) == 0;
        return found;
    });
    return found || !readable;
}

// BLKRRPART on the block device. False when the node cannot be opened or the kernel refuses the request.
bool reread_partition_table(const char* device) {
    int fd = host_ops().open_node(device, O_RDONLY);
    if (fd < 0) return false;
    bool reread = host_ops().ioctl_node(fd, BLKRRPART, nullptr) == 0;
    host_ops().close_node(fd);
    return reread;
}

int run_tool(const char* const* argv, OutputSink sink, void* context, int* exit_status) {
    return host_ops().run_program(argv, sink, context, exit_status);
}

void note_any_output(void* context, const char*, size_t length) {
    if (length > 0) *static_cast<bool*>(context) = true;
}

// Looks for the device among the names of a listing of open files, line by line as it streams in.
struct OpenFileScan {
    const char* device;
    bool found = false;
    char line[4096];
    size_t used = 0;
    bool overlong = false;

    void finish_line() {
        if (!overlong) scan(line, used);
        used = 0;
        overlong = false;
    }
    void scan(const char* text, size_t length) {
        size_t i = 0;
        while (i < length && !found) {
            while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
            size_t start = i;
            while (i < length && text[i] != ' ' && text[i] != '\t') ++i;
            if (i > start && names_device(text + start, i - start, device)) found = true;
        }
    }
    static void sink(void* context, const char* data, size_t length) {
        auto& self = *static_cast<OpenFileScan*>(context);
        for (size_t i = 0; i < length; ++i) {
            if (data[i] == '\n') {
                self.finish_line();
            } else if (self.used < sizeof self.line) {
                self.line[self.used++] = data[i];
            } else {
                self.overlong = true;  // no file listing has such a name column; not worth matching
            }
        }
    }
};

}  // namespace

extern "C" {

uint32_t do_umount(const char* device_path) {
    if (device_path == nullptr) return kGeneralFailure;
    // The whole table first, then the detaches: every detach takes its line out of the live table at once, and a
    // table read piece by piece meanwhile shifts under the reader, which would pass over mounts further down.
    Array<MountPoint> mounts;
    if (!collect_device_mounts(device_path, mounts)) return kGeneralFailure;
    if (mounts.count == 0) return kOk;
    // Deepest first: a lazy detach takes every mount below its point along, so a partition mounted inside
    // another one's mount point would otherwise be gone already when its own turn came.
    for (size_t i = 1; i < mounts.count; ++i) {
        MountPoint entry = mounts.items[i];
        size_t j = i;
        for (; j > 0 && mounts.items[j - 1].depth < entry.depth; --j) mounts.items[j] = mounts.items[j - 1];
        mounts.items[j] = entry;
    }
    for (size_t i = 0; i < mounts.count; ++i) {
        // A mount point too long to hold cannot be named to the kernel either.
        if (!mounts.items[i].fits) return kUnmountFailed;
        // A detach that fails because the mount left along with one detached before it (EINVAL, ENOENT) is no
        // failure: what still stands in the table decides.
        if (host_ops().detach_mount(mounts.items[i].path) != 0 && still_mounted(device_path, mounts.items[i].path))
            return kUnmountFailed;
    }
    Array<MountPoint> left;
    if (!collect_device_mounts(device_path, left)) return kGeneralFailure;
    return left.count == 0 ? kOk : kUnmountFailed;
}

uint32_t do_refresh_drive(const char* device_path) {
    if (device_path == nullptr) return kGeneralFailure;
    // The kernel re-reads the table itself when asked on the block device; the distribution's tool is only the
    // way back when it refuses (today's sfdisk has no -R any more, so it cannot be the first choice).
    if (reread_partition_table(device_path)) return kOk;
    enum { Other, Sles, Ubuntu } distribution = Other;
    for_each_line(host_ops().os_release_path(), [&](const char* line, size_t) {
        // os-release writes the names as the distributions spell them ("Ubuntu", "SLES").
        if (strcasestr(line, "NAME") != nullptr) {
            if (strcasestr(line, "SLES") != nullptr) distribution = Sles;
            else if (strcasestr(line, "UBUNTU") != nullptr) distribution = Ubuntu;
        }
        return false;
    });
    const char* blockdev[] = {"blockdev", "--rereadpt", device_path, nullptr};
    const char* sfdisk[] = {"sfdisk", "-R", device_path, nullptr};
    int exit_status = 0;
    if (run_tool(distribution == Other ? sfdisk : blockdev, nullptr, nullptr, &exit_status) != 0)
        return kGeneralFailure;
    // The kernel may still hold the old partition table: a failed re-read is a failure the caller must see.
    return exit_status == 0 ? kOk : kGeneralFailure;
}

uint32_t turn_off_pci_power(const NVME_ZORV_BDF* bdf) {
    char slot[kPathSize] = {};
    uint32_t rc = get_phy_slot(bdf, slot);
    if (rc != kOk) return rc;
    PathText power;
    if (!sysfs_path(power, "bus/pci/slots/%s/power", slot) || access(power.text, F_OK) != 0) return kGeneralFailure;
    int fd = open(power.text, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return kGeneralFailure;
    // The slot stays powered when the kernel refuses the write; saying so is the caller's only way to know.
    bool written = write(fd, "0\n", 2) == 2;
    bool closed = close(fd) == 0;
    return written && closed ? kOk : kGeneralFailure;
}

uint32_t IsFileHandleOpen(NVME_MOUNT_STATUS* status) {
    if (status == nullptr || status->mountPoint == nullptr || status->mountPoint[0] == '\0') return 1;
    // Only a mount point is asked about: a text starting with '-' would read as one of the tool's options.
    if (status->mountPoint[0] != '/') return 1;
    status->inUse = 0;
    const char* argv[] = {"fuser", "-m", status->mountPoint, nullptr};
    bool any_output = false;
    int exit_status = 0;
    // fuser prints the processes' ids on standard output and exits 1 when there are none: the output tells.
    if (run_tool(argv, note_any_output, &any_output, &exit_status) != 0) return 1;
    if (any_output) status->inUse = 1;
    return 0;
}

uint32_t check_mount(const char* device_path, NVME_MOUNT_STATUS* status) {
    if (device_path == nullptr || status == nullptr || status->mountPoint == nullptr) return kNullArgument;
    status->mounted = 0;
    status->inUse = 0;
    memset(status->mountPoint, 0, kMountPointSize);
    bool readable = for_each_device_mount(device_path, [&](const char* mount_point, bool fits) {
        status->mounted = 1;
        if (fits) {
            strcpy(status->mountPoint, mount_point);
            IsFileHandleOpen(status);
        }
        return true;
    });
    return readable ? kOk : kGeneralFailure;
}

uint32_t check_open_rawio(const char* device_path, int* in_use) {
    if (device_path == nullptr || in_use == nullptr) return kNullArgument;
    // The whole listing is scanned here rather than handed to a text filter: the device is matched by its exact
    // name, and no outside text reaches a command line.
    const char* argv[] = {"lsof", "-n", "-w", nullptr};
    OpenFileScan scan{device_path};
    int exit_status = 0;
    if (run_tool(argv, OpenFileScan::sink, &scan, &exit_status) != 0) return kGeneralFailure;
    scan.finish_line();
    // lsof exits 1 both when it lists nothing and on some errors; a listing it printed still names what is open.
    // Any other status, or a signal (128 + its number), leaves an unknown part of the listing unseen.
    if (exit_status != 0 && exit_status != 1) return kGeneralFailure;
    *in_use = scan.found ? 1 : 0;
    return kOk;
}

uint32_t NVMESanitizeErase(const NVME_ZORV_BDF* bdf) {
    char device[kPathSize] = {};
    uint32_t rc = NVMEGetDriveDeviceName(bdf, device);
    if (rc != kOk) return rc;
    // Erasing under a file system that is still mounted pulls the data from under its users and leaves the
    // kernel caching blocks that no longer exist: as for the shutdown, nothing reaches the drive then.
    rc = do_umount(device);
    if (rc != kOk) return rc;
    nvme_passthru_cmd cmd{};
    cmd.opcode = kOpSanitize;
    cmd.nsid = 0;
    cmd.cdw10 = 0x0C;  // crypto erase, with unrestricted exit from a failed sanitize
    bool open_failed;
    int result = issue_command_raw(device, NVME_IOCTL_ADMIN_CMD, cmd, O_RDONLY, &open_failed);
    if (open_failed) return kOpenFailed;
    return static_cast<uint32_t>(result);
}

uint32_t NVMEEraseDrive(const NVME_ZORV_BDF* bdf, int mode) {
    // An unknown mode touches nothing, not even the device listing.
    if (mode != 0 && mode != 1 && mode != 2) return kUnknownEraseMode;
    if (mode == 2) return NVMESanitizeErase(bdf);
    char device[kPathSize] = {};
    uint32_t rc = NVMEGetDriveDeviceName(bdf, device);
    if (rc != kOk) return rc;
    rc = do_umount(device);
    if (rc != kOk) return rc;
    uint8_t ns[kIdentifySize] = {};
    rc = get_namespace_data(device, ns, 1, 0);
    if (rc != kOk) return rc;

    // Keep the namespace's current format; only the erase setting changes.
    const uint32_t format = ns[kNsFlbas] & 0xF;
    const uint16_t metadata = le16(ns + kNsLbaf + format * 4);
    const uint8_t dps = ns[kNsDps];
    const uint32_t ses = mode == 0 ? 2 : 1;
    nvme_passthru_cmd cmd{};
    cmd.opcode = kOpFormat;
    cmd.nsid = 0xFFFFFFFF;
    cmd.timeout_ms = kFormatTimeoutMs;
    cmd.cdw10 = format | (metadata == 0 ? 1u : 0u) << 4 | (dps & 0x7u) << 5 | ((dps >> 3) & 0x1u) << 8 | ses << 9;
    rc = issue_command(device, NVME_IOCTL_ADMIN_CMD, cmd, O_RDONLY);
    if (rc != kOk) return rc;
    return do_refresh_drive(device);
}

uint32_t NVMEShutdownDrive(const NVME_ZORV_BDF* bdf, int skip_flush) {
    char device[kPathSize] = {};
    uint32_t rc = NVMEGetDriveDeviceName(bdf, device);
    if (rc != kOk) return rc;
    rc = do_umount(device);
    if (rc != kOk) return rc;
    uint8_t id[kIdentifySize] = {};
    if (get_identify_data(device, id) == kOk && skip_flush != 1 && (id[kIdVwc] & 0x1)) {
        rc = do_flush(device);
        if (rc != kOk) return rc;
    }
    return turn_off_pci_power(bdf);
}

uint32_t NVMEGetMountStatus(const NVME_ZORV_BDF* bdf, NVME_MOUNT_STATUS* status) {
    if (status == nullptr || status->mountPoint == nullptr) return kNullArgument;
    char device[kPathSize] = {};
    uint32_t rc = NVMEGetDriveDeviceName(bdf, device);
    if (rc != kOk) return rc;
    return check_mount(device, status);
}

uint32_t NVMEGetRawIOStatus(const NVME_ZORV_BDF* bdf, int* in_use) {
    if (in_use == nullptr) return kNullArgument;
    char device[kPathSize] = {};
    uint32_t rc = NVMEGetDriveDeviceName(bdf, device);
    if (rc != kOk) return rc;
    return check_open_rawio(device, in_use);
}

}  // extern "C"
