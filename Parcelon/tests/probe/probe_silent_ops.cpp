// Probe operation for the silent update flow:
//   ZPKG_PROBE_SILENT   the run is handed to execute_in_silentmode with the scanned command line, as the front
//                       end does for -q; its result is the run's result.
#include "Parcelon/silent_mode.h"

#include <cstdlib>
#include <optional>

namespace parcelon {

std::optional<ResultCode> run_silent_probe_operation(const CommandLineOptions& options) {
    if (!std::getenv("ZPKG_PROBE_SILENT")) return std::nullopt;
    return execute_in_silentmode(options);
}

}  // namespace parcelon
