#pragma once

#include "yrsa_action_invoker/action_context.h"
#include "yrsa_action_invoker/execution_action.h"
#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace parcelon {

// The Execution action's staging road: the whole package handed to the management controller over Redfish in
// place of a device-module run, for packages that require post-quantum signature validation.

// One row per applicable device, in list order, from the installed device and the package device of the pair.
std::vector<StagedDeviceResult> staged_rows(const std::vector<ApplicableDevice>& applicable_devices,
                                            const std::string& component_type);

// The rows that match a device of the package (by componentID, or by the four PCI identifiers when the package
// device has componentID 0); every row when none matches or the package lists no device.
std::vector<StagedDeviceResult> rows_matching_package(const std::vector<StagedDeviceResult>& rows,
                                                      const PackageModel& package);

// Builds the archive, drives the Redfish backend through the install, and writes the staged result document to
// `result_path`. The install's outcome, or the first error.
std::variant<RedfishUpdateStatus, RedfishOrchestratorError> run_redfish_staging(
    const std::string& extraction_folder, const std::vector<StagedDeviceResult>& rows, const std::string& result_path);

// The road as the Execution action takes it: the staging run, then its outcome. A staging that did not end in
// Success, UpdateJobScheduled or UpdateRebootPending leaves a result document with one failed row.
ExecutionOutcome execute_redfish_staging(ExecutionActionContext& context, const std::string& extraction_folder,
                                         const std::vector<ApplicableDevice>& applicable_devices,
                                         const std::string& component_type, const std::string& result_file);

}  // namespace parcelon
