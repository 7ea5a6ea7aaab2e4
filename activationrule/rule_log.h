#pragma once

// Lines of the activation rules go to the process's module log (dropped while it is closed).

#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <source_location>
#include <string>

inline void RuleLog(const std::string& text, std::source_location where = std::source_location::current()) {
    CLogger::GetInstance()->log(where.file_name(), where.line(), text);
}
