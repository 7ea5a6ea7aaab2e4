#pragma once

#include "Parcelon/run_controller.h"
#include "yrsa_common_utility/result_code.h"

#include <optional>
#include <string>

namespace parcelon {

// A run is not ended half-way by a signal that asks it to stop: from this call on SIGTERM, SIGHUP, SIGINT and SIGQUIT
// are only recorded (sysio::process_stop_signal), and the flow ends the run at its next step boundary through the same
// ending as every other failure (closing log lines, message file, lock and temporary folder removed). A device module
// that is running is told (the same signal, passed on by the module runner to everything its run started), ends after
// the drive in flight, and is waited for. A question waiting for an answer is left at once. The interactive flow's
// first context run takes SIGINT over (its interrupt watcher: from then on Ctrl-C ends nothing, as the interactive
// update has it), so that in an interactive run only Ctrl-C before that (release notes, extraction) stops it. A signal
// the package was started with ignored stays ignored. SIGPIPE ends nothing either: a write to a console that has gone
// fails, and the run goes on. Nor does the package ever stop itself by its own output to a terminal whose foreground a
// program it runs holds (SIGTTOU is ignored). Calling it again changes nothing. STOPS.md beside this file has the whole
// protocol.
void defer_termination_signals();

// The first signal recorded since defer_termination_signals, or 0.
int deferred_termination_signal();

// When a stop was recorded: says that the run ends on it ("Interrupted by SIGTERM, the run ends as a failure." on
// the console between line breaks and in the package and support logs, "<function> - " + the text in the debug log)
// and gives true. False, and nothing said, otherwise.
bool report_stop(const std::string& function);

// Once the update's run is over, a stop leaves the update's result standing (update_stop): the run only says so, in
// the package and support logs and on the console ("SIGQUIT came after the update had ended: its result stands.", and
// "<function> - " + the text in the debug log), the first time this is called with a stop recorded. Gives the stop, 0
// when none was recorded.
int note_stop_after_update(const std::string& function);

// A step boundary: when a stop was recorded, the run goes no further. Says so (report_stop), writes the package
// log's footer unless the run has written it already (`footer` false), cleans up as a failed run does and gives the
// run's result, 1. Nothing when no stop was recorded.
std::optional<ResultCode> stop_on_signal(RunController& controller, const std::string& function, bool footer = true);

}  // namespace parcelon
