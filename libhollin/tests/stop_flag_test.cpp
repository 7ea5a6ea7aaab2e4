// The stop request is sticky for the life of the process: this file is its own test executable.
#include "libhollin/nvmeapi.h"

#include "libhollin/tests/sim_fixture.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

using hollin_test::SimTest;

namespace {

class StopFlag : public SimTest {};

TEST_F(StopFlag, ExportAfterAStopRequestWritesOnlyTheHeaderAndSucceeds) {
    nvme_sim::Controller c = drive(0);
    c.telemetry.assign(21 * 512, 0x5A);
    c.telemetry[10] = 20;  // area 2 ends at block 20
    sim().add_controller(c);
    NVME_ZORV_BDF where = bdf(0, 0x3b);

    EXPECT_EQ(NVMESetStopFlag(), 0u);
    for (int run = 0; run < 2; ++run) {
        const std::string out = dir_ / ("t" + std::to_string(run));
        ASSERT_EQ(NVMEGetTelemetryLogPage(&where, out.c_str()), 0u);
        EXPECT_EQ(zpkg_test::read_file(out), std::string(c.telemetry.begin(), c.telemetry.begin() + 512));
    }
    EXPECT_EQ(with_opcode(0x02).size(), 2u);  // one header read per export, nothing else
}

}  // namespace
