#pragma once

#include "yrsa_common_utility/result_code.h"

#include <cstdint>
#include <string>

namespace parcelon {

// The one mapping from an internal result code to the process exit status.
uint8_t map_exit_code(ResultCode code);

// "Exit Code = N (...)" for the statuses that have a text; "Unknown return code" for every other.
std::string exit_text(uint8_t exit_status);

}  // namespace parcelon
