#pragma once

// A sleeper that records every requested wait and returns at once (see yrsa_YrsaBaseUtils/sysio/sleeper.h). Link
// the object library zpkg_sleep_recorder into a test executable to put it in force for the whole executable.

#include <cstdint>
#include <vector>

namespace zpkg_test {

class SleepRecorder {
public:
    // Every wait asked since the last reset, in milliseconds, in order (all threads).
    static std::vector<uint64_t> waits_ms();
    // The same in whole seconds (a wait of 1500 ms counts as 1).
    static std::vector<uint64_t> waits_seconds();
    static uint64_t total_ms();
    static void reset();
};

}  // namespace zpkg_test
