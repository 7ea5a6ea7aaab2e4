#pragma once

namespace parcelon {

// A silent run is not ended half-way by SIGINT or SIGTERM: from this call on, either signal is only recorded, and
// the silent flow ends the run as a failure at its next step boundary, through the same ending as every other
// failure (closing log lines, message file, lock and temporary folder removed). A device module that is running
// (flashing a drive, say) is waited for first: it runs in its own process group, so a signal sent to the package
// never reaches it. Commands that do not go through the silent flow finish as they would and keep their result.
// Calling it again changes nothing.
void defer_termination_signals();

// The first SIGINT or SIGTERM received since defer_termination_signals, or 0.
int deferred_termination_signal();

}  // namespace parcelon
