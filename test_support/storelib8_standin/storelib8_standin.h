// Stand-in for the RAID controller vendor's storelib8 library, built as standins/storelib8_standin/libstorelib8.so and
// exporting only ProcessLibCommand8. Tests copy it into a folder under any name.
//
// Each loaded copy simulates the Ravox 12 controllers of the scenario "<folder named by STORELIB8_STANDIN_DIR>/<its
// own file name>.json": drives with their drive-bitmap position, static and dynamic information, Identify data,
// and the firmware they run after an activation. It checks every record it receives against the library's layout
// (header fields, descriptor count, directions and lengths, frame headers) and answers a record that does not fit
// with kStorelib8InvalidRecord and the journal text "INVALID: <reason>". WRITE BUFFER chunks are reassembled into
// "<folder>/image8_<controller>_<device id>.bin" (both decimal). The scenario is read at every call and written
// back when a command changes it (activated firmware, fault counters).
// Every call is appended to "<folder>/storelib8_calls.jsonl", one JSON object per line with the copy's file name,
// a readable text ("DCMD PD_INFO ctrl=0 dev=8 sizes=56,16,64"), the return code and the record's first 32 bytes;
// loading and unloading the copy are journalled as "load" and "unload".
// Without a scenario file the copy knows no controller.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

inline constexpr const char* kStorelib8StandinDirEnv = "STORELIB8_STANDIN_DIR";

// The stand-in's answer to a record that does not follow the library's layout.
inline constexpr uint32_t kStorelib8InvalidRecord = 0x8003;

struct Sl8Drive {
    uint16_t deviceId = 0;
    std::optional<uint32_t> driveReference;  // MR8_PD_STATIC_INFO offset 8; default 0x00A00000 + device id
    uint8_t interfaceType = 3;               // static byte 24: 3 = NVMe
    uint8_t dynamicState = 0;                // dynamic byte 34: bits 0-1 mark an unusable drive
    uint16_t vendorId = 0x1c5c, pciDeviceId = 0x2425, subVendorId = 0x1028, subDeviceId = 0x2144;
    // Identify Controller fields, blank-padded to their width as drives pad them.
    std::string serial = "R12SN0001", model = "Ravox12 NVMe Drive", firmware = "3.0.0";
    std::optional<std::string> firmwareAfterActivation;  // the revision Identify reports once activated
    uint8_t frmw = 0x10;  // bit 4: activation without reset
    uint16_t mtfa = 0;    // units of 100 ms
    // The sizes the drive-information answers say they need, and the static answer's header type.
    uint32_t staticSize = 56, ddfSize = 16, dynamicSize = 64;
    uint8_t staticHeaderType = 0x39;
};

struct Sl8Controller {
    std::vector<Sl8Drive> drives;
    std::optional<uint16_t> bitmapCount;  // device-id positions reported; default: highest device id + 1
    uint16_t enclosureElements = 0;       // elements the enclosure-information arrays have available
};

// A command answered as failed instead of being carried out. Matches on the command code and, when given, the
// DCMD opcode, the CDB's operation code and mode, the controller and the device id (for the firmware-download
// DCMDs: of the drive the reference names); with `nth`, only the nth matching call fails.
struct Sl8Fault {
    uint16_t cmd = 0;
    std::optional<uint32_t> opcode;
    std::optional<uint8_t> cdbOpcode, cdbMode;
    std::optional<uint32_t> ctrl, dev, nth;
    uint32_t code = 0;         // what ProcessLibCommand8 returns
    uint32_t slStatus = 0;     // status block SLStatus
    uint16_t fwStatus = 0;     // DCMD fwStatus
    uint16_t scsiStatus = 0;   // SCSI status (sense data follows when non-zero)
    // Counts the status block reports instead of the true ones.
    std::optional<uint32_t> bufferCount, senseLength;
    std::optional<uint16_t> errorCount;
    // SL8_NVME_ENCAP_PASSTHRU: the drive failed the Identify the library delivered. The error response holds the
    // drive's 16-byte completion entry with this status field and the Identify buffer stays as sent (zero).
    std::optional<uint16_t> nvmeStatus;
    // Instead of failing, the call lets a C++ exception out of the library's C entry point (journalled first, as
    // "<text> throws"): a std::runtime_error with this text, or, for the empty text, one that is no std::exception.
    std::optional<std::string> throws;
};

// A signal that reaches the caller's whole process group as the nth call matching the command (and the other
// fields when given, as for Sl8Fault) starts, as Ctrl-C typed at the terminal does while the library is at work;
// the call itself is then carried out as usual. For runs of the module as a program of its own group.
struct Sl8Interrupt {
    uint16_t cmd = 0;
    std::optional<uint32_t> opcode;
    std::optional<uint8_t> cdbOpcode, cdbMode;
    std::optional<uint32_t> ctrl, dev;
    uint32_t nth = 1;
    int signal = SIGINT;
};

struct Storelib8Scenario {
    std::vector<Sl8Controller> controllers;
    std::optional<uint16_t> reportedCtrlCount;
    std::vector<Sl8Fault> faults;
    std::vector<Sl8Interrupt> interrupts;
};

// Writes the scenario of the copy named `libraryFileName` into `dir`.
void write_storelib8_scenario(const std::string& dir, const Storelib8Scenario& s,
                              const std::string& libraryFileName = "libstorelib8.so");

struct Storelib8Call {
    std::string lib;
    std::string text;
    uint32_t rc = 0;
    std::string raw;  // the record's bytes 0-31 in hexadecimal
};

std::vector<Storelib8Call> storelib8_calls(const std::string& dir);
// The texts of every call, in order.
std::vector<std::string> storelib8_texts(const std::string& dir);
// The image reassembled for a drive; nullopt when no chunk reached it.
std::optional<std::string> storelib8_image(const std::string& dir, uint32_t ctrlId, uint16_t deviceId);

}  // namespace zpkg_test
