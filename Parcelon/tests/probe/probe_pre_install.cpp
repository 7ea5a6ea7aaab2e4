// Probe operations for the steps before a package touches a device, each run when its variable is set:
//   ZPKG_PROBE_PRE_INSTALL        parse_package_xml, pre_install_check, the entries of the working folder, and
//                                 when it succeeded pre_install_check again; with ZPKG_PROBE_PQC also
//                                 validate_pqc_required_metadata
//   ZPKG_PROBE_PM_DATA            validate_pm_data (after the pre-install step when both are set)
//   ZPKG_PROBE_INSTALL_PATH=<type>=<path>[;<type>=<path>...]   form_application_install_path for each pair
// Results go to standard output, one "name: value" line each.
#include "Parcelon/pre_install_checks.h"
#include "Parcelon/run_controller.h"
#include "yrsa_cmd_handler/install_path.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace parcelon {

namespace {

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string cwd() {
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

}  // namespace

void run_pre_install_probe_operations() {
    if (std::getenv("ZPKG_PROBE_PRE_INSTALL")) {
        RunController controller;
        parse_package_xml(controller);
        print("release_id: " + controller.package.release_id);
        print("devices: " + std::to_string(controller.package.devices.size()));
        print("pieinfo: [" + controller.pieinfo_text + "]");
        const std::string start = cwd();
        ResultCode code = pre_install_check(controller);
        print("pre_install: code=" + std::to_string(code) + " done=" + (controller.extraction_done ? "1" : "0") +
              " folder=" + controller.extraction_folder + " cwd_changed=" + (cwd() != start ? "1" : "0"));
        print("cwd: " + cwd());
        // What the working folder holds at its top, executables marked with "*".
        std::vector<std::string> entries;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(".", ec))
            entries.push_back(e.path().filename().string() + (::access(e.path().c_str(), X_OK) == 0 ? "*" : ""));
        std::sort(entries.begin(), entries.end());
        std::string listing;
        for (const auto& e : entries) listing += (listing.empty() ? "" : " ") + e;
        print("top: " + listing);
        // The flows end the run on a failure; only a prepared controller meets the step again.
        if (code == 0) {
            code = pre_install_check(controller);
            print("pre_install again: code=" + std::to_string(code) + " folder=" + controller.extraction_folder);
        }
        if (std::getenv("ZPKG_PROBE_PQC"))
            print(std::string("pqc_failed: ") + (validate_pqc_required_metadata(controller) ? "1" : "0"));
    }
    if (std::getenv("ZPKG_PROBE_PM_DATA")) print("pm_data: " + std::to_string(validate_pm_data()));
    if (const char* pairs = std::getenv("ZPKG_PROBE_INSTALL_PATH")) {
        std::string list = pairs;
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos) end = list.size();
            std::string pair = list.substr(start, end - start);
            size_t eq = pair.find('=');
            std::string type = pair.substr(0, eq);
            std::string path = eq == std::string::npos ? "" : pair.substr(eq + 1);
            auto result = form_application_install_path(type, path);
            print("install_path " + type + ": " + (result ? "[" + *result + "]" : std::string("failed")));
            start = end + 1;
        }
    }
}

}  // namespace parcelon
