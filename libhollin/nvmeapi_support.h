// Internals shared by the library's source units.
//
// The library links nothing but libc, so this code is C++ without the C++ runtime: no exceptions, no RTTI, no
// operator new, no std containers or other library parts that could throw. Memory comes from malloc, owned by the
// small holders below. The build links the shared library with the C driver and --no-undefined, so any use of the
// C++ runtime fails at link time instead of adding libstdc++ to what the library needs.
#pragma once

#include "libhollin/nvmeapi.h"

#include <dirent.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace hollin {

// Result codes shared by the whole library.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kGeneralFailure = 0x20000001;
inline constexpr uint32_t kNoDriverVersion = 0x200000F1;
inline constexpr uint32_t kNullArgument = 0x200000F2;
inline constexpr uint32_t kUnmountFailed = 0x200000F3;
inline constexpr uint32_t kOpenFailed = 0x200000F4;
inline constexpr uint32_t kBadAddress = 0x200000F5;
inline constexpr uint32_t kNoPcieCapability = 249;
inline constexpr uint32_t kUnknownLogType = 265;
inline constexpr uint32_t kUnknownEraseMode = 266;

// Update codes of the firmware update.
inline constexpr uint32_t kUpdateAtReset = 0, kUpdateActivated = 1, kUpdateNeedsSubsystemReset = 2,
                          kUpdateMaxTimeViolation = 3, kUpdateSanitizing = 4, kUpdateLockdown = 5,
                          kUpdateInvalidSlot = 6, kUpdateInvalidImage = 7, kUpdateOverlappingRange = 8,
                          kUpdateNullPath = 242, kUpdateNoDevice = 244, kUpdateShortRead = 246, kUpdateNoMemory = 247,
                          kUpdateImageUnopenable = 248, kUpdateNvmeError = 0xFFFFFFFF,
                          kUpdateRequestRejected = 0xEEEEEEEE;
// download_firmware's own code for an image that cannot be opened.
inline constexpr uint32_t kImageUnopenable = 263;

inline constexpr size_t kPathSize = 256;
inline constexpr size_t kIdentifySize = 4096;

// Identify Controller offsets.
inline constexpr size_t kIdSn = 4, kIdMn = 24, kIdFr = 64, kIdMdts = 77, kIdVer = 80, kIdFrmw = 260, kIdLpa = 261,
                        kIdElpe = 262, kIdTnvmcap = 280, kIdSanicap = 328, kIdNn = 516, kIdFna = 524, kIdVwc = 525;
// Identify Namespace offsets.
inline constexpr size_t kNsNsze = 0, kNsFlbas = 26, kNsDps = 29, kNsEui64 = 120, kNsLbaf = 128;

// NVMe opcodes.
inline constexpr uint8_t kOpFlush = 0x00, kOpGetLogPage = 0x02, kOpIdentify = 0x06, kOpFirmwareCommit = 0x10,
                         kOpFirmwareDownload = 0x11, kOpFormat = 0x80, kOpSanitize = 0x84;

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Owners of C resources; the library has no exceptions, so scope exit is the only path that needs them.
struct MallocPtr {
    void* p = nullptr;
    MallocPtr() = default;
    explicit MallocPtr(void* q) : p(q) {}
    MallocPtr(const MallocPtr&) = delete;
    MallocPtr& operator=(const MallocPtr&) = delete;
    ~MallocPtr() { free(p); }
    void* release() {
        void* q = p;
        p = nullptr;
        return q;
    }
};

struct DirHandle {
    DIR* d = nullptr;
    explicit DirHandle(DIR* dir) : d(dir) {}
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    ~DirHandle() {
        if (d != nullptr) closedir(d);
    }
};

struct FileHandle {
    FILE* f = nullptr;
    explicit FileHandle(FILE* file) : f(file) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (f != nullptr) fclose(f);
    }
};

// A fixed-capacity text that never overflows; `ok` turns false when something did not fit.
struct PathText {
    char text[512] = {};
    bool ok = true;
};

// Formats a path below the sysfs root: root + "/" + the formatted rest. False when it does not fit.
bool sysfs_path(PathText& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// First line of a file (at most size - 1 characters, the line end kept, like fgets). False when the file cannot
// be opened or yields nothing.
bool read_first_line(const char* path, char* line, size_t size);

// The PCI address text used in sysfs paths, "%04x:%02x:%02x.%x".
void address_text(const NVME_ZORV_BDF& bdf, char (&out)[32]);

// Parses a full PCI address text "dddd:bb:dd.f" (the domain may have more than four digits). The whole text must
// be the address. False for anything else.
struct PciAddress {
    uint32_t domain;
    uint8_t bus, device, function;
};
bool parse_pci_address(const char* text, size_t length, PciAddress& out);

// True for "nvme" followed by one or more digits and nothing else: a controller's character device.
bool is_controller_name(const char* name);

// One NVMe controller of the machine, addressable by PCI location.
struct ListedController {
    char name[32];  // "nvme0"
    unsigned major, minor;
};

// A growable array of trivially copyable values on malloc; `failed` records an allocation failure.
template <typename T>
struct Array {
    T* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool failed = false;
    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() { free(items); }
    bool push(const T& value) {
        if (count == capacity) {
            size_t grown = capacity == 0 ? 8 : capacity * 2;
            void* bigger = realloc(items, grown * sizeof(T));
            if (bigger == nullptr) {
                failed = true;
                return false;
            }
            items = static_cast<T*>(bigger);
            capacity = grown;
        }
        items[count++] = value;
        return true;
    }
};

// Lists the controller character devices of the device-node folder, sorted by name. kOk or kGeneralFailure.
uint32_t list_controllers(Array<ListedController>& out);

enum class Resolve { Found, NotPci, Unreadable };
// Resolves a listed controller to its PCI address through /sys/dev/char/<major>:<minor>. NotPci for a
// controller on another transport, or whose address does not fit the library's address record.
Resolve resolve_controller(const ListedController& controller, NVME_ZORV_BDF& bdf);

// Device and function in range; the check every address-taking call makes before touching anything.
bool address_in_range(const NVME_ZORV_BDF* bdf);

// Issues one pass-through request on a node opened with `open_flags`: kOk, kOpenFailed or kGeneralFailure.
uint32_t issue_command(const char* node, unsigned long request, nvme_passthru_cmd& cmd, int open_flags);
// The same, returning the raw request result (negative when the OS rejected it, else the NVMe status word);
// -1 when the node cannot be opened and *open_failed set.
int issue_command_raw(const char* node, unsigned long request, nvme_passthru_cmd& cmd, int open_flags,
                      bool* open_failed);

// Closes a device node; a failed close is reported on standard error and its errno returned (0 on success).
int close_node_reporting(int fd);

// Status word of a completion as SC | SCT << 8, the form every status comparison of the library uses.
uint16_t completion_status(int status_word);

// Reads a whole file line by line (getline: no length limit, the line end kept). False when it cannot be opened.
// The visitor returns true to stop.
template <typename Visit>
bool for_each_line(const char* path, Visit&& visit) {
    FileHandle file(path != nullptr ? fopen(path, "rbe") : nullptr);
    if (file.f == nullptr) return false;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file.f)) >= 0) {
        if (visit(line, static_cast<size_t>(length))) break;
    }
    free(line);
    return true;
}

// Reads the host-initiated telemetry log; serialised by the library's telemetry lock.
uint32_t telemetry_read_locked(void* buffer, uint64_t length, uint64_t offset, const char* node);

}  // namespace hollin
