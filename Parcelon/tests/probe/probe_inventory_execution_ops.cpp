// Probe operations that run the inventory and execution actions in a black-box run, so that tests can read the
// lines they write to the package's logs. Each runs when its variable is set, in the extraction folder it names
// (which becomes the working folder and the run's temporary folder, as during an update; the run's own temporary
// folder is restored afterwards, so that the end of the run leaves the folder and its files for the test):
//   ZPKG_PROBE_INVENTORY_ACTION=<folder>   execute_inventory; --invtimeout= from ZPKG_PROBE_INVTIMEOUT when set
//   ZPKG_PROBE_EXECUTION_ACTION=<folder>   execute_update, forced when ZPKG_PROBE_FORCE is set; --updtimeout= from
//                                          ZPKG_PROBE_UPDTIMEOUT when set; type FRMW; applicable devices: none,
//                                          or with ZPKG_PROBE_APPLICABLE=<inventory file> each supported device of
//                                          the folder's package.xml paired with the inventory device at its place
//   ZPKG_PROBE_GET_VERSIONS=<folder>      get_versions on the folder
// Before each the debug log gets "probe: " + the action's name. Results go to standard output, one line each.
#include "yrsa_action_invoker/execution_action.h"
#include "yrsa_action_invoker/inventory_action.h"
#include "yrsa_action_invoker/inventory_reader.h"
#include "yrsa_cmd_handler/installed_versions.h"
#include "yrsa_context_evaluator/package_loader.h"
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

// The action's folder as working and temporary folder while it runs.
class ActionFolder {
public:
    explicit ActionFolder(const std::string& folder) : previous_temp_(get_temp_dir_path()) {
        entered_ = ::chdir(folder.c_str()) == 0;
        if (!entered_) print("cannot enter " + folder);
        else set_temp_dir_path(folder);
    }
    ~ActionFolder() {
        if (entered_) set_temp_dir_path(previous_temp_);
    }
    ActionFolder(const ActionFolder&) = delete;
    ActionFolder& operator=(const ActionFolder&) = delete;
    bool entered() const { return entered_; }

private:
    std::string previous_temp_;
    bool entered_ = false;
};

// What validation would have found applicable, as the tests describe it (see above).
std::vector<ApplicableDevice> applicable_devices(const std::string& folder) {
    std::vector<ApplicableDevice> pairs;
    const char* inventory_file = std::getenv("ZPKG_PROBE_APPLICABLE");
    if (!inventory_file) return pairs;
    PackageXmlLoad package = read_package_xml(folder + "/package.xml");
    DocumentLoad<InventoryModel> inventory = read_inventory_xml(inventory_file);
    if (!package.ok() || !inventory.ok()) {
        print("applicable devices: cannot read package.xml or " + std::string(inventory_file));
        return pairs;
    }
    for (size_t i = 0; i < package.model.devices.size() && i < inventory.model.devices.size(); ++i)
        pairs.push_back({package.model.devices[i], inventory.model.devices[i]});
    return pairs;
}

}  // namespace

void run_action_probe_operations() {
    if (const char* folder = std::getenv("ZPKG_PROBE_INVENTORY_ACTION")) {
        ActionFolder entered(folder);
        if (!entered.entered()) return;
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
    if (const char* folder = std::getenv("ZPKG_PROBE_EXECUTION_ACTION")) {
        ActionFolder entered(folder);
        if (!entered.entered()) return;
        log_message("probe: execution action", LogKind::DebugOnly);
        ExecutionActionContext context;
        if (auto timeout = number("ZPKG_PROBE_UPDTIMEOUT")) {
            context.update_timeout = *timeout;
            context.update_timeout_given = true;
        }
        ExecutionOutcome outcome =
            execute_update(context, std::getenv("ZPKG_PROBE_FORCE") != nullptr, folder, applicable_devices(folder), "FRMW");
        print("execution_action: exit=" + std::to_string(outcome.exit_code) + " file=" + outcome.result_file +
              " status=" + std::to_string(context.execution_status) + " summary=[" + outcome.summary + "]");
    }
    if (const char* folder = std::getenv("ZPKG_PROBE_GET_VERSIONS")) {
        log_message("probe: get_versions", LogKind::DebugOnly);
        VersionReport report = get_versions(folder);
        print("get_versions: status=" + std::to_string(report.status) +
              " records=" + std::to_string(report.records.size()));
    }
}

}  // namespace parcelon
