#pragma once

#include <cstdint>

namespace parcelon {

// Internal result code of a run: travels unchanged through the runner and is turned into the exit status once,
// at the end, by map_exit_code.
using ResultCode = uint8_t;

inline constexpr ResultCode EXIT_SUCCESS_CODE = 0;
inline constexpr ResultCode EXIT_FAILURE_CODE = 1;
inline constexpr ResultCode EXIT_REBOOT = 6;
inline constexpr ResultCode VALD_CMD_OPTION = 134;

// Process-wide code that selects the message of the message file; -1 while nothing is recorded. The last write
// wins.
int32_t main_error_code();
void set_main_error_code(int32_t code);

}  // namespace parcelon
