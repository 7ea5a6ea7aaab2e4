#include "Parcelon/action_execution.h"

#include "Parcelon/exit_status.h"
#include "Parcelon/pre_install_checks.h"
#include "Parcelon/termination_signals.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_action_invoker/execution_action.h"
#include "yrsa_action_invoker/inventory_action.h"
#include "yrsa_action_invoker/module_exit.h"
#include "yrsa_action_invoker/module_runner.h"
#include "yrsa_action_invoker/update_result_reader.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_lockdown_mgr/brand_details.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pieconfig_evaluator/pieconfig.h"

#include <sys/wait.h>

#include <cstdio>

#include <source_location>

namespace parcelon {

namespace {

void debug(const std::string& text, const std::source_location& location = std::source_location::current()) {
    log_message(text, LogKind::DebugOnly, location);
}

constexpr uint32_t kRunCompleted = static_cast<uint32_t>(ModuleRunStatus::Completed);

// The marker goes as soon as the module's result has been read; the result is settled by then, so a marker that
// cannot be removed is only reported.
void remove_debug_marker(const std::string& folder) {
    remove_marker_file(folder, kDebugMarkerName);
    if (!path_is_missing(join_path_text(folder, kDebugMarkerName))) debug("Unable to delete file");
}

ActionResult inventory_context(const std::string& folder, ActionContext& context) {
    debug("execute_action() - Context type is Inventory");
    if (pm_static_struct().snapshot().is_locked) {
        debug("execute_action() - Lockdown is enabled");
        debug("execute_action() - End");
        log_message("Update is terminated, as lockdown mode is enabled. Disable lockdown mode and try update again.",
                    LogKind::PackageOnly);
        return {185, ""};
    }
    if (pm_static_struct().snapshot().branding_type != SEBrandType::SEBTDefault) {
        debug("execute_action() - check for IDM update permissions");
        const uint8_t permission = validate_pm_data();
        if (permission == kPmUpdateNotAllowed) {
            debug("pre_install_check() - validate pm data failed!!!");
            debug("execute_action() - End");
            return {kPmUpdateNotAllowed, ""};
        }
        if (pm_data_not_ready(permission)) {
            debug("pre_install_check() - Orlix not ready");
            debug("execute_action() - End");
            return {1, "Failed to retrieve PM data since orlix is not in ready state"};
        }
    }
    create_marker_file(folder, kDebugMarkerName);
    InventoryOutcome outcome = execute_inventory(context.inventory, folder);
    const uint32_t status = context.inventory.inventory_status;
    debug("Message from inv.xml :" + outcome.message);
    debug("The return code in the get_inventory_ret_code is:" + std::to_string(status));
    if (status == kRunCompleted) debug("execute_action() - Inventory Success");
    else debug("execute_action() - Inventory Failed. Error code recieve: " + std::to_string(status));
    const uint8_t code = map_exit_code(outcome.result_code);
    remove_debug_marker(folder);
    debug("execute_action() - End");
    return {code, std::move(outcome.message)};
}

// The child's own exit code; 1 when it was killed, timed out or never started. A plug-in that did not end on its own
// is named in the package and support logs with how it ended: its code alone ("PostInstall failed with exit code :
// 1") would not tell a time-out from a failure of its own.
uint8_t run_phase_command(const std::string& kind, const std::string& command, const std::string& folder,
                          uint64_t timeout, TerminalUse terminal = TerminalUse::Shared) {
    ModuleRunResult run = exec_command(command, folder, timeout, StdoutUse::Log, ChildRole::PlugIn, {}, terminal);
    if (run.status == ModuleRunStatus::Completed && WIFEXITED(run.wait_status))
        return static_cast<uint8_t>(WEXITSTATUS(run.wait_status));
    if (run.status == ModuleRunStatus::TimedOut) {
        log_message(kind + " did not end within its time-out of " + std::to_string(timeout) + " s and was ended",
                    LogKind::PackageAndSupport);
    } else if (run.status == ModuleRunStatus::Completed) {
        log_message(kind + " ended with " + exit_status_text(run.wait_status), LogKind::PackageAndSupport);
    }
    return 1;
}

ActionResult installation_phase(const std::string& folder, const std::string& kind) {
    debug("execute_action() - Context type is " + kind);
    debug("invoke_handle_installation_phases - start");
    uint8_t internal = 1;
    std::optional<PieConfig> config = parse_pieconfig(folder);
    if (!config) {
        debug("Parsing PIEConfig.xml Failed with exit code ()");
    } else {
        debug("Parsing PIEConfig.xml Success");
        if (kind == "UnInstall") {
            const PieConfigPlugin& plugin = config->uninstall_plugin;
            debug("Uninstall Command : " + plugin.cli_to_stdout);
            internal = run_phase_command(kind, plugin.cli_to_stdout, folder, plugin.timeout);
        } else {
            const bool pre = kind == "PreInstall";
            const PieConfigPlugin& plugin = pre ? config->pre_install_plugin : config->post_install_plugin;
            if (!plugin.cli_to_stdout.empty()) {
                debug((pre ? "Preinstall Command : " : "Postinstall Command : ") + plugin.cli_to_stdout);
                // PostInstall comes after the update, and puts back what PreInstall set up: a key typed at the
                // terminal must not cut it half-way, so the package keeps the terminal as it did for the module.
                internal = run_phase_command(kind, plugin.cli_to_stdout, folder, plugin.timeout,
                                             pre ? TerminalUse::Shared : TerminalUse::KeptByPackage);
            }
        }
    }
    debug("invoke_handle_installation_phases  - end");
    debug("execute_action() - End");
    return {map_exit_code(internal), ""};
}

ActionResult execution_context(const std::string& folder, ActionContext& context, bool force) {
    debug("execute_action() - Context type is Execution");
    create_marker_file(folder, kDebugMarkerName);
    ExecutionOutcome outcome = execute_update(context.execution, force, folder, context.validation.applicable_devices,
                                              context.validation.package.component_type);
    // Read as the module's run is over: any stop recorded by now came while the update ran (the flows start no
    // module after a stop).
    const int stop = sysio::process_stop_signal().signal();
    const std::string path = join_path_text(folder, outcome.result_file);
    DocumentLoad<UpdateResultModel> load = load_update_xml(path);
    if (load.ok()) debug("Parsed " + outcome.result_file + " file");
    else debug("Failed to open " + outcome.result_file + " file error : " + load.error);

    std::string text;
    if (path.empty() || sysio::read_file(path, text) != 0) text.clear();
    debug("upd xml data is " + text);
    log_message(text, LogKind::SupportMarked);
    if (LoggerState* state = logger_state()) state->update_result_text += text;

    const uint32_t status = context.execution.execution_status;
    debug("The return code in the get_execution_ret_code is:" + std::to_string(status));
    if (status == kRunCompleted) {
        log_message("Execution completed.", LogKind::Everywhere);
        debug("execute_action() - Execution Success");
    } else {
        debug("execute_action() - Execution Failed. Error code recieve: " + std::to_string(status));
    }
    const uint8_t code = map_exit_code(outcome.exit_code);
    remove_debug_marker(folder);
    debug("execute_action() - End");
    return {code,
            "",
            outcome.ended_by_signal,
            std::move(outcome.result_not_kept),
            stop,
            outcome.module_failed,
            std::move(outcome.recorded_drives)};
}

std::string get_execxml_filename(const std::string& folder, bool force) {
    debug("get_execxml_filename() - Begin");
    std::string name = "update.xml";
    if (std::optional<PieConfig> config = parse_pieconfig(folder)) {
        const PieConfigPlugin& plugin = config->execution_plugin;
        name = force ? plugin.cliforce_to_file.output : plugin.cli_to_file.output;
    }
    debug("get_execxml_filename() - Exec filename is: " + name);
    debug("get_execxml_filename() -End");
    return name;
}

std::vector<std::string> message_texts(const SpStatusInfo& status) {
    std::vector<std::string> texts;
    for (const StatusMessage& message : status.messages) texts.push_back(message.text);
    return texts;
}

// Adds the drives the module's record names as having taken their image that the summaries lack, each as updated: the
// module writes each one as it takes its image, so a drive it named is one the report must name, whatever became of
// its document. A drive the summaries already hold (by its device and application, once for each time it is listed
// there) is left as the document gives it. Drives whose firmware is active after a reset make the update one that
// needs it, as the document's RebootRequired would: true when one added does.
bool add_recorded_drives(UpdateXmlStatus& result, const std::vector<sysio::RecordedDrive>& recorded) {
    bool reset_needed = false;
    std::vector<bool> matched(result.summaries.size(), false);
    size_t added = 0;
    for (const sysio::RecordedDrive& drive : recorded) {
        bool listed = false;
        for (size_t i = 0; i < matched.size() && !listed; ++i) {
            const DeviceUpdateSummary& summary = result.summaries[i];
            listed = !matched[i] && summary.device_name == drive.device &&
                     summary.application_name == drive.application;
            if (listed) matched[i] = true;
        }
        if (listed) continue;
        result.summaries.push_back({drive.device, drive.application, drive.version, {}, true});
        result.device_updated = true;
        reset_needed = reset_needed || drive.reset != sysio::RecordedDrive::Reset::None;
        ++added;
    }
    result.restart_needed = result.restart_needed || reset_needed;
    if (added != 0) {
        log_message("The device module's record names " + std::to_string(added) +
                        (added == 1 ? " drive" : " drives") +
                        " as having taken the new firmware that no result document names: reported as updated",
                    LogKind::SupportMarked);
    }
    return reset_needed;
}

// What the update did, known from the module's record alone: a failure, naming every drive the record lists.
UpdateXmlStatus recorded_update(const RunController& controller, const ActionResult& execution) {
    UpdateXmlStatus result;
    (void)add_recorded_drives(result, execution.recorded_drives);
    if (result.device_updated && controller.package.reboot_required) result.restart_needed = true;
    return result;
}

}  // namespace

ActionResult execute_action(const std::string& extraction_folder, ActionContext context, const std::string& kind,
                            bool force) {
    debug("execute_action() - Begin");
    if (kind == "Inventory") return inventory_context(extraction_folder, context);
    if (kind == "UnInstall" || kind == "PreInstall" || kind == "PostInstall")
        return installation_phase(extraction_folder, kind);
    return execution_context(extraction_folder, context, force);
}

UpdateXmlStatus get_updatexml_status(const RunController& controller, bool force, const ActionResult& execution) {
    debug("get_updatexml_status() - Begin");
    UpdateXmlStatus result;
    const std::string path =
        join_path_text(controller.extraction_folder, get_execxml_filename(controller.extraction_folder, force));
    debug("get_updatexml_status() - Update xml path is:" + path);
    // The file was left empty: read, it would list no drive at all, as if the module had done nothing.
    if (!execution.result_not_kept.empty()) {
        log_message(execution.result_not_kept + "; the update is counted as failed", LogKind::SupportMarked);
        debug("get_updatexml_status() - End");
        return recorded_update(controller, execution);
    }
    const bool module_ended_by_signal = execution.module_ended_by_signal;
    const bool stopped_while_running = execution.stop_before_end != 0;
    DocumentLoad<UpdateResultModel> load = load_update_xml(path);
    if (!load.ok()) {
        debug("get_updatexml_status() - End");
        return recorded_update(controller, execution);
    }
    const UpdateResultModel& document = load.model;
    // What a damaged document says was done stays listed (and offered to the rollback step), but the update as a
    // whole is a failure.
    const bool damaged =
        document.ended_in_fault || module_ended_by_signal || execution.module_failed || stopped_while_running;
    if (document.ended_in_fault) {
        log_message("The update result document ends in a fault; the update is counted as failed",
                    LogKind::SupportMarked);
    }
    if (module_ended_by_signal) {
        log_message("The device module was ended by a signal; the update is counted as failed",
                    LogKind::SupportMarked);
    } else if (execution.module_failed) {
        log_message("The device module failed; the update is counted as failed", LogKind::SupportMarked);
    }
    // However the module ended: one that ignored the stop may have gone on to flash every drive, and is reported as
    // an interrupted update all the same, naming each of them.
    if (stopped_while_running) {
        log_message(std::string(sysio::signal_name(execution.stop_before_end)) +
                        " came while the device module ran; the update is counted as interrupted",
                    LogKind::SupportMarked);
    }
    if (document.devices.empty() || !document.sp_status.messages.empty()) {
        debug("get_updatexml_status() - Device size is 0, popluating the Update vector using SPStatus struct");
        DeviceUpdateSummary summary;
        summary.status_texts = message_texts(document.sp_status);
        if (!summary.status_texts.empty()) result.summaries.push_back(std::move(summary));
        if (!result.summaries.empty()) result.summaries.back().updated = document.sp_status.result;
        if (!document.sp_status.result) {
            result.code = 1;
        } else if (damaged) {
            result.code = 1;
            result.device_updated = true;
        } else if (!controller.package.reboot_required) {
            log_message("Package.xml reboot specified: No", LogKind::SupportMarked);
            result.code = 0;
            result.device_updated = true;
        } else {
            log_message("Package.xml reboot specified: Yes", LogKind::SupportMarked);
            result.code = 2;
            result.device_updated = true;
        }
    } else {
        debug("get_updatexml_status() - Device size is " + std::to_string(document.devices.size()) +
              ", popluating the Update vector using device struct");
        bool any_failed = false;
        for (const UpdateResultDevice& device : document.devices) {
            const UpdateApplication& application = device.application;
            result.summaries.push_back({device.display, application.display, application.version,
                                        message_texts(application.sp_status), application.sp_status.result});
            if (application.sp_status.result) result.device_updated = true;
            else any_failed = true;
        }
        if (any_failed || damaged) result.code = 1;
        else result.code = document.reboot_required || controller.package.reboot_required ? 2 : 0;
    }
    result.restart_needed = document.reboot_required || controller.package.reboot_required;
    // A drive the document lacks that took an image active after a reset makes a finished update one that needs it.
    if (add_recorded_drives(result, execution.recorded_drives) && result.code == 0) result.code = 2;
    debug("get_updatexml_status() - End");
    return result;
}

void log_update_status(bool package_reboot_required, const UpdateXmlStatus& status, int stop_signal) {
    debug("log_update_status() - Start");
    const uint8_t code = status.code;
    if (code == 2) {
        log_message("The system should be restarted for the update to take effect.", LogKind::PackageOnly);
        log_message(package_reboot_required ? "Package.xml reboot specified: Yes" : "SVMExecution reboot specified: Yes",
                    LogKind::SupportMarked);
    } else {
        log_message("Package.xml reboot specified: No", LogKind::SupportMarked);
        log_message("SVMExecution reboot specified: No", LogKind::SupportMarked);
    }
    std::vector<UpdateSummary> updated;
    for (const DeviceUpdateSummary& summary : status.summaries) {
        if (!summary.device_name.empty())
            log_message("Device name : " + summary.device_name, LogKind::PackageAndSupportMarked);
        if (!summary.application_name.empty())
            log_message("Application name " + summary.application_name, LogKind::PackageAndSupportMarked);
        if (!summary.status_texts.empty()) log_message(summary.status_texts.front(), LogKind::PackageAndSupport);
        if (summary.updated) updated.push_back({summary.device_name, summary.application_name, summary.version, ""});
    }
    // A finished update keeps its own footer, whenever a stop came. One that a stop cut short, or that failed after
    // a device took its new firmware, must read neither as applied nor as untouched: the module's document says
    // which devices took it, whoever saw the stop.
    if (code != 0 && code != 2 && (stop_signal != 0 || !updated.empty())) {
        write_interrupted_footer(stop_signal != 0 ? sysio::signal_name(stop_signal) : "", updated,
                                 status.restart_needed);
        // The console names them too: a time-out kill or a module that failed after its flash must not read as an
        // update that touched nothing.
        std::string console;
        for (const UpdateSummary& device : updated)
            console += (stop_signal != 0 ? "Updated before the stop: " : "Took the new firmware: ") +
                       updated_device_text(device) +
                       (status.restart_needed ? " (active after the next reset)\n" : "\n");
        if (!console.empty()) {
            std::fwrite(console.data(), 1, console.size(), stdout);
            std::fflush(stdout);
        }
    } else {
        write_log_footer(code);
    }
    debug("log_update_status() - End");
}

VersionReport get_invxml_status(const std::string& folder) {
    debug("get_invxml_status() - Begin");
    VersionReport report = get_versions(std::string(folder));
    debug("get_invxml_status() - End");
    return report;
}

int update_stop(bool stopped_before_update, const ActionResult& execution) {
    return stopped_before_update ? deferred_termination_signal() : execution.stop_before_end;
}

void report_failed_tail_step(const std::string& text) {
    log_message(text, LogKind::PackageAndSupport);
    const std::string line = "\n" + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace parcelon
