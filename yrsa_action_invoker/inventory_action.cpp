#include "yrsa_action_invoker/inventory_action.h"

#include "yrsa_YrsaBaseUtils/device/xml_escape.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_action_invoker/execution_action.h"
#include "yrsa_action_invoker/inventory_reader.h"
#include "yrsa_action_invoker/module_exit.h"
#include "yrsa_action_invoker/module_runner.h"
#include "yrsa_action_invoker/smbios_inventory.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_context_evaluator/package_loader.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pieconfig_evaluator/pieconfig.h"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>

namespace parcelon {

namespace {

const char* const kInventoryEnd = "</SVMInventory>";
const char* const kSpInventory = "sp_inv.xml";
const char* const kSmbiosInventory = "smbios_inv.xml";

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

// The module's document and what became of the run, as the steps after the run read them.
struct RunRecord {
    std::string message;
    std::string file_name;
    bool run_failed = true;
};

}  // namespace

std::string system_fragment(const std::string& system_id) {
    return "<System systemID=\"" + XmlEscape(system_id) + "\"></System>";
}

std::string operating_system_fragment(const OsIdentity& os) {
    // The validation compares majorVersion, minorVersion and the service-pack level with the package's entries;
    // osMajorVersion alone would match only an entry of version 0.0. A Linux release has no service pack: level 0.
    return "<OperatingSystem osVendor=\"" + XmlEscape(os.vendor) + "\" osArch=\"" + XmlEscape(os.word_size) +
           "\" osMajorVersion=\"" + XmlEscape(os.version) + "\" majorVersion=\"" + XmlEscape(os.major_version) +
           "\" minorVersion=\"" + XmlEscape(os.minor_version) + "\" spMajorVersion=\"0\" spMinorVersion=\"0\"/>";
}

std::string bios_device_fragment(const std::string& bios_version) {
    return "<Device componentID=\"159\" display=\"BIOS\"><Display>\"BIOS\"</Display>"
           "<Application componentType=\"BIOS\" version=\"" +
           XmlEscape(bios_version) + "\" display=\"BIOS\" impactsTPMmeasurements=\"TRUE\" /></Device>";
}

std::string inventory_output_document(const std::string& run_summary) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SVMInventory lang=\"en\"><SPStatus result = \"true\">"
           "<Message id=\"0\">\"Inventory Execution: " +
           run_summary + "\"</Message></SPStatus></SVMInventory>";
}

std::optional<std::string> build_sp_inventory(const std::string& fragment, const std::string& inventory_path) {
    std::string text;
    if (int error = sysio::read_file(inventory_path, text)) return std::generic_category().message(error);
    if (!is_valid_utf8(text)) return "stream did not contain valid UTF-8";
    const std::string end = kInventoryEnd;
    const std::string replacement = fragment + end;
    std::string result;
    size_t from = 0;
    for (size_t at = text.find(end); at != std::string::npos; at = text.find(end, from)) {
        result.append(text, from, at - from);
        result += replacement;
        from = at + end.size();
    }
    result.append(text, from);
    sysio::UniqueFd file = create_text_file(kSpInventory);
    if (!file) return std::generic_category().message(errno);
    if (!write_all(file.get(), result)) return "failed to write " + std::string(kSpInventory);
    return std::nullopt;
}

std::string inventory_run_failure(const ModuleRunResult& run, bool document_missing) {
    // An empty file would read as an inventory without drives: the module's failure, in its words.
    if (document_missing)
        return "Inventory collection failed: the device module left no inventory document: " +
               module_failure_cause(run);
    // A document a module left before it crashed may read whole, but the module never said its work was done.
    if (!run.module_crash.empty() || (run.status == ModuleRunStatus::Completed && WIFSIGNALED(run.wait_status)))
        return "Inventory collection failed: the device module failed: " + module_failure_cause(run);
    return {};
}

InventoryOutcome execute_inventory(InventoryActionContext& context, const std::string& extraction_folder) {
    // 1. The package kind decides how a module exit of 1 and an empty inventory count.
    PackageXmlLoad package = read_package_xml(join_path_text(extraction_folder, "package.xml"));
    const std::string kind = package.ok() ? package.model.component_type : "UNKNOWN";
    const bool driver_package = kind == "DRVR";
    const bool bios_package = kind == "BIOS";

    RunRecord record;
    DocumentLoss lost;  // the module's output was its document, and it did not reach its file whole
    std::string run_failure;    // the module left no document, or crashed: the inventory's failure, why
    if (std::optional<PieConfig> config = parse_pieconfig(extraction_folder); !config) {
        debug("Parsing PIEConfig.xml");
    } else {
        debug("Parsing PIEConfig.xml Success");
        debug("PIEConfig file is valid");
        const PieConfigPlugin& plugin = config->inventory_plugin;

        std::string command;
        const bool passthrough = !context.check_passthrough.empty();
        bool redirected = false;
        if (passthrough) {
            command = plugin.startfile + " " + context.check_passthrough;
            debug("Pass through is enabled. " + command);
        } else {
            command = plugin.cli_to_file.command;
            record.file_name = plugin.cli_to_file.output;
            redirected = cut_at_redirection(command, context.redirection_tokens);
            debug("Pass through is not enabled. " + command + " " + record.file_name);
        }

        uint64_t timeout = plugin.timeout;
        if (context.inventory_timeout_given) {
            if (context.inventory_timeout > timeout) {
                timeout = context.inventory_timeout;
                debug("Cli configured inv timeout is greater than Qulm inv timeout, thus override with cli inv "
                      "timeout " + std::to_string(timeout));
            } else {
                debug("Cli configured inv timeout is less than Qulm inv timeout, thus ignore cli inv timeout and "
                      "consider Qulm inv timeout " + std::to_string(timeout));
            }
        }
        debug(command);

        if (command.empty()) {
            debug("Inv xml not Found");
        } else {
            // Redirected or passed through, what the module prints is the inventory document.
            // Written by the module itself, its document tells when its run's work is over.
            const bool output_is_document = passthrough || redirected;
            ModuleRunResult run = exec_command(command, extraction_folder, timeout,
                                               output_is_document ? StdoutUse::Document : StdoutUse::Log,
                                               ChildRole::DeviceModule, output_is_document ? "" : record.file_name);
            context.inventory_status = static_cast<uint32_t>(run.status);
            // The start and the end of the output, for the logs and the messages; the files get it whole.
            const std::string output = utf8_lossy(run.stdout_bytes);
            std::string run_summary = "Return code: " + std::to_string(static_cast<uint32_t>(run.status)) +
                                      "\tExit code: " + exit_status_text(run.wait_status);
            // A document that could not be written whole leaves an empty file, which must not pass for an
            // inventory without drives.
            if (output.size() >= 2) {
                if (redirected) {
                    lost = write_module_document(run, record.file_name, extraction_folder);
                    if (lost.lost()) debug("Write to " + record.file_name + " file failed: " + lost.reason);
                }
                run_summary += "\tResultant String: " + output;
            }

            if (std::optional<int> code = normal_exit_code(run.wait_status)) {
                if (passthrough) {
                    debug("Passthrough Exit Code : " + std::to_string(*code));
                    record.run_failed = false;
                } else if ((driver_package || bios_package) && *code == 1) {
                    debug("inventory Exit Code : Partial Failure " + std::to_string(*code));
                    record.run_failed = false;
                } else {
                    record.run_failed = path_is_missing(record.file_name);
                    if (record.run_failed) context.inventory_status = 1;
                    debug(std::string("Inventory Exit Code : ") + (record.run_failed ? "true" : "false"));
                }
            }
            debug(run_summary);

            if (run.status == ModuleRunStatus::Completed) {
                debug("Inventory success. Populating the data");
                if (passthrough) {
                    const std::string document = output.empty() ? inventory_output_document(run_summary) : output;
                    if (!output.empty()) {
                        lost = write_output_xml(run, document, "Output.xml", extraction_folder);
                    } else if (int error = 0;
                               write_output_xml(document, "Output.xml", &error) == TextFileWrite::WriteFailed) {
                        lost = write_failure(error, extraction_folder);
                    }
                    record.file_name = "Output.xml";
                    record.message = document;
                } else {
                    record.message = run_summary;
                }
            } else if (run.status == ModuleRunStatus::TimedOut) {
                debug("Inventory Timedout");
                // Killed at its time-out, the module did not finish: a document it left is no inventory.
                record.run_failed = true;
            }
            if (lost.lost()) {
                record.run_failed = true;
                context.inventory_status = 1;
            } else if (!ended_on_a_stop(run.wait_status)) {
                // A module that a stop signal ended is a stopped run's, told as such.
                run_failure = inventory_run_failure(
                    run, !passthrough && document_missing(join_path_text(extraction_folder, record.file_name)));
            }
        }
    }

    debug("temp_xml_data : (" + debug_quote(record.message) + ", " + debug_quote(record.file_name) + ", " +
          (record.run_failed ? "true" : "false") + ")");
    InventoryOutcome outcome;
    outcome.message = record.message;
    if (lost.lost()) {
        // What is left of the document is an empty file: there is nothing to read, and the cause is the message.
        outcome.message =
            "Inventory collection failed: the device module's inventory could not be kept: " + lost.reason;
        log_message(outcome.message, LogKind::PackageAndDebug);
        set_failure_cause(outcome.message, lost.disk_full, false);
        return outcome;
    }

    if (!run_failure.empty()) {
        context.inventory_status = 1;
        outcome.message = run_failure;
        log_message(outcome.message, LogKind::PackageAndDebug);
        set_failure_cause(outcome.message, names_a_want_of_space(run_failure), false);
        outcome.result_code = 1;
        return outcome;
    }

    InventoryModel model;
    if (DocumentLoad<InventoryModel> load = read_inventory_xml(record.file_name); load.ok()) {
        model = std::move(load.model);
        debug("Parsed inv.xml file");
    } else {
        debug("Failed to open inv.xml file");
    }

    // A drive the module failed to inventory fails the whole inventory.
    if (!model.sp_status.result) {
        context.inventory_status = 1;
        if (!model.sp_status.messages.empty()) {
            outcome.message = model.sp_status.messages.front().text;
            log_message(outcome.message, LogKind::PackageOnly);
            debug(outcome.message);
        }
        outcome.result_code = 1;
        return outcome;
    }

    std::string inventory_text;
    if (sysio::read_file(join_path_text(extraction_folder, record.file_name), inventory_text) != 0)
        inventory_text.clear();
    inventory_text = utf8_lossy(inventory_text);
    log_message(inventory_text, LogKind::SupportOnly);
    debug(inventory_text);
    if (LoggerState* state = logger_state()) state->inventory_text += inventory_text;

    if (model.devices.empty()) {
        std::string system_id;
        if (ensure_smbios_inventory()) {
            DocumentLoad<SMBIOSInformation> smbios = read_smbios_inventory(kSmbiosInventory);
            if (smbios.ok()) system_id = smbios.model.system_id;
        }
        (void)build_sp_inventory(system_fragment(system_id), record.file_name);
        if (!bios_package && !record.run_failed) {
            context.inventory_status = 1;
            outcome.message.clear();
            log_message("Inventory collection failed: No devices found in inventory XML", LogKind::PackageAndDebug);
            outcome.result_code = 1;
            return outcome;
        }
    }

    if (!model.operating_systems.empty()) {
        debug("Cannot write the Os info as data is already present");
        // Validation reads sp_inv.xml whatever the module wrote: a document that names its operating system
        // itself is taken as it is. Without drives the System fragment above already wrote it.
        if (!model.devices.empty()) (void)build_sp_inventory("", record.file_name);
    } else {
        debug("write the Os info");
        (void)build_sp_inventory(operating_system_fragment(identify_operating_system()), record.file_name);
    }

    bool bios_present = false;
    for (const auto& device : model.devices) {
        for (const auto& app : device.applications) {
            if (app.component_type == "BIOS") {
                debug("BIOS info is populated");
                bios_present = true;
            }
        }
    }
    if (!bios_present) {
        std::string bios_version;
        if (ensure_smbios_inventory()) {
            DocumentLoad<SMBIOSInformation> smbios = read_smbios_inventory(kSmbiosInventory);
            bios_version = smbios.ok() && !smbios.model.bios_version.empty() ? smbios.model.bios_version : "unknown";
        }
        (void)build_sp_inventory(bios_device_fragment(bios_version), kSpInventory);
    }

    outcome.result_code = record.run_failed ? 1 : 0;
    return outcome;
}

}  // namespace parcelon
