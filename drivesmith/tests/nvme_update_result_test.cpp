// What each result of NVMEUpdateFirmware does to a drive's record.
#include "drivesmith/nvme_update_result.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

constexpr char kSuccess[] = "Firmware update is successful.";
constexpr char kPowerCycle[] =
    "Firmware will be activated on PCIe SSD upon power cycle of the device or system. Rebooting the system will "
    "perform Tessarin's power cycle action.";
constexpr char kMaxTime[] =
    "Error: Failed to update the firmware since firmware activation requires maximum time violation.";
constexpr char kSanitize[] =
    "ERROR: Failed to update drive firmware while drive is undergoing santize operation. Please retry the firmware "
    "update again after sometime.";
constexpr char kFailed[] = "ERROR: Failed to Update Firmware";

struct ResultCase {
    const char* name;
    uint32_t result;
    bool updated;
    int32_t status;
    // Reboot and cold power cycle after the update, for a record that had both false / both true before.
    bool rebootFromFalse, coldFromFalse, rebootFromTrue, coldFromTrue;
    const char* message;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class UpdateResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(UpdateResult, SetsStatusFlagsAndMessage) {
    const ResultCase& c = GetParam();
    CPU_ATTACHED::UpdateOutcome outcome = CPU_ATTACHED::MapUpdateResult(c.result);
    EXPECT_EQ(outcome.updated, c.updated);

    for (bool before : {false, true}) {
        CDeviceInfo device;
        device.setStatus(0);
        device.setErrorMsg("Success");
        device.setRebootRequired(before);
        device.setColdPowerCycleRequired(before);
        CPU_ATTACHED::ApplyUpdateOutcome(device, outcome);
        EXPECT_EQ(device.getStatus(), c.status);
        EXPECT_EQ(device.getErrorMsg(), c.message);
        EXPECT_EQ(device.getRebootRequired(), before ? c.rebootFromTrue : c.rebootFromFalse) << "before " << before;
        EXPECT_EQ(device.getColdPowerCycleRequired(), before ? c.coldFromTrue : c.coldFromFalse) << "before " << before;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, UpdateResult,
    ::testing::Values(ResultCase{"ActiveAtNextReset", 0, true, 0, true, false, true, true, kSuccess},
                      ResultCase{"ActiveNow", 1, true, 0, false, false, false, true, kSuccess},
                      ResultCase{"ActiveAfterPowerCycle", 2, true, 0, true, true, true, true, kPowerCycle},
                      ResultCase{"MaximumTimeViolation", 3, false, 1, false, false, false, true, kMaxTime},
                      ResultCase{"Sanitizing", 4, false, 1, false, false, false, true, kSanitize},
                      ResultCase{"OtherCode", 5, false, 1, false, false, true, true, kFailed},
                      ResultCase{"UnknownAddress", 244, false, 1, false, false, true, true, kFailed},
                      ResultCase{"MissingImage", 248, false, 1, false, false, true, true, kFailed},
                      ResultCase{"AllBitsPattern", 0xEEEEEEEE, false, 1, false, false, true, true, kFailed}),
    [](const auto& info) { return info.param.name; });

}  // namespace
