// Probe operations over the action execution and the interactive context runs, for black-box runs whose logs,
// output and end sequence the tests read. Each runs when its variable is set, with the folder it names as the
// working folder (as the extraction folder is during an update); the folder itself is left for the test:
//   ZPKG_PROBE_EXECUTE_ACTION=<folder>  execute_action with the kind of ZPKG_PROBE_ACTION_KIND (default
//                                       "Inventory"), forced when ZPKG_PROBE_FORCE is set; the brand details are
//                                       read first, as reading package.xml does in a run
//   ZPKG_PROBE_CONTEXT_RUN=<folder>     the same kind through the interactive context run; with
//                                       ZPKG_PROBE_RUNTIME_STACK=<bytes> its runtime is built with that worker stack
//   ZPKG_PROBE_UPDATE_STATUS=<folder>   get_updatexml_status then log_update_status; the package asks a reboot when
//                                       ZPKG_PROBE_PACKAGE_REBOOT is set, and the Execution run's module left the
//                                       record in the file ZPKG_PROBE_MODULE_RECORD names (its drives), if any
// Results go to standard output, one line each; the code of the last one becomes the run's result.
#include "Parcelon/action_execution.h"
#include "Parcelon/context_runs.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_common_utility/result_code.h"
#include "yrsa_lockdown_mgr/brand_details.h"
#include "yrsa_logger/package_log.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace parcelon {

namespace {

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string action_kind() {
    const char* kind = std::getenv("ZPKG_PROBE_ACTION_KIND");
    return kind ? kind : "Inventory";
}

bool enter(const char* folder) {
    if (::chdir(folder) == 0) return true;
    print(std::string("cannot enter ") + folder);
    return false;
}

std::string result_line(const char* name, const ActionResult& result) {
    return std::string(name) + ": code=" + std::to_string(result.code) + " message=[" + result.message + "]";
}

}  // namespace

std::optional<ResultCode> run_action_execution_probe_operations() {
    std::optional<ResultCode> code;
    const bool force = std::getenv("ZPKG_PROBE_FORCE") != nullptr;
    if (const char* folder = std::getenv("ZPKG_PROBE_EXECUTE_ACTION"); folder && enter(folder)) {
        std::string text;
        get_brand_details(text);
        log_message("probe: execute_action", LogKind::DebugOnly);
        ActionResult result = execute_action(folder, ActionContext("en"), action_kind(), force);
        print(result_line("execute_action", result));
        code = result.code;
    }
    if (const char* folder = std::getenv("ZPKG_PROBE_CONTEXT_RUN"); folder && enter(folder)) {
        log_message("probe: context run", LogKind::DebugOnly);
        ContextRunParts parts;
        if (const char* stack = std::getenv("ZPKG_PROBE_RUNTIME_STACK"))
            std::from_chars(stack, stack + std::char_traits<char>::length(stack), parts.builder.stack_size);
        ActionResult result = run_context_with(parts, action_kind(), folder, ActionContext("en"), force);
        print(result_line("context_run", result));
        code = result.code;
    }
    if (const char* folder = std::getenv("ZPKG_PROBE_UPDATE_STATUS"); folder && enter(folder)) {
        RunController controller;
        controller.extraction_folder = folder;
        controller.package.reboot_required = std::getenv("ZPKG_PROBE_PACKAGE_REBOOT") != nullptr;
        ActionResult execution;
        if (const char* record_file = std::getenv("ZPKG_PROBE_MODULE_RECORD")) {
            std::string text;
            std::optional<sysio::MainRecord> record;
            if (sysio::read_file(record_file, text) == 0) record = sysio::parse_main_record(text);
            if (!record) print(std::string("no module record in ") + record_file);
            else execution.recorded_drives = record->drives;
        }
        UpdateXmlStatus status = get_updatexml_status(controller, force, execution);
        print("update_status: code=" + std::to_string(status.code) + " summaries=" +
              std::to_string(status.summaries.size()) + " device_updated=" + std::to_string(status.device_updated));
        log_update_status(controller.package.reboot_required, status, 0);
        code = status.code;
    }
    return code;
}

}  // namespace parcelon
