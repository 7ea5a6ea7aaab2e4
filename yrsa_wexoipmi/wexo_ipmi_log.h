#pragma once

// Every line of the IPMI library goes to the utility logger with the calling function, source file and line. The
// logger writes nothing unless the library opened it (debug marker present).

#include "yrsa_YrsaBaseUtils/wexo/wexo_logger.h"

#define WEXOIPMI_LOG(level, ...) WexoLogger::Log(WexoString(__func__), WexoString(__FILE__), __LINE__, level, __VA_ARGS__)
