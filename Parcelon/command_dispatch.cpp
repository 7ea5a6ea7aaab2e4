/*
 * Decides what a scanned command line leads to. refused_option_combination only weighs the flags
 * against each other, while handle_cmd_args walks a fixed order of tests in which the first match
 * settles the result code. One-shot commands end there, quiet runs go on to execute_in_silentmode,
 * and whatever is left yields VALD_CMD_OPTION. The dispatch does not call the combination check
 * itself, so a caller that wants refusals must ask for them separately.
 */
#include "Parcelon/command_dispatch.h"

#include "Parcelon/help.h"
#include "Parcelon/run_controller.h"
#include "Parcelon/silent_mode.h"
#include "yrsa_logger/package_log.h"

#include <cstdio>

namespace parcelon {

namespace {

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

// The last term makes -q mandatory: "-q -qi" passes, "-qi" alone is refused.
bool refused_with_query_inventory(const CommandLineOptions& o) {
    return o.list || o.help || o.version || o.selective_update_given || o.force || o.reboot || o.extract ||
           o.install_path_given || !o.quiet;
}

// Unlike the inventory query, -f and -r are allowed beside a device list.
bool refused_with_selective_update(const CommandLineOptions& o) {
    return o.list || o.help || o.version || o.extract || o.install_path_given || !o.quiet;
}

bool refused_with_install_path(const CommandLineOptions& o) {
    return o.list || o.help || o.version || o.extract || !o.quiet;
}

// The package's own record says whether it takes a device list (-su) or answers an inventory query (-qi).
bool package_supports_selective_update() {
    RunController controller;
    parse_package_xml(controller);
    return controller.package.supports_selective_update;
}

ResultCode refuse_with(const std::string& text) {
    log_message(text, LogKind::PackageAndSupport);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return EXIT_FAILURE_CODE;
}

// Passes the code through unchanged, so a handler call can be wrapped in a return statement; the
// handler runs first as an argument, and the log line follows it.
ResultCode logged(const std::string& step, ResultCode code) {
    debug("handle_cmd_args() - " + step + std::to_string(code));
    return code;
}

ResultCode installer_version(bool quiet) {
    const std::string text = get_installer_version();
    debug("Installer version will not be available for other than windows");
    if (quiet) {
        debug(text);
        log_message("Installer Version " + text, LogKind::SupportMarked);
    } else {
        print_line(text);
        log_message("Version Info " + text, LogKind::SupportMarked);
    }
    return EXIT_SUCCESS_CODE;
}

ResultCode dispatch(const CommandLineOptions& o) {
    // With -q the help flag is ignored here and the later tests decide.
    if (o.help && !o.quiet) {
        print_help();
        return logged("handle_help_cmd return code: ", EXIT_SUCCESS_CODE);
    }
    // Before the -su and -qi checks: a silent run with --stoponfailure goes straight to the silent flow.
    if (o.stop_on_failure) return o.quiet ? execute_in_silentmode(o) : VALD_CMD_OPTION;
    if (o.selective_update_given) {
        // Support is tested before the list, so a package without it gives that refusal even for
        // an empty "-su=". When both tests pass, the run simply continues to the tests below.
        if (!package_supports_selective_update()) return refuse_with("Selective udpate not supported");
        if (o.selective_update_list.empty()) return refuse_with("Empty component list for selective update");
    }
    if (o.query_inventory && !package_supports_selective_update()) return refuse_with("Inventory not suppported");
    if (o.list) return logged("handle_list_cmd return code: ", handle_list_cmd(o.quiet));
    if (o.framework_version) {
        const std::string text = get_framework_version();
        print_line(text);
        log_message(text, LogKind::Everywhere);
        return logged("get_is_framework_version return code: ", EXIT_SUCCESS_CODE);
    }
    if (o.installer_version) return logged("get_is_framework_version return code: ", installer_version(o.quiet));
    if (o.version) return logged("get_is_version return code: ", get_is_version(o.quiet));
    if (o.rollback) return logged("get_is_update_rollback code: ", get_is_update_rollback());
    debug("handle_cmd_args() - else case");
    // Tested before extract, so only a run without -q reaches get_is_extract_path_set.
    if (o.quiet) {
        ResultCode code = execute_in_silentmode(o);
        debug("handle_cmd_args() - return code to proceed installation: " + std::to_string(code));
        return code;
    }
    if (o.extract) return logged("get_is_extract_path_set return code: ", get_is_extract_path_set(o.extract_folder));
    return VALD_CMD_OPTION;
}

}  // namespace

std::optional<std::string> refused_option_combination(const CommandLineOptions& o) {
    if (o.invalid) return "Invalid option:";
    bool refused = false;
    // Only the first option present in this order has its rule applied. With both -su and an
    // install path, for instance, the -su rule judges, and it refuses the pair.
    if (o.query_inventory) refused = refused_with_query_inventory(o);
    else if (o.selective_update_given) refused = refused_with_selective_update(o);
    else if (o.install_path_given) refused = refused_with_install_path(o);
    else if (o.extract) refused = o.option_given;
    // Lines that passed the chain above still face the -c and -f rules: "-q -c -f" and a lone "-f"
    // are refused, "-q -f" is accepted.
    if (!refused) {
        if (o.check) refused = o.reboot || o.force;
        else if (o.force) refused = !o.quiet;
    }
    if (refused) return "Invalid option combination";
    return std::nullopt;
}

ResultCode handle_cmd_args(const CommandLineOptions& options) {
    debug("handle_cmd_args() - Begin");
    ResultCode code = dispatch(options);
    debug("handle_cmd_args() - End");
    return code;
}

}  // namespace parcelon
