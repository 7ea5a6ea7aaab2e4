// Stand-in for the NVMe access library libmerrow (libhollin's interface, libhollin/nvmeapi.h), built as
// standins/merrow_standin/libmerrow.so. Tests copy it under any library name into a folder; each loaded copy learns
// its behaviour from "<folder named by MERROW_STANDIN_DIR>/<its own file name>.json" (read at every call, so a
// test may change it between calls) and appends one line per event to "<that folder>/calls.log":
//   "<file name> load" / "<file name> unload"                   the loader mapping or unmapping the copy
//   "<file name> NVMEDiscoverDrives"                           (after running the scenario's discover_command)
//   "<file name> NVMEDeleteDrives <count>"
//   "<file name> NVMEGetDriveInfo <dddd:bb:dd.f>"
//   "<file name> NVMEUpdateFirmware <dddd:bb:dd.f> <image path>"   (after running the drive's update_command)
//   "<file name> system <status>"                              what system() returned for a scenario's command
//   "<file name> <entry> ... throws"                           an entry the scenario makes throw, as it throws
// Without a scenario file the copy lists no drive.
// standins/merrow_standin_without_update/libmerrow.so is the same library without NVMEUpdateFirmware: it passes the
// probe (discovery and drive information) and lacks what an update needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

inline constexpr const char* kMerrowStandinDirEnv = "MERROW_STANDIN_DIR";

struct StandinDrive {
    uint16_t vendorId = 0x144d, deviceId = 0xa824, subsystemVendorId = 0x1028, subsystemDeviceId = 0x2113;
    uint16_t domain = 0;
    uint8_t bus = 0x3b, device = 0, function = 0;
    std::string serial = "S4EMNX0R123456";   // copied into the 20-byte field (no terminator when it fills it)
    std::string model = "Stand-in NVMe SSD";  // 40-byte field
    std::optional<std::string> revision = "1.0.0";  // 8-byte field; nullopt: NVMEGetDriveInfo fails
    uint32_t driveInfoError = 0x200000F2;     // what NVMEGetDriveInfo answers when there is no revision
    uint32_t updateResult = 0;                // what NVMEUpdateFirmware answers for this drive
    // When set, NVMEUpdateFirmware of this drive first runs this shell command with system(), as a vendor library
    // that runs a tool of its own while it flashes.
    std::string updateCommand;
    // When set, NVMEGetDriveInfo / NVMEUpdateFirmware of this drive lets a C++ exception out of the C entry point
    // instead of answering (after the update command, before the drive would take its image): a std::runtime_error
    // with this text, or, for the empty text, an exception that is no std::exception.
    std::optional<std::string> driveInfoThrows, updateThrows;
};

struct StandinScenario {
    uint32_t discoverResult = 0;
    std::vector<StandinDrive> drives;
    // When set, NVMEDiscoverDrives first runs this shell command with system(), as a vendor library that starts a
    // program of its own does (whatever the caller holds open without close-on-exec reaches that program).
    std::string discoverCommand;
    // As a drive's: NVMEDiscoverDrives (after its command) or NVMEDeleteDrives throws instead of answering.
    std::optional<std::string> discoverThrows, deleteThrows;
};

// Writes the scenario of the copy named `libraryFileName` ("libmerrow.so") into `dir`.
void write_standin_scenario(const std::string& dir, const std::string& libraryFileName, const StandinScenario& s);

// The lines of dir/calls.log (empty when nothing was called).
std::vector<std::string> standin_calls(const std::string& dir);

}  // namespace zpkg_test
