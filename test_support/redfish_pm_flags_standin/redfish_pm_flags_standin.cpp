/*
 * One mutex-guarded state shared by the whole process links the C-linkage query to the test-side
 * functions that script its answer and read its call count.
 */
#include "test_support/redfish_pm_flags_standin/redfish_pm_flags_standin.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace zpkg_test {

namespace {

struct State {
    std::mutex lock;
    std::optional<uint32_t> bits;
    int calls = 0;
};

State& state() {
    static State s;
    return s;
}

// The caller holds the lock; a scripted value, even 0, wins over the variable.
uint32_t scripted_or_default() {
    State& s = state();
    if (s.bits) return *s.bits;
    // Base 0 reads the prefix: "0x10" gives 16, "010" gives 8; text without a number gives 0, not
    // the default.
    if (const char* text = std::getenv("ZPKG_REDFISH_PM_FLAGS")) return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    return 0x3F;
}

}  // namespace

void set_redfish_pm_update_flags(uint32_t bits) {
    std::lock_guard guard(state().lock);
    state().bits = bits;
}

void reset_redfish_pm_update_flags() {
    std::lock_guard guard(state().lock);
    state().bits.reset();
    state().calls = 0;
}

int redfish_pm_update_flag_calls() {
    std::lock_guard guard(state().lock);
    return state().calls;
}

}  // namespace zpkg_test

extern "C" uint32_t get_redfish_pm_update_flags() {
    auto& s = zpkg_test::state();
    std::lock_guard guard(s.lock);
    ++s.calls;
    return zpkg_test::scripted_or_default();
}
