#pragma once

// A sleeper that records every requested wait and returns at once (see yrsa_YrsaBaseUtils/sysio/sleeper.h). Link
// the object library zpkg_sleep_recorder into a test executable to put it in force for the whole executable.
// Its clock (sysio::now_ms) stands still between waits and moves by exactly each wait recorded, and by the time a
// test says some work took (advance_ms).

#include <cstdint>
#include <functional>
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
    // Moves the clock by `milliseconds` without recording a wait: the time a step that is no wait took, such as a
    // transfer to a controller that answers slowly.
    static void advance_ms(uint64_t milliseconds);
    // Runs after each recorded wait (null: none), on the waiting thread: where the code waits for another process,
    // the test lets that process act in the time the wait stands for. Not cleared by reset().
    static void set_after_wait(std::function<void(uint64_t milliseconds)> hook);
};

}  // namespace zpkg_test
