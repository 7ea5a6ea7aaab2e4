#include "Parcelon/front_end.h"

#include "Parcelon/help.h"
#include "Parcelon/silent_mode.h"
#include "yrsa_logger/package_log.h"

namespace parcelon {

// The interactive update flow is not part of this build yet: it answers the help and the framework version
// commands, hands -q to the silent flow and refuses everything else with a failure, so that no run can look like a
// successful update.
ResultCode launch_start_screen_cli(const CommandLineOptions& options) {
    log_message("launch_start_screen_cli() - Begin", LogKind::DebugOnly);
    log_message(get_framework_version(), LogKind::SupportMarked);
    ResultCode code = EXIT_FAILURE_CODE;
    if (options.invalid) {
        print_help();
        log_message("launch_start_screen_cli() - Invalid command line arguments supplied", LogKind::DebugOnly);
        code = 142;
    } else if (options.help) {
        print_help();
        code = EXIT_SUCCESS_CODE;
    } else if (options.quiet) {
        code = execute_in_silentmode(options);
    } else if (options.framework_version) {
        print_line(get_framework_version());
        log_message(get_framework_version(), LogKind::Everywhere);
        code = EXIT_SUCCESS_CODE;
    } else {
        print_line("This build of the update package answers -h, -fv and -q only; interactive updates are not "
                   "available.");
        log_message("launch_start_screen_cli() - update flows are not available in this build", LogKind::DebugOnly);
    }
    log_message("launch_start_screen_cli() - End", LogKind::DebugOnly);
    return code;
}

}  // namespace parcelon
