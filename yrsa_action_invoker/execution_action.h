#pragma once

#include "yrsa_action_invoker/action_context.h"
#include "yrsa_action_invoker/module_exit.h"
#include "yrsa_action_invoker/module_runner.h"

#include <cstdint>
#include <string>
#include <vector>

namespace parcelon {

// What the Execution action tells execute_action: which result document to read next and how the run ended.
struct ExecutionOutcome {
    std::string summary;      // run summary, Output.xml text or the staging return-code text; empty when nothing ran
    std::string result_file;  // result document to read next (relative to the extraction folder); may be empty
    uint8_t exit_code = 1;    // the module's exit code; 0 or 1 for the staging road; 1 when nothing ran
    // The module was ended by a signal (a time-out kills it): whatever its document says, the update did not finish.
    bool ended_by_signal = false;
    // The module's result document is not there to read, and what the module did is not known: its standard output
    // was the document and could not be kept whole ("the device module's result could not be kept: " + the reason;
    // its result files are left empty), or the module wrote none ("the device module left no result document: " +
    // its cause, module_failure_cause).
    std::string result_not_kept;
    // The module's own end was a failure (module_end_reports_success: a code other than a finished update's, a signal,
    // its time-out), which the package logs as such: whatever its document says, the update did not finish.
    bool module_failed = false;
    bool operator==(const ExecutionOutcome&) const = default;
};

// The Execution action. Builds the device module's update command line from the Execution plug-in of
// PIEConfig.xml (pass-through, install-path command, or CliforceToFile when forced / CliToFile, then the
// selective-update argument), settles the time-out (the plug-in's unless --updtimeout= is larger), and runs the
// module in the extraction folder. A package whose payload image asks for post-quantum signature validation, on a
// server whose config.xml does not name USB_NIC, is staged on the management controller over Redfish instead.
// Writes execution_status of the context copy (and replaces its package with the one the PQC test read).
// The process's working folder is the extraction folder: result files are written relative to it.
ExecutionOutcome execute_update(ExecutionActionContext& context, bool forced, const std::string& extraction_folder,
                                const std::vector<ApplicableDevice>& applicable_devices,
                                const std::string& component_type);

// Whether a supported device of the extraction folder's package.xml has its payload image marked
// PQCValidationRequired. The package read replaces the context's; an unreadable file keeps the context's.
bool is_pqc_validation_required(ExecutionActionContext& context, const std::string& extraction_folder);

// Whether the extraction folder's config.xml (UTF-16) contains "USB_NIC" in any letter case.
bool is_usbnic_in_config(const std::string& extraction_folder);

// Writes the text to the file (relative to the working folder), logging both; a file that cannot be created is
// passed over silently. `write_error` gets the errno of a failed write.
TextFileWrite write_output_xml(const std::string& text, const std::string& file_name, int* write_error = nullptr);
// The same with the module's whole standard output as the file's text (write_module_document: `folder` is the
// working folder); `logged_text` is what the logs get of it. Returns what was lost on the way.
DocumentLoss write_output_xml(const ModuleRunResult& run, const std::string& logged_text,
                              const std::string& file_name, const std::string& folder);

// The Output.xml document of a completed pass-through or install-path run that printed nothing.
std::string execution_output_document(const std::string& run_summary);

}  // namespace parcelon
