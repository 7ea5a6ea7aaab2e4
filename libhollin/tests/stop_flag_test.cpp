// The stop request is sticky for the life of the process: this file is its own test executable.
#include "libhollin/nvmeapi.h"

#include "libhollin/tests/sim_fixture.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST_F(StopFlag, AStopFromAnotherThreadEndsARunningExportAfterAWholeChunk) {
    nvme_sim::Controller c = drive(0);
    const size_t blocks = 2049;  // header and 256 chunks of 4096 bytes
    c.telemetry.resize(blocks * 512);
    for (size_t i = 0; i < c.telemetry.size(); ++i) c.telemetry[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    c.telemetry[8] = c.telemetry[9] = 0;
    c.telemetry[10] = static_cast<uint8_t>((blocks - 1) & 0xFF);
    c.telemetry[11] = static_cast<uint8_t>((blocks - 1) >> 8);
    c.telemetry[12] = c.telemetry[13] = 0;
    sim().add_controller(c);
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    const std::string out = dir_ / "stopped";

    uint32_t result = 0xFFFF;
    std::atomic<bool> done{false};
    std::thread exporter([&] {
        result = NVMEGetTelemetryLogPage(&where, out.c_str());
        done = true;
    });
    while (sim().commands().empty() && !done) std::this_thread::yield();  // the export is under way
    EXPECT_EQ(NVMESetStopFlag(), 0u);
    exporter.join();

    // Stopped, not failed: the file holds the header and whole chunks only, each as the drive sent it.
    EXPECT_EQ(result, 0u);
    const std::string written = zpkg_test::read_file(out);
    ASSERT_GE(written.size(), 512u);
    EXPECT_EQ((written.size() - 512) % 4096, 0u);
    EXPECT_EQ(written, std::string(c.telemetry.begin(), c.telemetry.begin() + static_cast<long>(written.size())));
}

}  // namespace
