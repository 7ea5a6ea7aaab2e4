/*
 * Translates the number a firmware update returned into changes to the drive's record.
 * MapUpdateResult picks the outcome without touching a record, and ApplyUpdateOutcome then writes
 * the parts of it that are set.
 */
#include "drivesmith/nvme_update_result.h"

namespace CPU_ATTACHED {

namespace {

// Texts the package runner shows and matches; kept byte for byte, spelling included.
constexpr char kSuccess[] = "Firmware update is successful.";
constexpr char kPowerCycle[] =
    "Firmware will be activated on PCIe SSD upon power cycle of the device or system. Rebooting the system will "
    "perform Tessarin's power cycle action.";
constexpr char kMaxTimeViolation[] =
    "Error: Failed to update the firmware since firmware activation requires maximum time violation.";
constexpr char kSanitizing[] =
    "ERROR: Failed to update drive firmware while drive is undergoing santize operation. Please retry the firmware "
    "update again after sometime.";
constexpr char kFailed[] = "ERROR: Failed to Update Firmware";

}  // namespace

UpdateOutcome MapUpdateResult(uint32_t result) {
    switch (result) {
        // The values stand in the order updated, status, reboot, cold power cycle, message. Result
        // 2 asks for both resets, while an unlisted code such as 5 sets status 1 and leaves both
        // reset flags alone.
        case 0: return {true, std::nullopt, true, std::nullopt, kSuccess};
        case 1: return {true, std::nullopt, false, std::nullopt, kSuccess};
        case 2: return {true, std::nullopt, true, true, kPowerCycle};
        case 3: return {false, 1, false, std::nullopt, kMaxTimeViolation};
        case 4: return {false, 1, false, std::nullopt, kSanitizing};
        default: return {false, 1, std::nullopt, std::nullopt, kFailed};
    }
}

void ApplyUpdateOutcome(CDeviceInfo& device, const UpdateOutcome& outcome) {
    if (outcome.status) device.setStatus(*outcome.status);
    if (outcome.rebootRequired) device.setRebootRequired(*outcome.rebootRequired);
    if (outcome.coldPowerCycleRequired) device.setColdPowerCycleRequired(*outcome.coldPowerCycleRequired);
    // Written in each case, so a success also replaces the message the record held before.
    device.setErrorMsg(outcome.message);
}

}  // namespace CPU_ATTACHED
