#pragma once

// The environment entries that preload standins/idle_thread/libidle_thread.so into a program a test starts, so that
// the program runs with one thread it did not start itself (idle_thread.cpp). The sanitizer runtime of an instrumented
// build insists on coming first among the preloaded libraries; its link-order check is turned off for the run, the
// options the test runs under kept.

#include "test_support/zpkg_test_paths.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace zpkg_test {

inline std::string IdleThreadLibrary() { return std::string(kStandinDir) + "/idle_thread/libidle_thread.so"; }

inline std::vector<std::string> IdleThreadPreload() {
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string asan = options != nullptr && *options != '\0' ? std::string(options) + ":" : std::string();
    return {"LD_PRELOAD=" + IdleThreadLibrary(), "ASAN_OPTIONS=" + asan + "verify_asan_link_order=0"};
}

}  // namespace zpkg_test
