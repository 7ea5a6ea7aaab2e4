// Probe operations that run the inventory and execution actions in a black-box run, so that tests can read the
// lines they write to the package's logs. Each runs when its variable is set, in the extraction folder it names
// (which becomes the working folder and the run's temporary folder, as during an update):
//   ZPKG_PROBE_INVENTORY_ACTION=<folder>   execute_inventory; --invtimeout= from ZPKG_PROBE_INVTIMEOUT when set
//   ZPKG_PROBE_EXECUTION_ACTION=<folder>   execute_update, forced when ZPKG_PROBE_FORCE is set; --updtimeout= from
//                                          ZPKG_PROBE_UPDTIMEOUT when set; no applicable devices, type FRMW
// Before each the debug log gets "probe: " + the action's name. Results go to standard output, one line each.
#include "yrsa_action_invoker/execution_action.h"
#include "yrsa_action_invoker/inventory_action.h"
#include "yrsa_logger/package_log.h"

#include <unistd.h>

#include <charconv>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace parcelon {

namespace {

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The value of a numeric variable; nothing when it is not set.
std::optional<uint64_t> number(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    uint64_t value = 0;
    std::from_chars(text, text + std::char_traits<char>::length(text), value);
    return value;
}

bool enter(const std::string& folder) {
    if (::chdir(folder.c_str()) != 0) {
        print("cannot enter " + folder);
        return false;
    }
    set_temp_dir_path(folder);
    return true;
}

}  // namespace

void run_action_probe_operations() {
    if (const char* folder = std::getenv("ZPKG_PROBE_INVENTORY_ACTION"); folder && enter(folder)) {
        log_message("probe: inventory action", LogKind::DebugOnly);
        InventoryActionContext context;
        if (auto timeout = number("ZPKG_PROBE_INVTIMEOUT")) {
            context.inventory_timeout = *timeout;
            context.inventory_timeout_given = true;
        }
        InventoryOutcome outcome = execute_inventory(context, folder);
        print("inventory_action: code=" + std::to_string(outcome.result_code) +
              " status=" + std::to_string(context.inventory_status) + " message=[" + outcome.message + "]");
    }
    if (const char* folder = std::getenv("ZPKG_PROBE_EXECUTION_ACTION"); folder && enter(folder)) {
        log_message("probe: execution action", LogKind::DebugOnly);
        ExecutionActionContext context;
        if (auto timeout = number("ZPKG_PROBE_UPDTIMEOUT")) {
            context.update_timeout = *timeout;
            context.update_timeout_given = true;
        }
        ExecutionOutcome outcome =
            execute_update(context, std::getenv("ZPKG_PROBE_FORCE") != nullptr, folder, {}, "FRMW");
        print("execution_action: exit=" + std::to_string(outcome.exit_code) + " file=" + outcome.result_file +
              " status=" + std::to_string(context.execution_status) + " summary=[" + outcome.summary + "]");
    }
}

}  // namespace parcelon
