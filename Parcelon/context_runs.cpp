/*
 * Runs one action on a task of its own while the calling thread prints progress dots, and turns a
 * failed runtime build or an exception into a result with code 1. run_context_in_runtime supplies
 * the default parts to run_context_with, which builds the runtime, calls execute and drops the
 * runtime before returning. execute starts the interrupt watcher first and the action second, then
 * polls the action and joins it.
 */
#include "Parcelon/context_runs.h"

#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_logger/package_log.h"

#include <cstdio>
#include <exception>
#include <source_location>
#include <utility>

namespace parcelon {

namespace {

// The default argument is evaluated at the call, so the log entry carries the caller's position
// and not this helper's.
void debug(const std::string& text, const std::source_location& location = std::source_location::current()) {
    log_message(text, LogKind::DebugOnly, location);
}

// Standard output is locked for each write so that the dots never interleave with another writer's line.
void print_locked(const char* text) {
    ::flockfile(stdout);
    std::fputs(text, stdout);
    std::fflush(stdout);
    ::funlockfile(stdout);
}

struct KindChoice {
    const char* action_kind;
    const char* log_line;
};

// The comparison is exact, and any other text, such as "inventory" in lower case or an empty one,
// runs as "Execution".
KindChoice choose_kind(const std::string& kind) {
    if (kind == "Inventory") return {"Inventory", "execute() - Context type is inventory "};
    if (kind == "UnInstall") return {"UnInstall", "execute() - Context type is uninstall "};
    if (kind == "PreInstall") return {"PreInstall", "execute() - Context type is PreInstall "};
    if (kind == "PostInstall") return {"PostInstall", "execute() - Context type is PostInstall "};
    return {"Execution", "execute() - Context type is execution "};
}

}  // namespace

void pause_one_second() { sysio::sleep_ms(1000); }

// An action that ends during the third pause shows "....": three dots from the loop and one with
// the line end. One that has already ended still prints a dot and the line end.
void print_progress_until(const std::function<bool()>& ended, const ProgressPause& pause) {
    while (!ended()) {
        print_locked(".");
        pause();
    }
    print_locked(".\n");
}

void wait_for_ctrl_c(TaskRuntime::InterruptListener listener) { (void)listener.recv(); }

ActionResult execute(TaskRuntime& runtime, const std::string& extraction_folder, const ActionContext& context,
                     const std::string& kind, bool force, const ActionBody& action, const ProgressPause& pause) {
    debug("execute() - Begin ");
    ActionContext copy = context.clone();
    // Registered before the action starts, so that an interrupt at any moment of the run is taken over; the
    // handle is dropped at once and the watcher ends with the runtime at the latest.
    (void)runtime.spawn([listener = runtime.listen_for_interrupt()] { wait_for_ctrl_c(listener); });
    const KindChoice choice = choose_kind(kind);
    debug(choice.log_line);
    // The action body is captured by reference and must outlive the task; run_context_with ensures
    // this, as its parts last until after the runtime is reset. Folder, context and kind are owned
    // by the closure, which is mutable so that the context can be moved on into the action.
    auto task = runtime.spawn([&action, folder = extraction_folder, copy = std::move(copy),
                               action_kind = std::string(choice.action_kind), force]() mutable {
        return action(folder, std::move(copy), action_kind, force);
    });
    print_progress_until([&task] { return task.is_finished(); }, pause);
    debug("execute() - Action completed");
    ActionResult result;
    try {
        // Called only once the task reports that it is finished, so the dots are complete before
        // the result is fetched.
        result = task.join();
    } catch (...) {
        debug("execute() - action task ended abnormally: " + exception_text(std::current_exception()));
        result = {1, ""};
    }
    debug("execute() - End ");
    return result;
}

ActionResult run_context_with(const ContextRunParts& parts, const std::string& kind, std::string extraction_folder,
                              const ActionContext& context, bool force) {
    auto built = parts.builder.build();
    // The build result holds either an error text or the runtime; get_if gives null for the
    // latter.
    if (const std::string* error = std::get_if<std::string>(&built)) {
        debug("Failed building the Runtime: " + *error);
        return {1, ""};
    }
    std::unique_ptr<TaskRuntime> runtime = std::move(std::get<std::unique_ptr<TaskRuntime>>(built));
    ActionResult result;
    try {
        result = execute(*runtime, extraction_folder, context, kind, force, parts.action, parts.pause);
    } catch (...) {
        // Only the runtime's own bookkeeping can throw here (memory exhausted); the run still ends in order.
        debug("execute() - context run failed: " + exception_text(std::current_exception()));
        result = {1, ""};
    }
    // Dropped explicitly on the normal and the failed path alike, so the runtime is gone before
    // the caller acts on the result.
    runtime.reset();
    return result;
}

ActionResult run_context_in_runtime(const std::string& kind, std::string extraction_folder,
                                    const ActionContext& context, bool force) {
    return run_context_with(ContextRunParts{}, kind, std::move(extraction_folder), context, force);
}

}  // namespace parcelon
