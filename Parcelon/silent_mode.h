#pragma once

#include "Parcelon/command_line.h"
#include "Parcelon/context_runs.h"
#include "Parcelon/task_runtime.h"
#include "yrsa_action_invoker/action_context.h"
#include "yrsa_common_utility/result_code.h"

#include <string>

namespace parcelon {

// The update run without questions (-q, with -c, -qi, -su=, -x and the other silent variants): every stage from
// the pre-install checks to the reboot decision, with its console progress and package-log footers. Returns the
// run's internal result code, which main maps to the exit status.
ResultCode execute_in_silentmode(const CommandLineOptions& options);

// The pass-through text and the install-path command of an update run, stored in its context. False (both log
// lines written) when the install path cannot be formed for the package's component type: the run then ends with
// a failure, silent or interactive.
bool set_update_arguments(const CommandLineOptions& options, const std::string& component_type,
                          ActionContext& context);

// One context run of the silent flow on a multi-thread runtime built for it and dropped after it; the action works
// on its own copy of the context. No progress dots and no interrupt watcher: nobody is watching a silent run. A
// runtime that cannot be built, or an action that ends abnormally, gives code 1 (logged).
ActionResult run_silent_in_runtime(const std::string& kind, std::string extraction_folder, bool force,
                                   const ActionContext& context);

// What run_silent_in_runtime is made of; tests choose the builder and the action.
ActionResult run_silent_with(const RuntimeBuilder& builder, const ActionBody& action, const std::string& kind,
                             std::string extraction_folder, bool force, const ActionContext& context);

// The task on the runtime: runs the action on a clone of the context and returns its result unchanged.
ActionResult execute_silent(TaskRuntime& runtime, const std::string& extraction_folder, const ActionContext& context,
                            const std::string& kind, bool force, const ActionBody& action);

}  // namespace parcelon
