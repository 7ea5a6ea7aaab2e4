#pragma once

#include "Parcelon/command_line.h"
#include "yrsa_common_utility/result_code.h"

#include <optional>
#include <string>

namespace parcelon {

// The refusal text for a command line whose options may not be used together ("Invalid option:" for an argument
// the scan rejected, "Invalid option combination" otherwise); nothing when the combination is accepted.
std::optional<std::string> refused_option_combination(const CommandLineOptions& options);

// Runs the one-shot commands and hands -q runs to the silent flow. VALD_CMD_OPTION when none of them applies, so
// that the interactive update runs.
ResultCode handle_cmd_args(const CommandLineOptions& options);

// The one-shot commands. With `quiet` their output goes to the logs in place of the screen where the command
// allows it.
ResultCode handle_list_cmd(bool quiet);
ResultCode get_is_version(bool quiet);
ResultCode get_is_update_rollback();
ResultCode get_is_extract_path_set(const std::string& folder);

}  // namespace parcelon
