#pragma once

// The one way the package's code waits: retry pauses, poll intervals, settle times after a controller reset; and
// the clock those waits are measured on, for a deadline over a whole series of them.
//
// Which sleeper serves is decided when a program is linked, never at run time: the executables get the real
// pause and the monotonic clock from yrsa_sysio (sleeper_real.cpp), and a test that links the object library
// zpkg_sleep_recorder (test_support/sleep_recorder) gets a sleeper that records each requested duration and returns
// at once, with a clock that moves by exactly the waits asked, so retries of several minutes cost the test nothing,
// a deadline over them falls where it would in a real run, and the test can assert on the waits asked.

#include <cstdint>

namespace sysio {

struct SleeperOps {
    // Pauses the calling thread for the given time; a signal may end the pause early.
    void (*sleep_ms)(uint64_t milliseconds);
    // Milliseconds since an arbitrary start, never going back; a pause moves it by at least the time paused.
    uint64_t (*now_ms)();
};

// Defined by whichever sleeper the program is linked with.
const SleeperOps& sleeper_ops();

inline void sleep_ms(uint64_t milliseconds) { sleeper_ops().sleep_ms(milliseconds); }
inline void sleep_seconds(uint64_t seconds) { sleeper_ops().sleep_ms(seconds * 1000); }
inline uint64_t now_ms() { return sleeper_ops().now_ms(); }

}  // namespace sysio
