#pragma once

#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <source_location>
#include <string>

// One line of the module log, naming the caller's own source file and line. Dropped unless the log is open.
inline void ModuleLog(const std::string& message, const std::source_location& where = std::source_location::current()) {
    CLogger::GetInstance()->log(where.file_name(), where.line(), message);
}
