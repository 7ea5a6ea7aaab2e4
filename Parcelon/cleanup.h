#pragma once

#include "Parcelon/run_controller.h"
#include "yrsa_common_utility/result_code.h"

#include <string>

namespace parcelon {

// The front ends' end-of-run clean-up: deletes the extraction folder for 2, 6 and 14 and starts the reboot for 6.
// Returns the code, or 1 when the reboot command could not be started.
ResultCode cleanup_n_exit(RunController& controller, ResultCode code);

// Removes the folder and everything below it; links inside are removed, not followed.
void delete_tmp_folder(const std::string& folder);

// The temporary-folder step of the end of a run: copies its log files into the debug log when the result asks
// for it, then deletes it.
void delete_temp_dir(ResultCode result_code);

}  // namespace parcelon
