/*
 * Checks one real 120 ms sleep against both the standard steady clock and sysio's own millisecond
 * clock.
 */
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(RealSleeper, PausesForTheRequestedTimeAndItsClockSeesIt) {
    auto start = std::chrono::steady_clock::now();
    const uint64_t clockStart = sysio::now_ms();
    sysio::sleep_ms(120);
    auto elapsed = std::chrono::steady_clock::now() - start;
    const uint64_t clockElapsed = sysio::now_ms() - clockStart;
    EXPECT_GE(elapsed, std::chrono::milliseconds(120));
    // The upper bounds are loose because a busy machine may wake the thread late.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_GE(clockElapsed, 120u);
    EXPECT_LT(clockElapsed, 5000u);
}

}  // namespace
