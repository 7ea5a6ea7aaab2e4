// Stand-ins for the RAID controller vendor's storelib libraries, built as standins/storelib_standin/libstorelib.so,
// libstorelibir.so, libstorelibir-2.so, libstorelibir-3.so and libstorelibit.so, each exporting only its own
// entry point (ProcessLibCommand, ProcessLibCommandIR, ProcessLibCommandIR2, ProcessLibCommandIR3,
// ProcessLibCommandIT). Tests copy them into a folder under any name.
//
// Each loaded copy simulates the controllers of the scenario "<folder named by STORELIB_STANDIN_DIR>/<its own file
// name>.json": physical drives (NVMe and others) with their information, progress and Identify data, logical
// drives with states and background work, patrol read, and WRITE BUFFER chunks, which it reassembles into
// "<folder>/image_<controller id>_<device id>.bin" (both in decimal). It reads the scenario at every call and
// writes back what commands change (patrol read, fault counters), so state carries across loads and processes.
// Every call is appended to "<folder>/storelib_calls.jsonl", one JSON object per line, with the library's own
// file name, a readable text ("SL_GET_PD_INFO ctrl=0x0 dev=8"), the return code and the record's first 32 bytes;
// loading and unloading the copy are journalled as the texts "load" and "unload".
// Without a scenario file the copy knows no controller.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

inline constexpr const char* kStorelibStandinDirEnv = "STORELIB_STANDIN_DIR";

// Codes of the stand-in itself, beyond those the module tells apart.
inline constexpr uint32_t kStorelibInvalidParameter = 32771;  // a record or block the library cannot take
inline constexpr uint32_t kStorelibUnknownDevice = 32780;     // no such drive or logical drive
inline constexpr uint32_t kStorelibInvalidController = 32778;

struct SlLogicalDrive {
    uint8_t target = 0;
    uint8_t state = 3;           // 1 partially degraded, 2 degraded, 3 optimal
    uint8_t reconstruction = 0;  // information byte 302
    uint8_t progress = 0;        // progress byte 0: 0x01 consistency check, 0x02 background init, 0x08 reconstruction
};

struct SlDrive {
    uint16_t deviceId = 0;
    uint8_t media = 0x50;  // information byte 189: high nibble 5 = NVMe
    uint16_t vendorId = 0x144d, deviceIdPci = 0xa824, subVendorId = 0x1028, subDeviceId = 0x2113;
    bool securityLocked = false;
    bool copyback = false;
    // Identify Controller fields, blank-padded to their width as drives pad them; NUL characters are kept.
    std::string serial = "SLSN0001", model = "Ravox NVMe Drive", firmware = "1.0.0";
    // Targets of the logical drives the drive belongs to; nullopt: in none (code 32793).
    std::optional<std::vector<uint8_t>> logicalDrives;
    std::optional<uint32_t> reportedLdCount;  // the count SL_GET_LD_OF_PD reports instead of the true one
};

struct SlPatrolRead {
    bool running = false;
    uint8_t mode = 0;  // 2: switched off
};

struct SlController {
    uint32_t id = 0;
    SlPatrolRead patrol;
    std::array<uint8_t, 8> properties = {0xC7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    std::vector<SlDrive> drives;
    std::vector<SlLogicalDrive> logicalDrives;
    std::optional<uint32_t> reportedDriveCount;  // the count of the physical-drive list instead of the true one
    std::optional<uint32_t> reportedLdListCount; // the count of SL_GET_LD_LIST instead of the true one
};

// A command answered with `code` instead of being carried out. Matches on the command and, when given, on the
// controller id as the library sees it, the drive (reference or pass-through block) and the logical drive;
// with `nth`, only the nth matching call fails.
struct SlFault {
    uint8_t type = 0, cmd = 0;
    std::optional<uint32_t> ctrl;
    std::optional<uint16_t> dev;
    std::optional<uint8_t> ld;
    std::optional<uint32_t> nth;
    uint32_t code = 0;
    uint8_t scsiStatus = 0;                    // pass-through blocks: the SCSI status returned
    std::optional<uint16_t> completionLength;  // NVMe block: the completion length written at offset 140
    // NVMe block: the drive's completion carries this status (its 15-bit status field) and the Identify data stays
    // blank, as when the drive fails the command the library delivered; `code` is still what the call returns.
    std::optional<uint16_t> nvmeStatus;
    // Instead of failing, the call lets a C++ exception out of the library's C entry point (journalled first, as
    // "<text> throws"): a std::runtime_error with this text, or, for the empty text, one that is no std::exception.
    std::optional<std::string> throws;
};

// A signal that reaches the caller's whole process group as the nth call matching the command (and, when given,
// the controller and the drive, as for SlFault) starts, as Ctrl-C typed at the terminal does while the library is
// at work; the call itself is then carried out as usual. For runs of the module as a program of its own group.
struct SlInterrupt {
    uint8_t type = 0, cmd = 0;
    std::optional<uint32_t> ctrl;
    std::optional<uint16_t> dev;
    uint32_t nth = 1;
    int signal = SIGINT;
};

struct StorelibScenario {
    std::vector<SlController> controllers;
    std::optional<uint32_t> reportedCtrlCount;  // the controller count of the lists instead of the true one
    std::vector<SlFault> faults;
    std::vector<SlInterrupt> interrupts;
};

// Writes the scenario of the copy named `libraryFileName` ("libstorelib.so") into `dir`.
void write_storelib_scenario(const std::string& dir, const std::string& libraryFileName, const StorelibScenario& s);

struct StorelibCall {
    std::string lib;   // file name of the copy
    std::string text;  // "load", "unload" or the command's text
    uint32_t rc = 0;
    std::string raw;   // the record's bytes 0-31 in hexadecimal
};

std::vector<StorelibCall> storelib_calls(const std::string& dir);
// The texts of the calls of one copy, in order.
std::vector<std::string> storelib_texts(const std::string& dir, const std::string& libraryFileName = "libstorelib.so");
// The image reassembled for a drive; nullopt when no chunk reached it.
std::optional<std::string> storelib_image(const std::string& dir, uint32_t ctrlId, uint16_t deviceId);
// Patrol read of a controller as the copy's scenario holds it now.
SlPatrolRead storelib_patrol_read(const std::string& dir, const std::string& libraryFileName, uint32_t ctrlId);

}  // namespace zpkg_test
