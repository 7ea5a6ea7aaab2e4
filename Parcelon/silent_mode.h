#pragma once

#include "Parcelon/command_line.h"
#include "yrsa_common_utility/result_code.h"

namespace parcelon {

// The update run without questions (-q, with -c, -qi, -su=, -x and the other silent variants): every stage from
// the pre-install checks to the reboot decision, with its console progress and package-log footers. Returns the
// run's internal result code, which main maps to the exit status.
ResultCode execute_in_silentmode(const CommandLineOptions& options);

}  // namespace parcelon
