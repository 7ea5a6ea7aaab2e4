/*
 * Stages an update package through a Redfish backend and turns the run into the outcome of an
 * execution. Applicable devices become result rows, an archive is built and installed over a
 * temporary USB NIC link, and the rows matching package.xml receive the install status and are
 * written as the result document. Steps report errors as values, and the first error replaces any
 * status already obtained. The closing function reduces status or error to exit code 0 or 1, and
 * on 1 writes a one-row failure document to the same path.
 */
#include "yrsa_action_invoker/redfish_staging.h"

#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_context_evaluator/package_loader.h"
#include "yrsa_logger/package_log.h"

namespace parcelon {

namespace {

using ErrorKind = RedfishOrchestratorError::Kind;

RedfishOrchestratorError backend_failed(const std::string& text) { return {ErrorKind::RedfishBackendFailed, text}; }

// Letter case is ignored but the rest of the text must agree: "0x144D" equals "0x144d", while
// "144d" without the prefix does not.
bool same_pci_ids(const StagedPciIds& row, const PciInfo& device) {
    return ascii_lower(row.vendorID) == ascii_lower(device.vendor_id) &&
           ascii_lower(row.deviceID) == ascii_lower(device.device_id) &&
           ascii_lower(row.subVendorID) == ascii_lower(device.subsystem_vendor_id) &&
           ascii_lower(row.subDeviceID) == ascii_lower(device.subsystem_device_id);
}

// A nonzero component id decides alone: a device with id 7 matches only a row holding the text
// "7", even if the PCI identifiers agree. Only id 0 falls through to the PCI comparison, where one
// equal entry is enough and a row without identifiers cannot match.
bool row_matches(const StagedDeviceResult& row, const SupportedDevice& device) {
    if (device.component_id != 0) return row.component_id == std::to_string(device.component_id);
    if (!row.pci_ids) return false;
    for (const auto& pci : device.pci_infos)
        if (same_pci_ids(*row.pci_ids, pci)) return true;
    return false;
}

// The document every failed staging leaves, so that the update result reader reports a failed update.
void write_failure_document(const std::string& result_path) {
    // The row names no device, since this also serves runs that failed before any row was matched.
    // The result of the write is dropped; the caller reports exit code 1 either way.
    StagedDeviceResult failed;
    failed.message = "The Operation failed";
    failed.failure_code = 4;
    failed.status_code = 4;
    (void)write_svm_execution_xml({failed}, result_path);
}

// A scheduled job or a pending reboot counts as success here although the update is still to be
// completed. Every other kind leads to exit code 1 and the failure document.
bool counts_as_staged(const RedfishUpdateStatus& status) {
    using Kind = RedfishUpdateStatus::Kind;
    return status.kind() == Kind::Success || status.kind() == Kind::UpdateJobScheduled ||
           status.kind() == Kind::UpdateRebootPending;
}

}  // namespace

std::vector<StagedDeviceResult> staged_rows(const std::vector<ApplicableDevice>& applicable_devices,
                                            const std::string& component_type) {
    std::vector<StagedDeviceResult> rows;
    for (const auto& pair : applicable_devices) {
        const InventoryDevice& installed = pair.inventory_device;
        StagedDeviceResult row;
        row.component_id = std::to_string(installed.component_id);
        row.component_type = component_type;
        // The first application of the requested type supplies version and display name. Without
        // one, both keep their defaults and the row is still produced.
        for (const auto& app : installed.applications) {
            if (app.component_type == component_type) {
                row.version = app.version;
                row.application_display = app.display;
                break;
            }
        }
        row.device_display = installed.display;
        row.device_enum = installed.enum_id;
        const SupportedDevice& packaged = pair.package_device;
        // Only the first PCI entry of the package device is carried into the row. Otherwise
        // pci_ids stays unset, and row_matches can then accept the row by component id alone.
        if (packaged.is_pci && !packaged.pci_infos.empty()) {
            const PciInfo& pci = packaged.pci_infos.front();
            row.pci_ids = StagedPciIds{pci.vendor_id, pci.device_id, pci.subsystem_vendor_id, pci.subsystem_device_id};
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<StagedDeviceResult> rows_matching_package(const std::vector<StagedDeviceResult>& rows,
                                                      const PackageModel& package) {
    std::vector<StagedDeviceResult> kept;
    for (const auto& row : rows) {
        for (const auto& device : package.devices) {
            if (row_matches(row, device)) {
                kept.push_back(row);
                // Stopping at the first match keeps a row from appearing twice when several
                // package devices fit it.
                break;
            }
        }
    }
    return kept.empty() ? rows : kept;
}

std::variant<RedfishUpdateStatus, RedfishOrchestratorError> run_redfish_staging(
    const std::string& extraction_folder, const std::vector<StagedDeviceResult>& rows, const std::string& result_path) {
    const std::string archive = join_path_text(extraction_folder, "temp.exe");
    // A failure here or in initialize() returns directly, before the cleanup further down. Steps
    // that need the link switched off or the library closed belong inside the lambda.
    if (auto failure = build_upload_archive(extraction_folder, archive)) return *failure;

    NativeRedfishBackend backend;
    if (auto started = backend.initialize(join_path_text(extraction_folder, "debug_status.log")); !started.ok())
        return backend_failed(started.error);

    // Every road below ends by switching the link off again and closing the library. The switch-off follows every
    // enable that was tried: an enable can switch the controller side on and then fail on the host side, and the
    // library restores only what its own enable changed.
    std::optional<RedfishOrchestratorError> failure;
    // Both can be set at once: the install stores its status, and a later step may still fail. If
    // failure is empty, the lambda ran past the install, so status holds a value.
    std::optional<RedfishUpdateStatus> status;
    bool enable_tried = false;
    // The steps sit in a lambda called on the spot, so that an early return leaves only the lambda
    // and still reaches the cleanup.
    [&] {
        if (auto created = backend.create_usbnic_interface(); !created.ok()) {
            failure = backend_failed(created.error);
            return;
        }
        // Set before the call, not after its check, so that a failed enable is undone too. If
        // creating the interface fails, the flag stays false and no switch-off is attempted.
        enable_tried = true;
        auto endpoint = backend.enable_usbnic();
        if (!endpoint.ok()) {
            failure = backend_failed(endpoint.error);
            return;
        }
        if (auto token = backend.create_oauth(); !token.ok()) {
            failure = backend_failed(token.error);
            return;
        }
        auto installed = backend.install_package(archive, *endpoint.value);
        if (!installed.ok()) {
            failure = backend_failed(installed.error);
            return;
        }
        status = installed.value->status;
        // package.xml is read only after the install has returned, so a parse error here turns the
        // whole run into an error even though the backend already reported a status.
        PackageXmlLoad package = read_package_xml(join_path_text(extraction_folder, "package.xml"));
        if (!package.ok()) {
            failure = RedfishOrchestratorError{ErrorKind::ParsePackageXmlFailed, package.error};
            return;
        }
        // The rows come in as const; this copy takes the messages, which must be set before the
        // document is written.
        std::vector<StagedDeviceResult> kept = rows_matching_package(rows, package.model);
        set_status_messages(kept, *status);
        if (auto written = write_svm_execution_xml(kept, result_path))
            failure = RedfishOrchestratorError{ErrorKind::WriteUpdateXmlFailed, *written};
    }();
    // The link is switched off before the library is closed, because the switch-off is itself a
    // backend call. Neither result alters the outcome.
    if (enable_tried) (void)backend.disable_usbnic();
    (void)backend.finalize();
    // Failure is tested first, as status may also be set by then.
    if (failure) return *failure;
    return *status;
}

ExecutionOutcome execute_redfish_staging(ExecutionActionContext& context, const std::string& extraction_folder,
                                         const std::vector<ApplicableDevice>& applicable_devices,
                                         const std::string& component_type, const std::string& result_file) {
    // The full path is for writing; the outcome further down carries only the bare file name.
    const std::string result_path = join_path_text(extraction_folder, result_file);
    auto run = run_redfish_staging(extraction_folder, staged_rows(applicable_devices, component_type), result_path);
    bool staged = false;
    if (const auto* status = std::get_if<RedfishUpdateStatus>(&run)) {
        log_message("execute_redfish_staging(): Redfish orchestrator completed with status " + status->debug_text(),
                    LogKind::DebugOnly);
        staged = counts_as_staged(*status);
        if (staged) {
            log_message("execute_redfish_staging(): update staged via Redfish; normal update path will be skipped",
                        LogKind::DebugOnly);
        } else {
            log_message("execute_redfish_staging(): Redfish orchestrator returned non-success status " +
                            status->debug_text(),
                        LogKind::DebugOnly);
            log_message("PQC staging failed: Redfish update returned non-success status", LogKind::SupportMarked);
            // A non-success status comes from a run that has already written its rows to this
            // path; the failure row is written there afterwards.
            write_failure_document(result_path);
        }
    } else {
        const auto& error = std::get<RedfishOrchestratorError>(run);
        log_message("execute_redfish_staging(): Redfish orchestrator failed: " + error.debug_text(),
                    LogKind::DebugOnly);
        log_message("PQC staging failed: Redfish update orchestration error", LogKind::SupportMarked);
        write_failure_document(result_path);
    }

    ExecutionOutcome outcome;
    outcome.summary = "Redfish Staging Return code: ";
    if (staged) {
        log_message("PQC update staged via Redfish; skipping normal update", LogKind::DebugOnly);
        // The logger state may be absent, in which case the flag is skipped and the staging still
        // counts as successful.
        if (LoggerState* state = logger_state()) state->staged_via_redfish = true;
        // Set only on success; after a failed staging the context keeps the status it had.
        context.execution_status = 30;
        outcome.summary += "0";
        outcome.exit_code = 0;
    } else {
        log_message(" Redfish staging/job failed", LogKind::DebugOnly);
        outcome.summary += "1";
        outcome.exit_code = 1;
    }
    outcome.result_file = result_file;
    return outcome;
}

}  // namespace parcelon
