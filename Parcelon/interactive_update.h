#pragma once

#include "Parcelon/command_line.h"
#include "Parcelon/run_controller.h"
#include "yrsa_common_utility/result_code.h"

#include <string>

namespace parcelon {

// How the interactive update ended: its code, and whether it stops at once (the front end then skips its common
// end, except that a USB NIC session begun by the update is still ended).
struct InteractiveOutcome {
    ResultCode code = EXIT_SUCCESS_CODE;
    bool at_once = false;
    bool usbnic_session_begun = false;
};

// The update with the user at the screen: release notes, inventory, validation, the per-device versions, the
// question whether to go on, the update itself with its plug-in steps, and the reboot question when the update
// asks for a restart.
InteractiveOutcome run_interactive_update(const CommandLineOptions& options, RunController& controller);

// The release notes the pager shows first.
std::string compose_release_notes(const RunController& controller);

// The two questions. True for a yes answer. An answer outside the accepted ones is refused and read again; the
// end of standard input, or a read error, counts as a no answer.
bool get_exec_confirmation();
bool get_reboot_confirmation();

}  // namespace parcelon
