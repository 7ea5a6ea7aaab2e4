#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(RealSleeper, PausesForTheRequestedTime) {
    auto start = std::chrono::steady_clock::now();
    sysio::sleep_ms(120);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(120));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
