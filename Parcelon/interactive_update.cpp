#include "Parcelon/interactive_update.h"

#include "Parcelon/cleanup.h"
#include "Parcelon/context_runs.h"
#include "Parcelon/device_listing.h"
#include "Parcelon/exit_status.h"
#include "Parcelon/help.h"
#include "Parcelon/payload_relocation.h"
#include "Parcelon/pre_install_checks.h"
#include "Parcelon/rollback.h"
#include "Parcelon/silent_mode.h"
#include "Parcelon/termination_signals.h"
#include "Parcelon/usbnic_session.h"
#include "activationrule/activation_rule.h"
#include "yrsa_action_invoker/action_context.h"
#include "yrsa_action_invoker/package_validation.h"
#include "yrsa_action_invoker/version_compare.h"
#include "yrsa_cmd_handler/version_info.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_lockdown_mgr/controller_requests.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pieconfig_evaluator/pieconfig.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <set>

namespace parcelon {

namespace {

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

constexpr std::array<const char*, 4> kYesAnswers = {"Y", "Yes", "y", "yes"};
constexpr std::array<const char*, 4> kNoAnswers = {"N", "No", "n", "no"};

bool one_of(const std::string& answer, const std::array<const char*, 4>& set) {
    return std::find(set.begin(), set.end(), answer) != set.end();
}

struct Answer {
    bool yes = false;
    std::string text;  // as typed, without its line end; empty at the end of input
    bool stopped = false;  // the run was asked to stop while the question waited
};

enum class LineRead { Line, End, Stopped };

// An answer longer than this is no answer; what comes after it on its line is read and dropped.
constexpr size_t kLongestAnswer = 4096;

// Standard input is a terminal that has been hung up (every request on it fails with EIO from then on).
bool terminal_hung_up() { return ::isatty(STDIN_FILENO) == 0 && errno == EIO; }

// One line of standard input, its line end kept. Read a byte at a time, so that nothing after the line is taken
// from the programs that share the input (the device module inherits it). The wait ends at once when the run is
// asked to stop, in whichever thread the signal arrived.
LineRead read_line(std::string& line) {
    line.clear();
    const int stop_fd = sysio::process_stop_signal().wake_fd();
    for (;;) {
        if (deferred_termination_signal() != 0) return LineRead::Stopped;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // Without the stop's descriptor a stop is looked for a few times a second.
        const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, stop_fd >= 0 ? -1 : 200);
        if (n < 0 && errno != EINTR) return LineRead::End;
        if (n <= 0 || fds[0].revents == 0) continue;
        char c;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            // A terminal that hangs up reads as the end of input a moment before its SIGHUP arrives: that is a
            // stop, not an answer.
            if (terminal_hung_up() && stop_fd >= 0) {
                pollfd stop{stop_fd, POLLIN, 0};
                (void)::poll(&stop, 1, 1000);
                if (deferred_termination_signal() != 0) return LineRead::Stopped;
            }
            // A last line without its line end still counts.
            return line.empty() ? LineRead::End : LineRead::Line;
        }
        if (line.size() < kLongestAnswer || c == '\n') line += c;
        if (c == '\n') return LineRead::Line;
    }
}

// Reads answers until one is accepted. At the end of input (or a read error) nothing more can ever be typed:
// asking again would wait forever, so it counts as a no; so does a stop, which the caller then acts on.
Answer read_answer(const std::string& question) {
    std::string line;
    while (true) {
        const LineRead read = read_line(line);
        if (read == LineRead::Stopped) {
            debug(question + " - Stopped by " + sysio::signal_name(deferred_termination_signal()) +
                  ", taken as no");
            return {false, "", true};
        }
        if (read == LineRead::End) {
            debug(question + " - End of input, taken as no");
            return {false, ""};
        }
        trim_line_end(line);
        if (one_of(line, kYesAnswers)) return {true, line};
        if (one_of(line, kNoAnswers)) return {false, line};
        print("Invalid input.\n");
    }
}

// Drops what was typed at the terminal before a question is asked, so that only a key typed for the question answers
// it. Answers on a pipe or in a file were meant for the questions in their order, and are kept.
void drop_typed_ahead(const std::string& question) {
    if (::isatty(STDIN_FILENO) == 1 && ::tcflush(STDIN_FILENO, TCIFLUSH) != 0)
        debug(question + " - What was typed before the question could not be dropped");
}

const Display* first_display(const std::vector<Display>& displays) {
    return displays.empty() ? nullptr : &displays.front();
}

std::string first_display_text(const std::vector<Display>& displays) {
    const Display* d = first_display(displays);
    return d ? d->cdata : std::string();
}

ActionResult context_run(const std::string& kind, const RunController& controller, const ActionContext& context,
                         bool force) {
    return run_context_in_runtime(kind, controller.extraction_folder, context, force);
}

struct FlowEnd {
    ResultCode code;
    bool at_once;
};

// The outcome of the inventory run; nothing when the update may go on.
std::optional<ResultCode> inventory_refusal(const ActionResult& result) {
    if (result.code == 0) return std::nullopt;
    if (result.code == kPmUpdateNotAllowed) {
        const std::string sentence = "Update is not allowed in the system. Contact your service provider.";
        debug("launch_start_screen_cli() - " + sentence);
        log_message("Update is terminated, PM module disabled updates from HOST", LogKind::SupportMarked);
        print("\n" + sentence + "\n");
        set_main_error_code(kPmUpdateNotAllowed);
        return 5;
    }
    if (result.code == 185) {
        debug("launch_start_screen_cli() - Update is terminated, as the lockdown mode is enabled");
        log_message("Update is terminated, lockdown mode enabled", LogKind::SupportMarked);
        print("\nUpdate is terminated, as the lockdown mode is enabled. Disable the lockdown mode and try the update "
              "again.\n");
        set_main_error_code(185);
        return 5;
    }
    if (pm_data_not_ready(result.code)) {
        debug("launch_start_screen_cli() - Failed to retrieve PM data since orlix is not in ready state");
        log_message("Failed to retrieve PM data since orlix is not in ready state", LogKind::SupportMarked);
    } else {
        debug("launch_start_screen_cli() - Inventory collection failed");
        log_message("Inventory collection failed", LogKind::SupportMarked);
    }
    print("\n" + (result.message.empty() ? std::string("Inventory collection failed") : result.message) + "\n");
    return EXIT_FAILURE_CODE;
}

ResultCode validation_step(ActionContext& context) {
    print("Running validation...\n");
    log_message("Running validation...", LogKind::Everywhere);
    ValidationOutcome outcome = validate_package(context);
    if (outcome.code == 0) {
        print("Update Package is valid for this system\n");
        log_message("Update Package is valid for this system", LogKind::SupportMarked);
        return 0;
    }
    debug("launch_start_screen_cli() - Update Package is not valid for this system");
    if (!outcome.message.empty()) {
        print(outcome.message + "\n");
        log_message(outcome.message, LogKind::PackageAndSupport);
    } else {
        const std::string sentence = "This Update Package is not compatible with your system configuration.";
        print("\n" + sentence + "\n\n");
        log_message(sentence, LogKind::PackageAndSupport);
    }
    return outcome.code;
}

// -c: the verdict, without a question or an update.
ResultCode check_report(RunController& controller, ResultCode code) {
    VersionReport report = get_invxml_status(controller.extraction_folder);
    for (const auto& record : report.records) {
        if (version_compare(record.installed_version, record.package_version) != 1) code = 13;
    }
    debug("launch_start_screen_cli() - End");
    log_message("=========================> Verification Result <=========================",
                LogKind::PackageAndSupport);
    log_message(code == 0 || code == 13 ? "Update Package is valid for this system"
                                        : "Update Package is not valid for this system",
                LogKind::PackageAndSupport);
    log_message(std::string(73, '='), LogKind::PackageAndSupport);
    return cleanup_n_exit(controller, code);
}

// Bits of the activation rule that holds (0 without ActivationRules); its message goes to the logs, and a
// controller reset it asks for is sent here.
uint32_t activation_rules(const RunController& controller) {
    if (!controller.package.has_activation_rules) return 0;
    debug("launch_start_screen_cli() - Check for Activation Rules");
    const uint32_t bits = get_activation_rule_details();
    std::string message;
    get_activation_rule_msg(message);
    debug("launch_start_screen_cli() - reboot_type = " + std::to_string(bits));
    if (bits == 0) return bits;
    if (!message.empty()) {
        debug("ActivationRule message:" + message);
        log_message(message, LogKind::SupportMarked);
    }
    if (bits & 0x1u) {
        debug("launch_start_screen_cli() - BMC Reset flag is set");
        if (!send_bmc_reset_cmd()) {
            debug("Failed to send BMC reset command");
            log_message("Failed to send BMC reset command", LogKind::SupportMarked);
        }
        debug("launch_start_screen_cli() - BMC Reset is completed.");
    }
    return bits;
}

ResultCode update_outcome(RunController& controller, const PieConfig& pie, ResultCode validation, uint8_t exec_code,
                          const UpdateXmlStatus& status, uint32_t bits) {
    const bool soft_unmet = validation == 13;
    ResultCode code;
    if ((bits & 0x2u) || controller.package.container_power_cycle_required) {
        print("\nTo enable the update the container power cycle operation is required to be applied.\n");
        debug("launch_start_screen_cli() - Execution success, Container power cycle required");
        log_message("Package.xml Container power cycle required", LogKind::SupportMarked);
        code = soft_unmet ? 16 : 15;
    } else if (exec_code == 18) {
        log_message("Operation required : Virtual AC Requested", LogKind::SupportMarked);
        code = 18;
    } else if (exec_code == 19) {
        log_message("Operation required : Virtual AC Required", LogKind::SupportMarked);
        code = 19;
    } else if (status.code == 2 || (bits & 0x4u) || pie.reboot_required) {
        if (pie.reboot_required) log_message("PieConfig reboot specified: Yes", LogKind::SupportMarked);
        else if (bits & 0x4u) log_message("Activation rule reboot required specified: Yes", LogKind::SupportMarked);
        debug("launch_start_screen_cli() - Execution success, Reboot required");
        code = get_reboot_confirmation() ? EXIT_REBOOT : (soft_unmet ? 14 : 2);
    } else {
        print("\nThe update completed successfully\n");
        if (soft_unmet) debug("launch_start_screen_cli() - Execution success, SoftDependency not matched");
        code = soft_unmet ? 13 : 0;
    }
    (void)note_stop_after_update("launch_start_screen_cli()");
    return cleanup_n_exit(controller, code);
}

// A plug-in command of the package's own (PreInstall, PostInstall); its code, or nothing when the package has none.
std::optional<uint8_t> plugin_step(const std::string& kind, const PieConfigPlugin& plugin, const std::string& banner,
                                   const RunController& controller, const ActionContext& context) {
    if (plugin.cli_to_stdout.empty()) return std::nullopt;
    debug(kind + " - Start");
    print(banner + "\n");
    const uint8_t code = context_run(kind, controller, context, true).code;
    debug(kind + " ends with exit code : " + std::to_string(code));
    return code;
}

FlowEnd uninstall_step(const PieConfig& pie, const RunController& controller, const ActionContext& context,
                       bool& proceed) {
    proceed = false;
    const std::string& type = controller.package.component_type;
    if (type != "DRVR" && type != "APAC") {
        log_message("Uninstall is supported only for Driver and Application", LogKind::Everywhere);
        return {EXIT_FAILURE_CODE, true};
    }
    debug("launch_start_screen_cli() - Uninstall option ");
    if (pie.uninstall_supported.name.empty()) {
        proceed = true;
        return {0, false};
    }
    ActionResult result = context_run("UnInstall", controller, context, true);
    debug("Uninstall ends with exit code : " + std::to_string(result.code) + " ");
    if (result.code == 0) return {0, true};
    if (!result.message.empty()) print(result.message + "\n");
    return {EXIT_FAILURE_CODE, true};
}

// The interactive flow's step boundary (see stop_on_signal).
std::optional<FlowEnd> stop_here(RunController& controller, bool footer = true) {
    if (std::optional<ResultCode> code = stop_on_signal(controller, "launch_start_screen_cli()", footer))
        return FlowEnd{*code, true};
    return std::nullopt;
}

FlowEnd interactive_flow(const CommandLineOptions& options, RunController& controller, bool& session_begun) {
    show_release_notes(compose_release_notes(controller));
    if (std::optional<FlowEnd> stopped = stop_here(controller)) return *stopped;
    ActionContext context("en");
    ResultCode prepared = pre_install_check(controller);
    if (std::optional<FlowEnd> stopped = stop_here(controller)) return *stopped;

    PieConfig pie;
    std::optional<PieConfig> parsed;
    if (!controller.extraction_folder.empty()) parsed = parse_pieconfig(controller.extraction_folder);
    if (parsed) {
        pie = std::move(*parsed);
        debug("Parsing PIEConfig.xml Success");
    } else {
        debug("Parsing PIEConfig.xml Failed");
    }

    if (options.uninstall) {
        bool proceed = false;
        FlowEnd end = uninstall_step(pie, controller, context, proceed);
        if (std::optional<FlowEnd> stopped = stop_here(controller)) return *stopped;
        if (!proceed) return end;
    }
    if (prepared != 0) {
        debug("launch_start_screen_cli() - Installation failed");
        print_line("Installation Failed");
        return {prepared, false};
    }

    if (options.inventory_timeout_given) {
        context.inventory.inventory_timeout = options.inventory_timeout;
        context.inventory.inventory_timeout_given = true;
    }
    if (options.update_timeout_given) {
        context.execution.update_timeout = options.update_timeout;
        context.execution.update_timeout_given = true;
    }
    const bool check_passthrough = options.check && options.passthrough_given;
    if (check_passthrough) context.set_passthrough_command(options.passthrough, true);

    begin_usbnic_session();
    session_begun = true;

    print("Collecting inventory...\n");
    log_message("Collecting inventory...", LogKind::Everywhere);
    ActionResult inventory = context_run("Inventory", controller, context, false);
    if (std::optional<FlowEnd> stopped = stop_here(controller)) return *stopped;
    if (std::optional<ResultCode> refusal = inventory_refusal(inventory)) return {*refusal, false};

    if (check_passthrough) {
        debug("launch_start_screen_cli() - Passthrough command is passed with check option enabled :=" +
              options.passthrough);
        log_message("Passthrough command is passed with check option enabled :=" + options.passthrough,
                    LogKind::PackageOnly);
        cleanup_n_exit(controller, 0);
        debug("launch_start_screen_cli() - End");
        return {0, true};
    }

    const ResultCode validation = validation_step(context);
    if (std::optional<FlowEnd> stopped = stop_here(controller)) return *stopped;
    if (options.check) return {check_report(controller, validation), true};
    if (validation != 0 && validation != 13) {
        debug("launch_start_screen_cli() - End");
        write_log_footer(validation);
        return {cleanup_n_exit(controller, validation), true};
    }
    if (validate_pqc_required_metadata(controller)) {
        debug("launch_start_screen_cli() - PQC metadata validation failed");
        return {cleanup_n_exit(controller, EXIT_FAILURE_CODE), true};
    }

    if (std::optional<ResultCode> failure = parse_invxml_and_print(controller)) return {*failure, false};
    if (!get_exec_confirmation()) {
        if (std::optional<FlowEnd> stopped = stop_here(controller)) return *stopped;
        return {EXIT_SUCCESS_CODE, false};
    }
    if (std::optional<FlowEnd> stopped = stop_here(controller)) return *stopped;

    if (relocate_payload_dir(controller, pie.copy_required)) return {EXIT_FAILURE_CODE, true};
    if (!set_update_arguments(options, controller.package.component_type, context)) {
        return {cleanup_n_exit(controller, EXIT_FAILURE_CODE), true};
    }

    const std::optional<uint8_t> pre =
        plugin_step("PreInstall", pie.pre_install_plugin, "Executing preinstall...", controller, context);
    if (pre && *pre != 0 && options.stop_on_failure) {
        print("Preinstall failed...\n");
        return {map_exit_code(EXIT_FAILURE_CODE), true};
    }

    // From here on PreInstall has run: a stop ends the run through the tail of a failed update (PostInstall, then
    // the rollback hand-off for what the module did update). A stop recorded now keeps the device module from
    // starting; one recorded while it runs is passed on to it, and it ends after the drive in flight. Either makes the
    // update an interrupted one; a stop recorded once the module's run is over leaves the update's result standing
    // (update_stop).
    const bool stopped_before_update = deferred_termination_signal() != 0;
    ActionResult exec;
    UpdateXmlStatus status;
    if (stopped_before_update) {
        debug("launch_start_screen_cli() - Stopped before the update; the device module is not started");
        log_update_status(controller.package.reboot_required, status, deferred_termination_signal());
    } else {
        print("Executing update...\n");
        log_message("Executing update...", LogKind::Everywhere);
        print("WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. THESE ACTIONS "
              "MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!\n");
        exec = context_run("Execution", controller, context, true);
        status = parse_updatexml_and_print(controller, exec);
    }
    const int stop = update_stop(stopped_before_update, exec);

    if (std::optional<uint8_t> code =
            plugin_step("PostInstall", pie.post_install_plugin, "Executing postinstall...", controller, context);
        code && *code != 0) {
        if (options.stop_on_failure && stop == 0) {
            print("Postinstall failed...\n");
            (void)note_stop_after_update("launch_start_screen_cli()");
            return {map_exit_code(status.code != 0 ? *code : 20), true};
        }
        report_failed_tail_step("PostInstall failed with exit code : " + std::to_string(*code));
    }
    if (status.device_updated) {
        if (std::optional<std::string> failure = upd_rollback_through_framework(controller))
            report_failed_tail_step("Handing the payload to UpdRollBack failed: " + *failure);
    }
    // The package log has its footer already.
    if (stop != 0) return *stop_here(controller, false);
    (void)note_stop_after_update("launch_start_screen_cli()");
    if (status.code != 0 && status.code != 2) {
        debug("launch_start_screen_cli() - Update execution failed");
        log_message("Update execution failed", LogKind::SupportMarked);
        print("\nThe update failed to complete" + (exec.result_not_kept.empty() ? "" : ": " + exec.result_not_kept) +
              "\n");
        return {EXIT_FAILURE_CODE, false};
    }
    debug("launch_start_screen_cli() - Installion process completed. Update return code: " +
          std::to_string(status.code));
    const uint32_t bits = activation_rules(controller);
    return {update_outcome(controller, pie, validation, exec.code, status, bits), false};
}

}  // namespace

std::string compose_release_notes(const RunController& controller) {
    const PackageModel& p = controller.package;
    std::string notes = get_legal_notice_line();
    notes += "\n\nRelease Title\n" + p.name;
    notes += "\n\nRelease Date\n" + p.release_date;
    notes += std::string("\n\nReboot Required\n") + (p.reboot_required ? "YES" : "NO");
    notes += "\n\nDescription\n" + p.description;
    notes += "\n\nSupported Device(s)\n";
    for (const auto& device : p.devices) notes += first_display_text(device.display) + "\n";
    if (!p.external_additional_info.url.empty()) {
        notes += "\n";
        if (const Display* d = first_display(p.external_additional_info.display)) notes += d->cdata + "\n";
        notes += p.external_additional_info.url;
    }
    std::set<std::string> systems;
    for (const auto& brand : p.supported_systems) {
        const Display* brand_display = first_display(brand.display);
        if (!brand_display) continue;
        for (const auto& model : brand.models) {
            if (const Display* model_display = first_display(model.display)) {
                systems.insert(brand_display->cdata + " " + model_display->cdata + "\n");
            }
        }
    }
    if (!systems.empty()) {
        notes += "\n\nSupported Systems\n";
        for (const auto& line : systems) notes += line;
    }
    std::string operating_systems;
    for (const auto& os : p.supported_operating_systems) {
        if (const std::string text = first_display_text(os.display); !text.empty()) operating_systems += text + "\n";
    }
    // Packages often name their operating systems by codes alone: without a text there is nothing to list.
    if (!operating_systems.empty()) notes += "\n\nSupported Operating System(s)\n" + operating_systems;
    if (const Display* d = first_display(p.revision_history_display)) notes += "\n\nFixes / Enhancements\n" + d->cdata;
    if (const Display* d = first_display(p.install_instruction_display)) {
        notes += "\n\nImportant Device Information\n" + d->cdata;
    }
    if (!controller.pieinfo_text.empty()) notes += "\n\nPIE Information\n" + controller.pieinfo_text;
    return notes;
}

bool get_exec_confirmation() {
    debug("get_exec_confirmation() - Begin");
    std::fflush(stdout);
    // A key typed while the inventory ran (minutes on a server) would otherwise update the drives before their
    // versions were shown.
    drop_typed_ahead("get_exec_confirmation()");
    print("Continue? Y/N\n");
    Answer answer = read_answer("get_exec_confirmation()");
    if (answer.stopped) {
        debug("get_exec_confirmation() - The run was stopped at the question");
    } else if (answer.yes) {
        print(answer.text + " entered; update was forced by user\n");
        log_message("Update was forced by user", LogKind::PackageAndSupport);
        debug("get_exec_confirmation() - User choose to udpate");
    } else {
        if (!answer.text.empty()) print(answer.text + " entered; user chose not to update\n");
        else print("\nNo answer; user chose not to update\n");
        log_message("User choose not to udpate", LogKind::Everywhere);
        debug("get_exec_confirmation() - User choose not to update");
    }
    return answer.yes;
}

bool get_reboot_confirmation() {
    debug("get_reboot_confirmation() - Begin");
    // A key typed while the update's tail ran (for a prompt of a step that could not read it) must not restart the
    // server.
    drop_typed_ahead("get_reboot_confirmation()");
    print("Would you like to reboot your system now?\n\n");
    print("Continue? Y/N\n");
    Answer answer = read_answer("get_reboot_confirmation()");
    if (answer.stopped) {
        // The update has succeeded: the run records that, and a stop never restarts the server. Said on the
        // terminal too: after Ctrl-\ typed there, its echo would otherwise be the last thing shown.
        debug("get_reboot_confirmation() - The run was stopped at the question; no reboot");
        const std::string text = std::string("Stopped by ") + sysio::signal_name(deferred_termination_signal()) +
                                 ": the system is not rebooted.";
        log_message(text, LogKind::PackageAndSupport);
        print("\n" + text + "\n");
    } else if (answer.yes) {
        log_message("User choose to reboot", LogKind::SupportMarked);
        debug("get_reboot_confirmation() - User choose to reboot");
    } else {
        log_message("User choose not to reboot", LogKind::SupportMarked);
        debug("get_reboot_confirmation() - User choose not to reboot");
    }
    debug("get_reboot_confirmation() - End");
    return answer.yes;
}

InteractiveOutcome run_interactive_update(const CommandLineOptions& options, RunController& controller) {
    InteractiveOutcome outcome;
    FlowEnd end = interactive_flow(options, controller, outcome.usbnic_session_begun);
    outcome.code = end.code;
    outcome.at_once = end.at_once;
    return outcome;
}

}  // namespace parcelon
