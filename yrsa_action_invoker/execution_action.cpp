#include "yrsa_action_invoker/execution_action.h"

#include "yrsa_action_invoker/module_exit.h"
#include "yrsa_action_invoker/module_runner.h"
#include "yrsa_action_invoker/redfish_staging.h"
#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_context_evaluator/package_loader.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pieconfig_evaluator/pieconfig.h"

#include <sys/wait.h>

namespace parcelon {

namespace {

// How the command line of the update run came about.
enum class CommandSource { PassThrough, InstallPath, CliToFile };

}  // namespace

std::string execution_output_document(const std::string& run_summary) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SVMExecution lang=\"en\"><SPStatus result = \"true\">"
           "<Message id=\"0\">\"Update Execution: " +
           run_summary + "\"</Message></SPStatus></SVMExecution>";
}

namespace {

void report_output_xml(const std::string& text, const std::string& file_name) {
    log_message("The Output file is: " + file_name, LogKind::DebugOnly);
    log_message("The message string is: " + text, LogKind::DebugOnly);
}

}  // namespace

TextFileWrite write_output_xml(const std::string& text, const std::string& file_name, int* write_error) {
    int error = 0;
    const TextFileWrite written = write_text_file(file_name, text, &error);
    if (write_error) *write_error = error;
    if (written == TextFileWrite::CreateFailed) return written;
    report_output_xml(text, file_name);
    if (written == TextFileWrite::WriteFailed) {
        log_message("Write to Output.xml file failed: " + write_failure(error, current_dir_text()).reason,
                    LogKind::DebugOnly);
    }
    return written;
}

DocumentLoss write_output_xml(const ModuleRunResult& run, const std::string& logged_text,
                              const std::string& file_name, const std::string& folder) {
    TextFileWrite written = TextFileWrite::Written;
    const DocumentLoss loss = write_module_document(run, file_name, folder, &written);
    if (written != TextFileWrite::CreateFailed) report_output_xml(logged_text, file_name);
    if (loss.lost()) log_message("Write to Output.xml file failed: " + loss.reason, LogKind::DebugOnly);
    return loss;
}

bool is_pqc_validation_required(ExecutionActionContext& context, const std::string& extraction_folder) {
    PackageXmlLoad load = read_package_xml(join_path_text(extraction_folder, "package.xml"));
    if (!load.ok()) log_message("Failed to open file with error " + load.error, LogKind::DebugOnly);
    else context.package = std::move(load.model);
    for (const auto& device : context.package.devices) {
        log_message(std::string("PQC propagation check: img.pqc_validation_required=") +
                        (device.pqc_validation_required ? "true" : "false"),
                    LogKind::DebugOnly);
        if (device.pqc_validation_required) return true;
    }
    return false;
}

bool is_usbnic_in_config(const std::string& extraction_folder) {
    const std::string path = join_path_text(extraction_folder, "config.xml");
    if (path_is_missing(path)) {
        log_message("config.xml not found at " + path, LogKind::DebugOnly);
        return false;
    }
    return file_contains_text(path, "USB_NIC").contains;
}

void judge_update_run(const ModuleRunResult& run, bool writes_document, const std::string& document_path,
                      const DocumentLoss& loss, ExecutionOutcome& outcome) {
    outcome.recorded_drives = run.recorded_drives;
    // A module of the step's work that is gone without its normal end failed, however its start script ended.
    const bool crashed = !run.module_crash.empty();
    if (crashed) {
        outcome.module_failed = true;
        // A status that reads as a finished update's is then its start script's, not the module's.
        if (module_end_reports_success(run.wait_status)) outcome.exit_code = 1;
    }
    if (loss.lost()) {
        // An empty result file would read as an update that did nothing, while the module may have flashed drives.
        outcome.result_not_kept = "the device module's result could not be kept: " + loss.reason;
        log_message(outcome.result_not_kept, LogKind::DebugOnly);
        if (crashed) log_message("The device module failed: " + module_failure_cause(run), LogKind::DebugOnly);
        set_failure_cause("Update execution failed: " + outcome.result_not_kept, loss.disk_full, true);
        return;
    }
    // A module that a stop signal ended was stopped, whoever sent it and whether or not it could record its end: an
    // interrupted update, told as such.
    if (run.status == ModuleRunStatus::NotStarted || ended_on_a_stop(run.wait_status)) return;
    // The module's own document, or its failure: named in the module's words, for the user and the message file. A
    // failure logged here is the update's too, whatever the document says: a module that died in its end steps (a
    // library's unload, the OOM killer) after it was written is reported as one started directly that did so, in
    // whatever way a start script ran it and whoever reaped it. Where its output is its document, only a crash is
    // judged here: what it printed is the result.
    const bool missing = writes_document && document_missing(document_path);
    const bool failed =
        crashed ||
        (writes_document && (run.status == ModuleRunStatus::TimedOut || !module_end_reports_success(run.wait_status)));
    outcome.module_failed = failed;
    if (!missing && !failed) return;
    const std::string cause = module_failure_cause(run);
    log_message("The device module failed: " + cause, LogKind::DebugOnly);
    if (missing) {
        // Without a document what the module did is known from its record alone (recorded_drives), if at all.
        outcome.result_not_kept = "the device module left no result document: " + cause;
        set_failure_cause("Update execution failed: " + outcome.result_not_kept, names_a_want_of_space(cause), true);
    } else {
        set_failure_cause("Update execution failed: the device module failed: " + cause, names_a_want_of_space(cause),
                          false);
    }
}

ExecutionOutcome execute_update(ExecutionActionContext& context, bool forced, const std::string& extraction_folder,
                                const std::vector<ApplicableDevice>& applicable_devices,
                                const std::string& component_type) {
    ExecutionOutcome outcome;
    std::optional<PieConfig> config = parse_pieconfig(extraction_folder);
    if (!config) {
        log_message("Parsing PIEConfig.xml Failed", LogKind::DebugOnly);
        return outcome;
    }
    log_message("Parsing PIEConfig.xml Success", LogKind::DebugOnly);
    const PieConfigPlugin& plugin = config->execution_plugin;

    std::string command;
    CommandSource source = CommandSource::CliToFile;
    bool redirected = false;
    if (!context.passthrough_command.empty()) {
        source = CommandSource::PassThrough;
        command = plugin.startfile + " " + context.passthrough_command;
        log_message("Pass through is enabled. " + command, LogKind::DebugOnly);
    } else if (!context.install_path_command.empty()) {
        source = CommandSource::InstallPath;
        command = context.install_path_command;
        log_message("exec_command", LogKind::DebugOnly);
    } else {
        const CliCommand& cli = forced ? plugin.cliforce_to_file : plugin.cli_to_file;
        command = cli.command;
        outcome.result_file = cli.output;
        redirected = cut_at_redirection(command, context.redirection_tokens);
    }
    if (!context.selective_update_argument.empty()) command += " " + context.selective_update_argument;

    uint64_t timeout = plugin.timeout;
    if (context.update_timeout_given) {
        if (context.update_timeout > timeout) {
            timeout = context.update_timeout;
            log_message("Cli configured update timeout is greater than Qulm update timeout, thus override with cli "
                        "update timeout " + std::to_string(timeout),
                        LogKind::DebugOnly);
        } else {
            log_message("Cli configured update timeout is less than Qulm update timeout, thus ignore cli update "
                        "timeout and consider Qulm update timeout " + std::to_string(timeout),
                        LogKind::DebugOnly);
        }
    }

    const bool pqc = is_pqc_validation_required(context, extraction_folder);
    const bool usbnic = is_usbnic_in_config(extraction_folder);
    if (pqc && !usbnic) {
        log_message("PQC validation required and USB_NIC not in config.xml, skipping exec command",
                    LogKind::DebugOnly);
        return execute_redfish_staging(context, extraction_folder, applicable_devices, component_type,
                                       outcome.result_file);
    }
    log_message(std::string("is_pqc_validation_required(): ") + (pqc ? "true" : "false") +
                    ", self.is_usbnic_in_config(extraction_path): " + (usbnic ? "true" : "false"),
                LogKind::DebugOnly);
    log_message("exec_command : " + command, LogKind::DebugOnly);
    if (command.empty()) return ExecutionOutcome{};

    // Redirected or passed through, what the module prints is the result document.
    const bool output_is_document = redirected || source != CommandSource::CliToFile;
    // Written by the module itself, its document tells when its run's work is over.
    ModuleRunResult run = exec_command(command, extraction_folder, timeout,
                                       output_is_document ? StdoutUse::Document : StdoutUse::Log,
                                       ChildRole::DeviceModule, output_is_document ? "" : outcome.result_file);
    context.execution_status = static_cast<uint32_t>(run.status);
    const std::string exit_text = exit_status_text(run.wait_status);
    log_message("IE Exit Code: " + exit_text, LogKind::DebugOnly);
    outcome.exit_code = static_cast<uint8_t>(normal_exit_code(run.wait_status).value_or(1));
    // A module that ran into its time-out was killed, whatever its first process's status says.
    outcome.ended_by_signal = run.status == ModuleRunStatus::TimedOut ||
                              (run.status != ModuleRunStatus::NotStarted && WIFSIGNALED(run.wait_status));

    // The start and the end of the output, for the logs; the result files get it whole from its own file.
    const std::string output = utf8_lossy(run.stdout_bytes);
    std::string run_summary =
        "Return code: " + std::to_string(static_cast<uint32_t>(run.status)) + "\t,IE Exit code: " + exit_text;
    DocumentLoss loss;
    if (!output.empty() && redirected) {
        loss = write_module_document(run, outcome.result_file, extraction_folder);
        if (loss.lost())
            log_message("Write to " + outcome.result_file + " file failed: " + loss.reason, LogKind::DebugOnly);
    }
    run_summary += "\tResultant String: " + output;

    // Passed through, what the module printed is its result document, and names what it updated: it is written
    // out whether or not the module ended in time. The run summary stands in for a document only for a module that
    // completed without one (its document says "true").
    const bool output_document = source != CommandSource::CliToFile &&
                                 (run.status == ModuleRunStatus::Completed ||
                                  (run.status == ModuleRunStatus::TimedOut && !output.empty()));
    std::string document;
    if (output_document) {
        document = output.empty() ? execution_output_document(run_summary) : output;
        for (const std::string& file_name : {std::string("Output.xml"), plugin.cli_to_file.output}) {
            if (int error = 0; output.empty()) {
                if (write_output_xml(document, file_name, &error) == TextFileWrite::WriteFailed && !loss.lost())
                    loss = write_failure(error, extraction_folder);
            } else if (DocumentLoss lost = write_output_xml(run, document, file_name, extraction_folder);
                       !loss.lost()) {
                loss = std::move(lost);
            }
        }
        outcome.result_file = "Output.xml";
        if (document.empty()) log_message("Exec XML length is Zero", LogKind::DebugOnly);
    }
    switch (run.status) {
    case ModuleRunStatus::Completed:
        log_message("Update Success", LogKind::DebugOnly);
        outcome.summary = output_document ? document : run_summary;
        break;
    case ModuleRunStatus::TimedOut:
        log_message("Execution Timedout", LogKind::DebugOnly);
        break;
    case ModuleRunStatus::NotStarted:
        log_message("ExecCmd returned Error", LogKind::DebugOnly);
        break;
    }
    judge_update_run(run, source == CommandSource::CliToFile, join_path_text(extraction_folder, outcome.result_file),
                     loss, outcome);
    return outcome;
}

}  // namespace parcelon
