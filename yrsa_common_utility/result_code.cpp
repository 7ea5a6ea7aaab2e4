/*
 * Holds the process-wide code in an atomic, so threads can read and set it without a lock.
 */
#include "yrsa_common_utility/result_code.h"

#include <atomic>

namespace parcelon {

namespace {
std::atomic<int32_t> g_main_error_code{-1};
}

int32_t main_error_code() { return g_main_error_code.load(); }
void set_main_error_code(int32_t code) { g_main_error_code.store(code); }

}  // namespace parcelon
