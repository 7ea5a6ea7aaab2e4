// Probe operations that reach the package description, brand details, controller requests and the module runner
// from a black-box run, so that tests can read the log lines they write. Each runs when its variable is set:
//   ZPKG_PROBE_PACKAGE_XML=<file>   read_package_xml
//   ZPKG_PROBE_PACKAGE_TEXT=<file>  parse_package_xml_text over the file's UTF-8 text
//   ZPKG_PROBE_BRAND_TEXT=<file>    get_brand_details twice over the file's text
//   ZPKG_PROBE_TARSEL, ZPKG_PROBE_BMC_RESET, ZPKG_PROBE_RULE_MSG  (any value)
//   ZPKG_PROBE_EXEC=<command line> with ZPKG_PROBE_EXEC_FOLDER and ZPKG_PROBE_EXEC_TIMEOUT, as a plug-in, or as the
//   device module with ZPKG_PROBE_EXEC_ROLE=module
//   ZPKG_PROBE_EXEC_EXTRACTED=<command line>: the same in the extraction folder of ZPKG_PROBE_PREPARE
// Results go to standard output, one "name: value" line each.
#include "activationrule/activation_rule.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_action_invoker/module_runner.h"
#include "yrsa_context_evaluator/package_loader.h"
#include "yrsa_lockdown_mgr/brand_details.h"
#include "yrsa_lockdown_mgr/controller_requests.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace parcelon {

namespace {

const char* env(const char* name) { return std::getenv(name); }

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string file_text(const char* path) {
    std::string text;
    sysio::read_file(path, text);
    return text;
}

void print_model(const char* what, const PackageModel& m) {
    print(std::string(what) + ": populated=" + (m.is_populated ? "1" : "0") + " name=" + m.name +
          " devices=" + std::to_string(m.devices.size()));
}

}  // namespace

void run_probe_exec(const std::string& command, const std::string& folder);

void run_package_probe_operations() {
    if (const char* path = env("ZPKG_PROBE_PACKAGE_XML")) {
        PackageXmlLoad load = read_package_xml(path);
        if (load.ok()) print_model("package_xml", load.model);
        else print("package_xml: error=" + load.error);
    }
    if (const char* path = env("ZPKG_PROBE_PACKAGE_TEXT")) print_model("package_text", parse_package_xml_text(file_text(path)));
    if (const char* path = env("ZPKG_PROBE_BRAND_TEXT")) {
        for (const char* round : {"brand1", "brand2"}) {
            std::string text = file_text(path);
            get_brand_details(text);
            print(std::string(round) + ": " + text);
        }
        SEBrandInfo info = pm_static_struct().snapshot();
        print("brand_record: " + debug_text(info));
    }
    if (env("ZPKG_PROBE_TARSEL")) print(std::string("tarsel: ") + (get_is_system_tarsel_or_higher() ? "true" : "false"));
    if (env("ZPKG_PROBE_BMC_RESET")) print(std::string("bmc_reset: ") + (send_bmc_reset_cmd() ? "true" : "false"));
    if (env("ZPKG_PROBE_RULE_MSG")) {
        print("rule_details: " + std::to_string(get_activation_rule_details()));
        std::string text = "unchanged";
        get_activation_rule_msg(text);
        print("rule_msg: " + text);
    }
    if (const char* command = env("ZPKG_PROBE_EXEC")) {
        const char* folder = env("ZPKG_PROBE_EXEC_FOLDER");
        run_probe_exec(command, folder ? folder : ".");
    }
}

void run_probe_exec(const std::string& command, const std::string& folder) {
    std::string timeout_text = env("ZPKG_PROBE_EXEC_TIMEOUT") ? env("ZPKG_PROBE_EXEC_TIMEOUT") : "60";
    uint64_t timeout = 60;
    std::from_chars(timeout_text.data(), timeout_text.data() + timeout_text.size(), timeout);
    const char* role = env("ZPKG_PROBE_EXEC_ROLE");
    ModuleRunResult run =
        exec_command(command, folder, timeout, StdoutUse::Log,
                     role != nullptr && std::string(role) == "module" ? ChildRole::DeviceModule : ChildRole::PlugIn);
    print("exec: status=" + std::to_string(static_cast<uint32_t>(run.status)) +
          " wait=" + std::to_string(run.wait_status) + " out=" + run.stdout_bytes);
}

}  // namespace parcelon
