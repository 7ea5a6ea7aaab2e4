#pragma once

#include "yrsa_action_invoker/action_context.h"

#include <cstdint>
#include <string>
#include <utility>

namespace parcelon {

// Where the dependency notices send the user for the missing software (the path of the dependency follows).
inline constexpr const char* kDependencyDownloadBase = "https://downloads.zorv.com/";

// How the package version relates to the installed applications of the package's type on all applicable devices:
// 1 one is older than the package, 2 all equal, 3 all newer, 4 equal and newer ones, -1 none counted.
int8_t compare_state(const ValidationContext& context);

// Writes validation.xml in the working folder from the verdicts validation left in the context (system road,
// operating-system road or device road), replaces the logger's update summaries on the device road, and returns
// the user message and the dependency details. The activation-rule service reads the document's Device,
// Application and Package elements back, so its bytes are fixed.
std::pair<std::string, std::string> create_validation_xml(const ValidationContext& context);

}  // namespace parcelon
