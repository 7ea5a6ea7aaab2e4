#pragma once

// The entry and leaving lines of an operation in the staging library's debug log ("Entering " / "Exiting " and the
// operation's name), both with the source location where the operation declared its trace.

#include "yrsa_Trako/trako_debug_log.h"

#include <source_location>
#include <string>

class TrakoTrace {
public:
    explicit TrakoTrace(const char* operation, std::source_location where = std::source_location::current())
        : operation_(operation), where_(where) {
        logKobalMsg(where_.file_name(), where_.line(), std::string("Entering ") + operation_);
    }
    ~TrakoTrace() {
        try {
            logKobalMsg(where_.file_name(), where_.line(), std::string("Exiting ") + operation_);
        } catch (...) {
            // Out of memory for the line: it is dropped, as every log line then is.
        }
    }

    TrakoTrace(const TrakoTrace&) = delete;
    TrakoTrace& operator=(const TrakoTrace&) = delete;

private:
    const char* operation_;
    std::source_location where_;
};
