// What each result of NVMEUpdateFirmware does to a drive's record.
#include "drivesmith/nvme_update_result.h"

#include "drivesmith/tests/test_helpers.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace drivesmith_test;

// One result code and the record expected after it. Both flags are given for both earlier values
// because an outcome can set a flag, clear it or leave it alone, and a single starting value
// cannot tell these apart.
struct ResultCase {
    const char* name;
    uint32_t result;
    bool updated;
    int32_t status;
    // Reboot and cold power cycle after the update, for a record that had both false / both true before.
    bool rebootFromFalse, coldFromFalse, rebootFromTrue, coldFromTrue;
    std::string message;
};

// Found by GoogleTest through the argument's type; without it a failure would print the struct as
// raw bytes.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class UpdateResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(UpdateResult, SetsStatusFlagsAndMessage) {
    const ResultCase& c = GetParam();
    CPU_ATTACHED::UpdateOutcome outcome = CPU_ATTACHED::MapUpdateResult(c.result);
    EXPECT_EQ(outcome.updated, c.updated);

    for (bool before : {false, true}) {
        // A fresh record for each pass, starting as a success, so a failing code has to overwrite
        // both the status and the message.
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

// Codes 0 and 2 set the reboot flag, 1, 3 and 4 clear it, and the remaining rows leave it as it
// was, false to false and true to true. The cold power cycle flag is set by 2 alone and no row
// clears it: a record that already needed one still does.
INSTANTIATE_TEST_SUITE_P(
    Results, UpdateResult,
    ::testing::Values(ResultCase{"ActiveAtNextReset", 0, true, 0, true, false, true, true, kUpdateSuccessful},
                      ResultCase{"ActiveNow", 1, true, 0, false, false, false, true, kUpdateSuccessful},
                      ResultCase{"ActiveAfterPowerCycle", 2, true, 0, true, true, true, true, kUpdatePowerCycle},
                      ResultCase{"MaximumTimeViolation", 3, false, 1, false, false, false, true, kUpdateMaxTimeViolation},
                      ResultCase{"Sanitizing", 4, false, 1, false, false, false, true, kUpdateSanitizing},
                      ResultCase{"OtherCode", 5, false, 1, false, false, true, true, kUpdateFailed},
                      ResultCase{"UnknownAddress", 244, false, 1, false, false, true, true, kUpdateFailed},
                      ResultCase{"MissingImage", 248, false, 1, false, false, true, true, kUpdateFailed},
                      ResultCase{"AllBitsPattern", 0xEEEEEEEE, false, 1, false, false, true, true, kUpdateFailed}),
    [](const auto& info) { return info.param.name; });

}  // namespace
