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
    // The module's result document is not there to read, and what the module did is known from its record alone
    // (recorded_drives), if at all: its standard output was the document and could not be kept whole ("the device
    // module's result could not be kept: " + the reason; its result files are left empty), or the module wrote none
    // ("the device module left no result document: " + its cause, module_failure_cause).
    std::string result_not_kept;
    // The module's own end was a failure (module_end_reports_success: a code other than a finished update's, a signal,
    // its time-out), or it crashed, whoever reaped it (ModuleRunResult::module_crash), which the package logs as such:
    // whatever its document says, the update did not finish.
    bool module_failed = false;
    // The drives the module's record names as having taken their image (ModuleRunResult::recorded_drives), in the
    // order they took it: the report names them where no document does (none came, or one that lacks them).
    std::vector<sysio::RecordedDrive> recorded_drives;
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

// Judges how the device module's update run ended, once its result files are written, into `outcome`: the drives its
// record names; a document that could not be kept (`loss`), or that a module writing its own (`writes_document`, at
// `document_path`) left missing or empty (result_not_kept, with the cause: module_failure_cause); a module whose end
// was a failure (module_failed). A module that crashed, whoever reaped it, has failed on every road, whatever its
// document says, and its exit code is never a finished update's; one writing its own document has also failed when
// it exited with a code other than a finished update's, was killed or ran into its time-out. Each failure is logged
// ("The device module failed: ...") and recorded as the run's cause for the console and the message file
// (set_failure_cause). A module that a stop signal ended is an interrupted update, judged no further.
void judge_update_run(const ModuleRunResult& run, bool writes_document, const std::string& document_path,
                      const DocumentLoss& loss, ExecutionOutcome& outcome);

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
