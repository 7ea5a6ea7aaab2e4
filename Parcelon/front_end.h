#pragma once

#include "Parcelon/command_line.h"
#include "yrsa_common_utility/result_code.h"

namespace parcelon {

// The front end: refuses bad option combinations, answers the one-shot commands, runs the silent or the
// interactive update, and returns the run's internal result code.
ResultCode launch_start_screen_cli(const CommandLineOptions& options);

}  // namespace parcelon
