#pragma once

#include "Parcelon/action_execution.h"
#include "Parcelon/task_runtime.h"
#include "yrsa_action_invoker/action_context.h"

#include <exception>
#include <functional>
#include <string>

namespace parcelon {

// The action a context run starts: execute_action, or a test's own body.
using ActionBody = std::function<ActionResult(const std::string& extraction_folder, ActionContext context,
                                              const std::string& kind, bool force)>;
// The wait between two looks at the action: one second through the sleeper.
using ProgressPause = std::function<void()>;

void pause_one_second();

// Runs one context of the interactive update on a multi-thread runtime built for this run and dropped after it:
// the action works on its own copy of the context while a dot a second shows the user that the package is alive,
// and an interrupt during the run does not end the package. A runtime that cannot be built, or an action that
// ends abnormally, gives code 1 (logged) so that the flow ends the run in order.
ActionResult run_context_in_runtime(const std::string& kind, std::string extraction_folder,
                                    const ActionContext& context, bool force);

// What run_context_in_runtime is made of; tests replace parts of it.
struct ContextRunParts {
    RuntimeBuilder builder;
    ActionBody action = execute_action;
    ProgressPause pause = pause_one_second;
};
ActionResult run_context_with(const ContextRunParts& parts, const std::string& kind, std::string extraction_folder,
                              const ActionContext& context, bool force);

// The body that runs on the runtime: starts the interrupt watcher (detached) and the action task, prints the
// progress dots until the action has ended and returns its result.
ActionResult execute(TaskRuntime& runtime, const std::string& extraction_folder, const ActionContext& context,
                     const std::string& kind, bool force, const ActionBody& action, const ProgressPause& pause);

// The interrupt watcher: ends at the first interrupt after its registration (or when its runtime is dropped),
// printing and logging nothing.
void wait_for_ctrl_c(TaskRuntime::InterruptListener listener);

// The progress loop: while the action has not ended, prints "." (flushed at once) and pauses; then prints ".\n".
// The end is noticed only after a pause, so the dots keep the pace of the pauses.
void print_progress_until(const std::function<bool()>& ended, const ProgressPause& pause);

}  // namespace parcelon
