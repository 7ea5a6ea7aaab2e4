// The real pause. Kept alone in its object file: a test that links a sleeper of its own defines sleeper_ops()
// before the archive is searched, so this member is never pulled in beside it.
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <cerrno>
#include <ctime>

namespace sysio {
namespace {

void real_sleep_ms(uint64_t milliseconds) {
    timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>((milliseconds % 1000) * 1000000)};
    // An interrupted pause goes on for the rest of its time: callers count their waits, not their wake-ups.
    while (nanosleep(&request, &request) == -1 && errno == EINTR) {
    }
}

uint64_t real_now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

const SleeperOps kRealSleeper{real_sleep_ms, real_now_ms};

}  // namespace

const SleeperOps& sleeper_ops() { return kRealSleeper; }

}  // namespace sysio
