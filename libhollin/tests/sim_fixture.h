// A fresh simulated NVMe host per test, its sysfs tree in the test's scratch folder.
#pragma once

#include "libhollin/nvmeapi.h"
#include "test_support/nvme_sim/nvme_sim.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hollin_test {

// The library's result codes as its callers read them, written out here rather than taken from its own header.
inline constexpr uint32_t kGeneralFailure = 0x20000001;
inline constexpr uint32_t kNullArgument = 0x200000F2;
inline constexpr uint32_t kUnmountFailed = 0x200000F3;
inline constexpr uint32_t kOpenFailed = 0x200000F4;
inline constexpr uint32_t kBadAddress = 0x200000F5;

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { nvme_sim::simulator().reset(dir_.path()); }
    void TearDown() override {
        // Every descriptor the library opened was closed again, whatever path the call took.
        EXPECT_EQ(sim().open_descriptors(), 0);
    }

    static nvme_sim::Simulator& sim() { return nvme_sim::simulator(); }

    // A controller named nvme<index> at bus 0x3b + index.
    static nvme_sim::Controller drive(int index) {
        nvme_sim::Controller c;
        c.name = "nvme" + std::to_string(index);
        char address[16];
        snprintf(address, sizeof address, "0000:%02x:00.0", 0x3b + index);
        c.address = address;
        c.serial = "SN" + std::to_string(index);
        c.model = "Model " + std::to_string(index);
        return c;
    }

    static NVME_ZORV_BDF bdf(uint16_t domain, uint8_t bus, uint8_t device = 0, uint8_t function = 0) {
        return NVME_ZORV_BDF{domain, bus, device, function, 0};
    }

    // Commands received with the given opcode, in order.
    static std::vector<nvme_sim::Command> with_opcode(uint8_t opcode) {
        std::vector<nvme_sim::Command> out;
        for (const auto& c : sim().commands())
            if (c.opcode == opcode && !c.io) out.push_back(c);
        return out;
    }

    zpkg_test::ScratchDir dir_;
};

}  // namespace hollin_test
