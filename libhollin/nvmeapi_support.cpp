// Discovery helpers, PCI configuration access, sysfs lookups and the pass-through command layer.
#include "libhollin/nvmeapi_support.h"

#include "libhollin/host_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

// The request record and codes are the kernel's; the library's callers and the simulated host rely on this
// exact layout.
static_assert(sizeof(nvme_passthru_cmd) == 72);
static_assert(offsetof(nvme_passthru_cmd, opcode) == 0);
static_assert(offsetof(nvme_passthru_cmd, flags) == 1);
static_assert(offsetof(nvme_passthru_cmd, nsid) == 4);
static_assert(offsetof(nvme_passthru_cmd, cdw2) == 8);
static_assert(offsetof(nvme_passthru_cmd, cdw3) == 12);
static_assert(offsetof(nvme_passthru_cmd, metadata) == 16);
static_assert(offsetof(nvme_passthru_cmd, addr) == 24);
static_assert(offsetof(nvme_passthru_cmd, metadata_len) == 32);
static_assert(offsetof(nvme_passthru_cmd, data_len) == 36);
static_assert(offsetof(nvme_passthru_cmd, cdw10) == 40);
static_assert(offsetof(nvme_passthru_cmd, cdw15) == 60);
static_assert(offsetof(nvme_passthru_cmd, timeout_ms) == 64);
static_assert(offsetof(nvme_passthru_cmd, result) == 68);
// The value packs its own description in the usual Linux request encoding: 0xC0 for a
// read-and-write transfer, 0x48 for a 72-byte argument, 0x4E for the type letter 'N' and 0x41 for
// the number. A record of another size would therefore give another request code.
static_assert(NVME_IOCTL_ADMIN_CMD == 0xC0484E41);
static_assert(NVME_IOCTL_IO_CMD == 0xC0484E43);

// The records that cross the library boundary.
static_assert(sizeof(NVME_ZORV_BDF) == 6 && alignof(NVME_ZORV_BDF) == 2);
// Hosts read these records through their own compiled copy of the layout, so a member that is
// moved, widened or inserted must stop the build here rather than shift data in a running host.
static_assert(sizeof(NVME_DISCOVERED_DRIVE) == 88 && alignof(NVME_DISCOVERED_DRIVE) == 4);
static_assert(offsetof(NVME_DISCOVERED_DRIVE, bdf) == 8 && offsetof(NVME_DISCOVERED_DRIVE, field16) == 16 &&
              offsetof(NVME_DISCOVERED_DRIVE, specVersionMinor) == 20 &&
              offsetof(NVME_DISCOVERED_DRIVE, specVersionMajor) == 22 &&
              offsetof(NVME_DISCOVERED_DRIVE, field24) == 24 && offsetof(NVME_DISCOVERED_DRIVE, modelNumber) == 28 &&
              offsetof(NVME_DISCOVERED_DRIVE, serialNumber) == 68);
static_assert(sizeof(NVME_DRIVE_INFO) == 88 && alignof(NVME_DRIVE_INFO) == 8);
static_assert(offsetof(NVME_DRIVE_INFO, capacity) == 8 && offsetof(NVME_DRIVE_INFO, eraseSupport) == 16 &&
              offsetof(NVME_DRIVE_INFO, telemetrySupport) == 20 && offsetof(NVME_DRIVE_INFO, maxLinkSpeed) == 24 &&
              offsetof(NVME_DRIVE_INFO, negotiatedLinkWidth) == 36 && offsetof(NVME_DRIVE_INFO, formFactor) == 40 &&
              offsetof(NVME_DRIVE_INFO, slotLabel) == 44);
static_assert(sizeof(NVME_DRIVER_INFO) == 288 && offsetof(NVME_DRIVER_INFO, version) == 256);
static_assert(sizeof(NVME_MOUNT_STATUS) == 24 && offsetof(NVME_MOUNT_STATUS, mountPoint) == 8 &&
              offsetof(NVME_MOUNT_STATUS, inUse) == 16);
static_assert(sizeof(NVME_PCI_INFO) == 12 && offsetof(NVME_PCI_INFO, maxLinkWidth) == 8);

namespace hollin {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have passed the character through is_hex first; whatever is not a digit or a
// lower-case letter is treated as 'A' to 'F'.
unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// Exactly `digits` hex digits at text[pos]; advances pos.
bool take_hex(const char* text, size_t length, size_t& pos, size_t min_digits, size_t max_digits, uint32_t& value) {
    size_t start = pos;
    value = 0;
    while (pos < length && pos - start < max_digits && is_hex(text[pos])) value = value << 4 | hex_value(text[pos++]);
    // Stopping at max_digits is not enough: a further hex digit means the field is too long. With
    // a limit of 2, "3b0" stops after "3b" and fails because '0' follows, instead of being read as
    // 0x3b.
    return pos - start >= min_digits && (pos == length || !is_hex(text[pos]));
}

// Callback for list_nodes; context is the Array that list_controllers passes in. It returns
// nothing, so a failed push is visible only through the array's `failed` flag, which
// list_controllers checks afterwards.
void collect_node(void* context, const char* name, NodeType type, unsigned major, unsigned minor) {
    auto& out = *static_cast<Array<ListedController>*>(context);
    // Namespaces (nvme0n1), the fabrics node and folders are not controllers.
    if (type != NodeType::CharDevice || !is_controller_name(name)) return;
    ListedController entry{};
    // A name of 32 or more characters is skipped, which leaves room for the terminator in the copy
    // below.
    if (strlen(name) >= sizeof entry.name) return;
    strcpy(entry.name, name);
    entry.major = major;
    entry.minor = minor;
    out.push(entry);
}

// Plain byte order, not numeric order: "nvme10" sorts before "nvme2".
int compare_names(const void* a, const void* b) {
    return strcmp(static_cast<const ListedController*>(a)->name, static_cast<const ListedController*>(b)->name);
}

// Opens a file below the sysfs root for reading.
FILE* open_sysfs(const PathText& path) { return path.ok ? fopen(path.text, "rbe") : nullptr; }

}  // namespace

bool sysfs_path(PathText& out, const char* format, ...) {
    int used = snprintf(out.text, sizeof out.text, "%s/", host_ops().sysfs_root());
    // The assignment is also the return value, so the flag and the result agree on this early exit
    // too.
    if (used < 0 || static_cast<size_t>(used) >= sizeof out.text) return out.ok = false;
    va_list args;
    va_start(args, format);
    int more = vsnprintf(out.text + used, sizeof out.text - static_cast<size_t>(used), format, args);
    va_end(args);
    // vsnprintf returns the length it wanted to write, not what it wrote, so a sum of 512 or more
    // means the text was cut. Equality counts as a failure because the terminator needs the last
    // byte.
    out.ok = more >= 0 && static_cast<size_t>(used + more) < sizeof out.text;
    return out.ok;
}

bool read_first_line(const char* path, char* line, size_t size) {
    FileHandle file(fopen(path, "rbe"));
    if (file.f == nullptr || size == 0) return false;
    return fgets(line, static_cast<int>(size), file.f) != nullptr;
}

void address_text(const NVME_ZORV_BDF& bdf, char (&out)[32]) {
    snprintf(out, sizeof out, "%04x:%02x:%02x.%x", bdf.domain, bdf.bus, bdf.device, bdf.function);
}

// One cursor runs through the four fields, and each separator is consumed as it is checked, so the
// order of the conditions matters. `out` is written only after everything has passed and keeps its
// old value on failure.
bool parse_pci_address(const char* text, size_t length, PciAddress& out) {
    size_t pos = 0;
    uint32_t domain, bus, device, function;
    if (!take_hex(text, length, pos, 4, 8, domain) || pos >= length || text[pos++] != ':') return false;
    if (!take_hex(text, length, pos, 2, 2, bus) || pos >= length || text[pos++] != ':') return false;
    if (!take_hex(text, length, pos, 2, 2, device) || pos >= length || text[pos++] != '.') return false;
    if (!take_hex(text, length, pos, 1, 1, function) || pos != length) return false;
    // Two hex digits can say up to 0xff, but a PCI device number has five bits and a function
    // number three.
    if (device > 31 || function > 7) return false;
    out = PciAddress{domain, static_cast<uint8_t>(bus), static_cast<uint8_t>(device), static_cast<uint8_t>(function)};
    return true;
}

bool is_controller_name(const char* name) {
    // The test for a fifth character rejects a bare "nvme", for which the digit loop below would
    // find nothing to object to.
    if (strncmp(name, "nvme", 4) != 0 || name[4] == '\0') return false;
    for (const char* p = name + 4; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

uint32_t list_controllers(Array<ListedController>& out) {
    // The walk can succeed while a push ran out of memory, so both are checked; a partial list is
    // never reported as kOk.
    if (host_ops().list_nodes(collect_node, &out) != 0 || out.failed) return kGeneralFailure;
    if (out.count > 1) qsort(out.items, out.count, sizeof *out.items, compare_names);
    return kOk;
}

// Works on the text of the symbolic link alone and does not open the controller. `bdf` is written
// only when the result is Found.
Resolve resolve_controller(const ListedController& controller, NVME_ZORV_BDF& bdf) {
    PathText link_path;
    if (!sysfs_path(link_path, "dev/char/%u:%u", controller.major, controller.minor)) return Resolve::Unreadable;
    char target[512];
    // readlink adds no terminator; asking for one byte less than the buffer keeps a place for the
    // one written below.
    ssize_t length = readlink(link_path.text, target, sizeof target - 1);
    if (length <= 0) return Resolve::Unreadable;
    target[length] = '\0';
    // .../0000:3b:00.0/nvme/nvme0 for a PCI controller; fabrics controllers live under devices/virtual.
    const char* marker = strstr(target, "/nvme/nvme");
    if (marker == nullptr) return Resolve::NotPci;
    // The path component right before the marker is the full address. Taking it whole (rather than a fixed
    // number of characters) keeps a domain above 0xffff from reading as another, four-digit one.
    const char* end = marker;
    // Walks back from the marker to the previous slash. For
    // ".../0000:3a:00.0/0000:3b:00.0/nvme/nvme0" this leaves the 12 characters "0000:3b:00.0", the
    // drive itself and not the bridge above it.
    const char* start = end;
    while (start > target && start[-1] != '/') --start;
    PciAddress address;
    if (!parse_pci_address(start, static_cast<size_t>(end - start), address)) return Resolve::NotPci;
    if (address.domain > 0xFFFF) return Resolve::NotPci;  // not expressible in the address record
    bdf = NVME_ZORV_BDF{static_cast<uint16_t>(address.domain), address.bus, address.device, address.function, 0};
    return Resolve::Found;
}

bool address_in_range(const NVME_ZORV_BDF* bdf) { return bdf != nullptr && bdf->device <= 31 && bdf->function <= 7; }

int close_node_reporting(int fd) {
    if (host_ops().close_node(fd) == 0) return 0;
    // Saved at once, because fprintf may change errno before it is returned.
    int error = errno;
    fprintf(stderr, "close errno: %d\n", error);
    return error;
}

int issue_command_raw(const char* node, unsigned long request, nvme_passthru_cmd& cmd, int open_flags,
                      bool* open_failed) {
    *open_failed = false;
    int fd = node != nullptr ? host_ops().open_node(node, open_flags) : -1;
    if (fd < 0) {
        *open_failed = true;
        return -1;
    }
    int result = host_ops().ioctl_node(fd, request, &cmd);
    // A failed close is reported but does not replace the request's result, since the drive has
    // already answered by then.
    close_node_reporting(fd);
    return result;
}

uint32_t issue_command(const char* node, unsigned long request, nvme_passthru_cmd& cmd, int open_flags) {
    bool open_failed;
    int result = issue_command_raw(node, request, cmd, open_flags, &open_failed);
    if (open_failed) return kOpenFailed;
    // A positive NVMe status and a negative OS rejection both become kGeneralFailure; callers that
    // must tell them apart use issue_command_raw.
    return result == 0 ? kOk : kGeneralFailure;
}

// Keeps the low eleven bits and drops the flag bits above them. For 0x4109 the parser gives 0x09
// and 0x41; masking the second with 0x07 leaves 0x01, so the result is 0x0109.
uint16_t completion_status(int status_word) {
    uint8_t fields[2] = {};
    parse_completion_status_field(static_cast<uint16_t>(status_word), fields);
    return static_cast<uint16_t>(fields[0] | (fields[1] & 0x07) << 8);
}

}  // namespace hollin

using namespace hollin;

extern "C" {

// An address counts as valid only if a listed NVMe controller resolves to it, so another kind of
// PCI device at that location gives kBadAddress.
uint32_t is_valid_bdf(const NVME_ZORV_BDF* bdf) {
    if (!address_in_range(bdf)) return kBadAddress;
    Array<ListedController> controllers;
    if (list_controllers(controllers) != kOk) return kGeneralFailure;
    for (size_t i = 0; i < controllers.count; ++i) {
        NVME_ZORV_BDF listed;
        // One controller that is on another transport or cannot be resolved must not end the
        // search for the rest.
        if (resolve_controller(controllers.items[i], listed) != Resolve::Found) continue;
        if (listed.domain == bdf->domain && listed.bus == bdf->bus && listed.device == bdf->device &&
            listed.function == bdf->function)
            return kOk;
    }
    return kBadAddress;
}

// Reads 1 to 4 bytes through the device's sysfs config file, opened anew for each call. There is
// no separate error result: a bad argument or a short read gives 0, just like a register that
// holds 0.
uint32_t pcie_config_read(const NVME_ZORV_BDF* bdf, uint16_t offset, uint8_t width) {
    if (bdf == nullptr || width == 0 || width > 4) return 0;
    char address[32];
    address_text(*bdf, address);
    PathText path;
    sysfs_path(path, "bus/pci/devices/%s/config", address);
    FileHandle file(open_sysfs(path));
    // A vanished device reads as all ones, as the bus itself would answer.
    if (file.f == nullptr) return 255;
    uint8_t bytes[4] = {};
    if (fseek(file.f, offset, SEEK_SET) != 0 || fread(bytes, 1, width, file.f) != width) return 0;
    uint32_t value = 0;
    // Configuration space is little-endian, so the bytes are joined from the last to the first: 34
    // 12 becomes 0x1234 on any host.
    for (unsigned i = width; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

// The four ids are stored before the capability search, so they are filled in even when the call
// returns kNoPcieCapability; the link fields are written only on kOk.
uint32_t get_pci_info(const NVME_ZORV_BDF* bdf, NVME_PCI_INFO* info) {
    if (bdf == nullptr || info == nullptr) return kNoPcieCapability;
    info->vendorId = static_cast<uint16_t>(pcie_config_read(bdf, 0x00, 2));
    info->deviceId = static_cast<uint16_t>(pcie_config_read(bdf, 0x02, 2));
    info->subsystemDeviceId = static_cast<uint16_t>(pcie_config_read(bdf, 0x2E, 2));
    info->subsystemVendorId = static_cast<uint16_t>(pcie_config_read(bdf, 0x2C, 2));

    // Offset 0x34 holds the offset of the first capability. Each entry starts with an id byte
    // followed by the offset of the next entry, and a next offset of 0 ends the list.
    uint32_t capability = pcie_config_read(bdf, 0x34, 1);
    bool found = false;
    // A bounded walk: a looping or all-ones capability list must end.
    for (int step = 0; step <= 511 && capability != 0; ++step) {
        // 0x10 is the id of the PCI Express capability, whose start is the base for the link
        // registers read below.
        if (pcie_config_read(bdf, static_cast<uint16_t>(capability), 1) == 0x10) {
            found = true;
            break;
        }
        capability = pcie_config_read(bdf, static_cast<uint16_t>(capability + 1), 1);
    }
    if (!found) return kNoPcieCapability;

    // Link Capabilities sits at 0x0C and Link Status at 0x12 from the capability's start. Both
    // keep the speed code in bits 0-3 and the width in bits 4-9: a status of 0x1043 gives speed
    // code 3 and width 4.
    uint32_t link_capabilities = pcie_config_read(bdf, static_cast<uint16_t>(capability + 0x0C), 4);
    uint32_t link_status = pcie_config_read(bdf, static_cast<uint16_t>(capability + 0x12), 2);
    info->maxLinkSpeed = static_cast<uint8_t>(link_capabilities & 0xF);
    info->maxLinkWidth = static_cast<uint8_t>((link_capabilities >> 4) & 0x3F);
    info->currentLinkSpeed = static_cast<uint8_t>(link_status & 0xF);
    info->negotiatedLinkWidth = static_cast<uint8_t>((link_status >> 4) & 0x3F);
    return kOk;
}

uint32_t populate_bay_slot_from_dsm_label(const NVME_ZORV_BDF* bdf, NVME_DRIVE_INFO* info) {
    if (bdf == nullptr || info == nullptr) return kGeneralFailure;
    char address[32];
    address_text(*bdf, address);
    PathText path;
    sysfs_path(path, "class/pci_bus/%04x:%02x/device/%s/label", bdf->domain, bdf->bus, address);
    if (!path.ok) return kGeneralFailure;
    // Reading into a zeroed local first leaves the caller's slotLabel untouched on failure, and on
    // success clears whatever followed a shorter label. A label too long for the field is cut to
    // fit with its terminator.
    char label[sizeof info->slotLabel] = {};
    // The line end stays: hosts have always shown the label as the firmware gives it.
    if (!read_first_line(path.text, label, sizeof label)) return kGeneralFailure;
    memcpy(info->slotLabel, label, sizeof label);
    return kOk;
}

// The slot_name buffer has no length parameter: the caller must provide kPathSize (256) bytes,
// since a name of up to 255 characters is copied with its terminator.
uint32_t get_phy_slot(const NVME_ZORV_BDF* bdf, char* slot_name) {
    if (bdf == nullptr || slot_name == nullptr) return kGeneralFailure;
    PathText slots;
    if (!sysfs_path(slots, "bus/pci/slots")) return kGeneralFailure;
    DirHandle dir(opendir(slots.text));
    if (dir.d == nullptr) return kGeneralFailure;
    // Directory order is arbitrary; the smallest matching name makes the answer repeatable.
    char best[kPathSize] = {};
    while (dirent* entry = readdir(dir.d)) {
        // The dot test skips "." and "..", and the length test guarantees that the strcpy into
        // `best` fits.
        if (entry->d_name[0] == '.' || strlen(entry->d_name) >= sizeof best) continue;
        PathText address_path;
        if (!sysfs_path(address_path, "bus/pci/slots/%s/address", entry->d_name)) continue;
        char line[100];
        if (!read_first_line(address_path.text, line, sizeof line)) continue;
        line[strcspn(line, "\n")] = '\0';
        unsigned domain, bus, device;
        // A slot's address names domain, bus and device without a function, for example
        // "0000:3b:00", so the function in `bdf` plays no part in the match.
        if (sscanf(line, "%x:%x:%x", &domain, &bus, &device) != 3) continue;
        // The domain counts too: the same bus and device numbers recur in every PCI domain.
        if (domain != bdf->domain || bus != bdf->bus || device != bdf->device) continue;
        // The comparison is by text, so of the matching names "10" and "2" the answer is "10".
        if (best[0] == '\0' || strcmp(entry->d_name, best) < 0) strcpy(best, entry->d_name);
    }
    if (best[0] == '\0') return kGeneralFailure;
    strcpy(slot_name, best);
    return kOk;
}

// The buffer must hold kIdentifySize (4096) bytes. Only opening the node is retried; once it is
// open, the command is sent a single time and its outcome is final.
uint32_t get_identify_data(const char* device_path, void* buffer) {
    if (buffer == nullptr) return kGeneralFailure;
    nvme_passthru_cmd cmd{};
    cmd.opcode = kOpIdentify;
    cmd.nsid = 0;
    cmd.cdw10 = 1;  // CNS 1: Identify Controller
    cmd.addr = reinterpret_cast<uintptr_t>(buffer);
    cmd.data_len = kIdentifySize;
    // A controller node can show up a few seconds after its device (driver probe, udev): wait for it.
    for (int attempt = 0;; ++attempt) {
        int fd = device_path != nullptr ? host_ops().open_node(device_path, O_RDONLY) : -1;
        if (fd >= 0) {
            int result = host_ops().ioctl_node(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
            close_node_reporting(fd);
            return result == 0 ? kOk : kGeneralFailure;
        }
        // Only a missing node or a temporary refusal is worth waiting for. Attempts 0 to 3 make
        // four tries with three pauses of 5 seconds, so a node that never appears costs about 15
        // seconds before kOpenFailed.
        if ((errno != ENOENT && errno != EAGAIN) || attempt == 3 || device_path == nullptr) return kOpenFailed;
        host_ops().sleep_seconds(5);
    }
}

// Sends one request without the waiting that get_identify_data does. The buffer must hold
// kIdentifySize bytes, and the unnamed last parameter is ignored.
uint32_t get_namespace_data(const char* device_path, void* buffer, uint32_t namespace_id, int) {
    if (buffer == nullptr) return kGeneralFailure;
    nvme_passthru_cmd cmd{};
    cmd.opcode = kOpIdentify;
    cmd.nsid = namespace_id;
    cmd.cdw10 = 0;  // CNS 0: Identify Namespace
    cmd.addr = reinterpret_cast<uintptr_t>(buffer);
    cmd.data_len = kIdentifySize;
    return issue_command(device_path, NVME_IOCTL_ADMIN_CMD, cmd, O_RDONLY);
}

// Stores the minor version in version[0] and the major in version[1]. The device is contacted only
// when `ver` is zero.
uint32_t get_nvme_drive_spec_version(const char* device_path, uint32_t ver, uint16_t version[2]) {
    if (version == nullptr) return kOk;
    if (ver != 0) {
        uint32_t minor = (ver >> 8) & 0xF;
        uint32_t tertiary = ver & 0xF;
        // A tertiary number is folded in as a second decimal digit: 0x00010300 gives minor 3,
        // while 0x00010201 gives 2 * 10 + 1 = 21, both with major 1.
        version[0] = static_cast<uint16_t>(tertiary == 0 ? minor : minor * 10 + tertiary);
        version[1] = static_cast<uint16_t>((ver >> 16) & 0xFF);
        return kOk;
    }
    // Controllers before 1.2 leave VER zero; an EUI64 on namespace 1 arrived with 1.1.
    uint8_t ns[kIdentifySize] = {};
    // If the namespace cannot be read, that counts as having no EUI64, so the answer falls back to
    // 1.0 and the call still returns kOk.
    bool has_eui64 = get_namespace_data(device_path, ns, 1, 0) == kOk && le64(ns + kNsEui64) != 0;
    version[0] = has_eui64 ? 1 : 0;
    version[1] = 1;
    return kOk;
}

void parse_completion_status_field(uint16_t status, uint8_t fields[2]) {
    if (fields == nullptr) return;
    fields[0] = static_cast<uint8_t>(status & 0xFF);
    // Bit 7 of fields[1] is carried over from the caller, so the array must be initialised before
    // the call; completion_status passes zeros for this reason.
    fields[1] = static_cast<uint8_t>((fields[1] & 0x80) | ((status >> 8) & 0x7F));
}

void print_last_command(const void*) {}

// Flush is an I/O command, so it goes out through the I/O request and not the admin one. It
// carries no data and addresses namespace 1 only.
uint32_t do_flush(const char* device_path) {
    nvme_passthru_cmd cmd{};
    cmd.opcode = kOpFlush;
    cmd.nsid = 1;
    return issue_command(device_path, NVME_IOCTL_IO_CMD, cmd, O_RDONLY);
}

}  // extern "C"
