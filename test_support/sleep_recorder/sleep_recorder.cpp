/*
 * Replaces real sleeping with a recorded list of waits and a simulated clock that advances by each
 * wait. The code under test reaches record() and clock_now_ms() through sleeper_ops(), while tests
 * read and steer the same mutex-guarded state through SleepRecorder.
 */
#include "test_support/sleep_recorder/sleep_recorder.h"

#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <mutex>

namespace {

std::mutex gMutex;
std::vector<uint64_t> gWaits;
// The simulated clock: the sum of every wait recorded in the process and of the work time added (reset() does not
// turn it back).
uint64_t gClockMs = 0;
std::function<void(uint64_t)> gAfterWait;

void record(uint64_t milliseconds) {
    std::function<void(uint64_t)> hook;
    {
        std::lock_guard lock(gMutex);
        gWaits.push_back(milliseconds);
        gClockMs += milliseconds;
        // The hook is copied under the lock and run after its release, so it may itself call
        // SleepRecorder functions without deadlocking.
        hook = gAfterWait;
    }
    if (hook) hook(milliseconds);
}

uint64_t clock_now_ms() {
    std::lock_guard lock(gMutex);
    return gClockMs;
}

const sysio::SleeperOps kRecorder{record, clock_now_ms};

}  // namespace

namespace sysio {
const SleeperOps& sleeper_ops() { return kRecorder; }
}  // namespace sysio

namespace zpkg_test {

std::vector<uint64_t> SleepRecorder::waits_ms() {
    std::lock_guard lock(gMutex);
    return gWaits;
}

std::vector<uint64_t> SleepRecorder::waits_seconds() {
    std::vector<uint64_t> seconds;
    // Whole seconds, rounded down: 1500 ms counts as 1.
    for (uint64_t ms : waits_ms()) seconds.push_back(ms / 1000);
    return seconds;
}

uint64_t SleepRecorder::total_ms() {
    uint64_t total = 0;
    for (uint64_t ms : waits_ms()) total += ms;
    return total;
}

// Keeps the after-wait hook as well as the clock.
void SleepRecorder::reset() {
    std::lock_guard lock(gMutex);
    gWaits.clear();
}

void SleepRecorder::advance_ms(uint64_t milliseconds) {
    std::lock_guard lock(gMutex);
    gClockMs += milliseconds;
}

// An empty function removes the hook.
void SleepRecorder::set_after_wait(std::function<void(uint64_t)> hook) {
    std::lock_guard lock(gMutex);
    gAfterWait = std::move(hook);
}

}  // namespace zpkg_test
