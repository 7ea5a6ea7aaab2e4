#include "Parcelon/front_end.h"

#include "Parcelon/command_dispatch.h"
#include "Parcelon/help.h"
#include "Parcelon/interactive_update.h"
#include "Parcelon/run_controller.h"
#include "Parcelon/usbnic_session.h"
#include "yrsa_logger/package_log.h"

namespace parcelon {

namespace {

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

ResultCode common_end(ResultCode code) {
    end_usbnic_session();
    debug("launch_start_screen_cli() - End");
    return code;
}

}  // namespace

ResultCode launch_start_screen_cli(const CommandLineOptions& options) {
    debug("launch_start_screen_cli() - Begin");
    RunController controller;
    parse_package_xml(controller);
    log_message(get_framework_version(), LogKind::SupportMarked);

    if (std::optional<std::string> refusal = refused_option_combination(options)) {
        if (options.quiet) {
            log_message(*refusal, LogKind::Everywhere);
            log_message(help_text(), LogKind::Everywhere);
        }
        // The scan has already printed the argument it rejected.
        if (!options.invalid) print_line(*refusal);
        print_help();
        debug("launch_start_screen_cli() - Invalid command line arguments supplied");
        debug("launch_start_screen_cli() - End");
        return 142;
    }

    ResultCode code = handle_cmd_args(options);
    if (code != VALD_CMD_OPTION) {
        debug("launch_start_screen_cli() - handle_cmd_args return code: " + std::to_string(code));
        return common_end(code);
    }
    debug("launch_start_screen_cli() - VALD_CMD_OPTION returned from handle_cmd_args");
    InteractiveOutcome outcome = run_interactive_update(options, controller);
    if (!outcome.at_once) return common_end(outcome.code);
    if (outcome.usbnic_session_begun) end_usbnic_session();
    return outcome.code;
}

}  // namespace parcelon
