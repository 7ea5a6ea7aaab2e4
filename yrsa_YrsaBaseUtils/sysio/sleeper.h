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
#include <optional>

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

// A point on the sleeper's clock by which a series of waits has to end, or none. A pause that would end past it is
// not begun: whoever waits under one gives up its retries instead, so a peer that keeps failing cannot stretch the
// series beyond it, however the waits are nested.
class Deadline {
public:
    // None: every pause fits.
    Deadline() = default;
    static Deadline after_ms(uint64_t milliseconds) { return Deadline(now_ms() + milliseconds); }
    static Deadline after_seconds(uint64_t seconds) { return after_ms(seconds * 1000); }

    bool passed() const { return mAtMs.has_value() && now_ms() >= *mAtMs; }
    // Whether a pause of `milliseconds` from now ends by the deadline.
    bool fits_ms(uint64_t milliseconds) const { return !mAtMs.has_value() || now_ms() + milliseconds <= *mAtMs; }
    // Whichever of the two falls first (none when neither is set): a wait with a limit of its own, run within a
    // caller's series, ends by both.
    Deadline earlier(const Deadline& other) const {
        if (!mAtMs.has_value()) return other;
        if (!other.mAtMs.has_value()) return *this;
        return *mAtMs <= *other.mAtMs ? *this : other;
    }

private:
    explicit Deadline(uint64_t atMs) : mAtMs(atMs) {}
    std::optional<uint64_t> mAtMs;
};

// Pauses for `seconds` when the pause ends by `deadline` and returns true; returns false at once when it would not.
inline bool sleep_seconds_within(uint64_t seconds, const Deadline& deadline) {
    if (!deadline.fits_ms(seconds * 1000)) return false;
    sleep_seconds(seconds);
    return true;
}

}  // namespace sysio
