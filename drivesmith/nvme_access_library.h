#pragma once

// The NVMe access libraries the processor-attached adapter loads at run time ("./libmerrow.so", then
// "./libhollin.so"): both have libhollin's plain C interface, whose records are part of the binary interface.
#include "libhollin/nvmeapi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CPU_ATTACHED {

using _NVME_ZORV_BDF = ::NVME_ZORV_BDF;
using _NVME_DISCOVERED_DRIVE = ::NVME_DISCOVERED_DRIVE;
using _NVME_DRIVE_INFO = ::NVME_DRIVE_INFO;

// The entry points, resolved by name.
using PFN_NVMEDiscoverDrives = uint32_t (*)(int* count, _NVME_DISCOVERED_DRIVE*** list);
using PFN_NVMEDeleteDrives = void (*)(uint32_t count, _NVME_DISCOVERED_DRIVE*** list);
using PFN_NVMEGetDriveInfo = uint32_t (*)(const _NVME_ZORV_BDF* bdf, _NVME_DRIVE_INFO* info);
using PFN_NVMEUpdateFirmware = uint32_t (*)(const _NVME_ZORV_BDF* bdf, const char* imagePath);

inline constexpr const char* kNVMEDiscoverDrives = "NVMEDiscoverDrives";
inline constexpr const char* kNVMEDeleteDrives = "NVMEDeleteDrives";
inline constexpr const char* kNVMEGetDriveInfo = "NVMEGetDriveInfo";
inline constexpr const char* kNVMEUpdateFirmware = "NVMEUpdateFirmware";

// Result of NVMEDiscoverDrives with the records copied out of the library's list. The list itself is handed back
// to the library's NVMEDeleteDrives when the library has one, so that probing and listing leak nothing.
struct DiscoveredDrives {
    uint32_t result = 0;                          // the library's code; 0 = listed
    std::vector<_NVME_DISCOVERED_DRIVE> drives;   // in the library's order; null entries left out
};

// Lists the drives through `library`'s entry points (library_entry.h: `library` names it as loaded). A list the
// library reports but does not hand over (null array with a positive count) is a failure (0x20000001, the library's
// general failure); a negative count is taken as no drive. So is an exception out of either entry point: no drive
// then, and the library is used no further.
DiscoveredDrives DiscoverDrives(const std::string& library, PFN_NVMEDiscoverDrives discover,
                                PFN_NVMEDeleteDrives release);

// The text of a fixed-width field of a library record: up to its first zero byte, at most `width` bytes (a text
// that fills the field carries no terminator).
std::string FixedFieldText(const char* field, std::size_t width);

template <std::size_t N>
std::string FixedFieldText(const char (&field)[N]) {
    return FixedFieldText(field, N);
}

// "dddd:bb:dd.f", for log lines.
std::string AddressText(const _NVME_ZORV_BDF& bdf);

// A library result code for log lines, in hexadecimal as the library documents its codes ("0x20000001").
std::string ResultCodeText(uint32_t code);

// Which library to use: the first of `paths` that loads, has NVMEDiscoverDrives and NVMEGetDriveInfo, lists at
// least one drive and reads the first drive's firmware revision. A library that let an exception out (in this probe
// or earlier in the run) is passed over. Every library probed is unloaded again, but one that let an exception out;
// the empty text when none qualifies.
std::string ChooseNVMeLibrary(const std::vector<std::string>& paths);

// The firmware revision of a drive (the library's 8-byte field as text); false, with "Not Found", when
// NVMEGetDriveInfo fails (an exception out of it included).
bool ReadFirmwareRevision(const std::string& library, PFN_NVMEGetDriveInfo getDriveInfo, const _NVME_ZORV_BDF& bdf,
                          std::string& revision);

}  // namespace CPU_ATTACHED
