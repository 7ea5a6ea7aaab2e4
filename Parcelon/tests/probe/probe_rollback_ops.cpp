// Probe operations for the USB NIC session, the framework rollback and the payload relocation. Each variable
// holds a list, so that one run (one namespace set-up) serves a whole table of cases; before each item the debug
// log gets "probe: " + the item, which the tests split the log at.
//   ZPKG_PROBE_USBNIC=<step>,<step>...      steps in order: "cd:<folder>" makes the folder the working folder,
//                                           "redfish:<file>" scripts the Redfish entry points from the file,
//                                           "begin" / "end" run begin_usbnic_session / end_usbnic_session
//   ZPKG_PROBE_FRAMEWORK_ROLLBACK=<folder>:<folder>...   upd_rollback_through_framework on each folder, with the
//                                           payload files of ZPKG_PROBE_PAYLOAD_FILES (';'-separated), none for the
//                                           folder ZPKG_PROBE_NO_PAYLOAD_FILES names, and the update recorded as
//                                           staged through Redfish for the folder ZPKG_PROBE_STAGED names
//   ZPKG_PROBE_RUN_ROLLBACK=<folder>        run_upd_rollback on the folder
//   ZPKG_PROBE_RELOCATE=<0|1>@<folder>;...  relocate_payload_dir in each folder (made the working folder)
// Results go to standard output, one line each.
#include "Parcelon/payload_relocation.h"
#include "Parcelon/rollback.h"
#include "Parcelon/usbnic_session.h"
#include "test_support/redfish_standin/redfish_standin.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_logger/package_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace parcelon {

namespace {

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void mark(const std::string& item) { log_message("probe: " + item, LogKind::DebugOnly); }

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool enter(const std::string& folder) {
    if (::chdir(folder.c_str()) == 0) return true;
    print("cannot enter " + folder);
    return false;
}

std::string list_text(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? ", " : "") + debug_quote(entries[i]);
    return text + "]";
}

void usbnic_steps(const std::string& steps) {
    for (const auto& step : split(steps, ',')) {
        mark(step);
        if (step == "begin") {
            begin_usbnic_session();
        } else if (step == "end") {
            end_usbnic_session();
        } else if (step.starts_with("cd:")) {
            enter(step.substr(3));
        } else if (step.starts_with("redfish:")) {
            std::string text;
            if (sysio::read_file(step.substr(8), text) != 0) print("cannot read " + step.substr(8));
            zpkg_test::set_redfish_script(zpkg_test::parse_redfish_script(text));
        }
    }
}

void framework_rollbacks(const std::string& folders) {
    LoggerState* state = logger_state();
    for (const auto& folder : split(folders, ':')) {
        mark(folder);
        RunController controller;
        controller.extraction_folder = folder;
        if (folder != env("ZPKG_PROBE_NO_PAYLOAD_FILES"))
            controller.payload_files = split(env("ZPKG_PROBE_PAYLOAD_FILES"), ';');
        if (state) state->staged_via_redfish = folder == env("ZPKG_PROBE_STAGED");
        upd_rollback_through_framework(controller);
        if (state) state->staged_via_redfish = false;
    }
}

void relocations(const std::string& items) {
    for (const auto& item : split(items, ';')) {
        mark(item);
        const size_t at = item.find('@');
        if (at == std::string::npos || !enter(item.substr(at + 1))) continue;
        RunController controller;
        controller.extraction_folder = item.substr(at + 1);
        const bool failed = relocate_payload_dir(controller, item.substr(0, at) == "1");
        print(item + ": failed=" + (failed ? "1" : "0") + " files=" + list_text(controller.payload_files));
    }
}

}  // namespace

void run_rollback_probe_operations() {
    if (std::string steps = env("ZPKG_PROBE_USBNIC"); !steps.empty()) usbnic_steps(steps);
    if (std::string folders = env("ZPKG_PROBE_FRAMEWORK_ROLLBACK"); !folders.empty()) framework_rollbacks(folders);
    if (std::string folder = env("ZPKG_PROBE_RUN_ROLLBACK"); !folder.empty()) {
        mark(folder);
        print("run_upd_rollback: " + std::to_string(run_upd_rollback(folder)));
    }
    if (std::string items = env("ZPKG_PROBE_RELOCATE"); !items.empty()) relocations(items);
}

}  // namespace parcelon
