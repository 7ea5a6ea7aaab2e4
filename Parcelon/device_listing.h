#pragma once

#include "Parcelon/action_execution.h"
#include "Parcelon/run_controller.h"
#include "yrsa_common_utility/result_code.h"

#include <optional>

namespace parcelon {

// Shows the user, for every device the package addresses, the installed and the package version and how they
// compare, then the restart the update will need. Nothing on success; the failure code of the inventory
// comparison when it cannot be read (the flow then ends with it, after telling the user the package does not fit).
std::optional<ResultCode> parse_invxml_and_print(const RunController& controller);

// Reads the update result, writes it to the logs and shows every updated device with its status texts.
UpdateXmlStatus parse_updatexml_and_print(const RunController& controller, const ActionResult& execution);

}  // namespace parcelon
