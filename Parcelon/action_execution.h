#pragma once

#include "Parcelon/run_controller.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_action_invoker/action_context.h"
#include "yrsa_cmd_handler/installed_versions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace parcelon {

// What one context run gives its flow.
struct ActionResult {
    // 185 (lockdown), 173 (updates not allowed) or 1 (controller not ready) as they are; for a module or plug-in
    // run the code already mapped by map_exit_code.
    uint8_t code = 0;
    std::string message;  // the inventory's message, the not-ready text, otherwise empty
    // Execution: the device module was ended by a signal (killed at its time-out, say), so its result document
    // cannot report a finished update.
    bool module_ended_by_signal = false;
    // Execution: the module's result document is not there to read (ExecutionOutcome::result_not_kept: it could not
    // be kept whole, or the module wrote none), and why; empty when it is.
    std::string result_not_kept;
    // Execution: the stop the package had recorded by the time the update's run was over (0: none). The package's
    // own record, not how the module ended, tells whether the stop came while the update ran: a module that ignored
    // the stop passed on to it (started under nohup) ends on its own with a good document, and a start script may end
    // on the stop while its real module goes on.
    int stop_before_end = 0;
    // Execution: the module's own end was a failure, or it crashed (ExecutionOutcome::module_failed), so its result
    // document cannot report a finished update either.
    bool module_failed = false;
    // Execution: the drives the module's record names as having taken their image (ExecutionOutcome::recorded_drives).
    std::vector<sysio::RecordedDrive> recorded_drives;
    bool operator==(const ActionResult&) const = default;
};

// One updated device as the update result condenses it.
struct DeviceUpdateSummary {
    std::string device_name;
    std::string application_name;
    std::string version;
    std::vector<std::string> status_texts;  // the SPStatus message texts, in document order
    bool updated = false;  // its SPStatus reports success: the device took the new firmware
    bool operator==(const DeviceUpdateSummary&) const = default;
};

struct UpdateXmlStatus {
    std::vector<DeviceUpdateSummary> summaries;
    uint8_t code = 1;  // 0 done, 1 failed or no usable document, 2 done and a restart is needed
    // At least one device (or the document-level status) reports success: the flows then offer the payload to the
    // rollback step, which decides by itself whether anything must be rolled back.
    bool device_updated = false;
    // The document asks for a restart (RebootRequired) or the package does: the new firmware is active after it.
    bool restart_needed = false;
    bool operator==(const UpdateXmlStatus&) const = default;
};

// The debug marker: while it exists in the extraction folder the device module and the libraries it loads log at
// debug level. It is there only while the inventory or the update module runs.
inline constexpr const char* kDebugMarkerName = "qulmdebuglog";

// Runs one context of a package run on the action's own copy of the run record. Exact kinds "Inventory",
// "UnInstall", "PreInstall" and "PostInstall"; every other text is the Execution context. Inventory first refuses
// a locked-down server (185) and, on a rebranded server, asks the identity module for the update permission (173,
// or 1 when the controller is not ready). The installation phases run the plug-in's CliToStdout command of
// PIEConfig.xml in the extraction folder.
ActionResult execute_action(const std::string& extraction_folder, ActionContext context, const std::string& kind,
                            bool force);

// Condenses the update result document named by the Execution plug-in (CliforceToFile when forced, else
// CliToFile; "update.xml" when PIEConfig.xml cannot be read) in the controller's extraction folder, as the
// Execution run `execution` left it. A document that ends in a fault, one left by a module that was ended by a
// signal, crashed or whose end was otherwise a failure, or one of an update during which the package recorded a stop
// never counts as a success: the code is 1, and the devices read are listed as the document gives them. A document
// that could not be kept is not read at all, and one that is missing or unreadable says nothing: the code is 1, and
// the module's record is the source (ActionResult::recorded_drives), each drive it names listed as updated, with the
// reset the drives need (a restart when one of them, or the package, asks for it). Where the document is read, it is
// the source, and a drive the record names that it lacks is added as updated.
UpdateXmlStatus get_updatexml_status(const RunController& controller, bool force, const ActionResult& execution);

// Writes the update's outcome to the logs and closes the package log with the footer for its code. An update that a
// stop cut short (`stop_signal`, with a code that is not a finished update's) gets the interrupted footer instead,
// naming the devices that took their new firmware, with the reset they need; those are also named on the console
// ("Updated before the stop: ..."). So does a failed update in which a device took its new firmware all the same
// (on the console "Took the new firmware: ..."). The message file names the same devices.
void log_update_status(bool package_reboot_required, const UpdateXmlStatus& status, int stop_signal);

// get_versions on the folder, with its begin and end lines.
VersionReport get_invxml_status(const std::string& folder);

// The stop that makes the update an interrupted one (0: none): one the package recorded before the device module
// was to start (it was then not started), or while the module's run went on, however the module ended
// (`execution`). A stop recorded once the update's run was over leaves the update's result standing, whatever it
// is (note_stop_after_update).
int update_stop(bool stopped_before_update, const ActionResult& execution);

// A step of the update's tail (PostInstall, the rollback hand-off) that failed while the run goes on: the run's
// result stays the update's, but never reads as a plain success. The text goes to the console (between line
// breaks), the package log and the support log.
void report_failed_tail_step(const std::string& text);

}  // namespace parcelon
