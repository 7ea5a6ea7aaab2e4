#pragma once

#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include <cstdint>
#include <optional>

namespace CPU_ATTACHED {

// What one result of NVMEUpdateFirmware means for the drive's record. An empty optional leaves that field as
// discovery set it (status 0, no reboot, no power cycle).
struct UpdateOutcome {
    bool updated = false;                       // counted as updated
    std::optional<int32_t> status;
    std::optional<bool> rebootRequired;
    std::optional<bool> coldPowerCycleRequired;
    const char* message = "";
};

// 0 active at the next reset, 1 active now, 2 active after a power cycle; 3 maximum activation time exceeded,
// 4 sanitize in progress; anything else a plain failure.
UpdateOutcome MapUpdateResult(uint32_t result);

// Writes the outcome into the record.
void ApplyUpdateOutcome(CDeviceInfo& device, const UpdateOutcome& outcome);

}  // namespace CPU_ATTACHED
