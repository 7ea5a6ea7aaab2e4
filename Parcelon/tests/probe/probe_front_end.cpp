// Test stand-in for the front end: the black-box tests of the run sequence choose what the "run" did through
// environment variables, so that every branch of the end sequence can be reached without an update.
#include "Parcelon/cleanup.h"
#include "Parcelon/front_end.h"
#include "Parcelon/run_controller.h"
#include "yrsa_common_utility/result_code.h"
#include "yrsa_logger/package_log.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace parcelon {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int env_int(const char* name, int fallback) {
    std::string v = env(name);
    int value = fallback;
    if (!v.empty()) std::from_chars(v.data(), v.data() + v.size(), value);
    return value;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

void run_package_probe_operations();  // probe_package_ops.cpp

ResultCode launch_start_screen_cli(const CommandLineOptions& options) {
    log_message("launch_start_screen_cli() - stand-in", LogKind::DebugOnly);
    if (options.invalid) log_message("stand-in saw an invalid command line", LogKind::DebugOnly);
    auto code = static_cast<ResultCode>(env_int("ZPKG_PROBE_RESULT", 0));
    if (int main_error = env_int("ZPKG_PROBE_MAIN_ERROR", -1); main_error != -1) set_main_error_code(main_error);
    if (std::string temp = env("ZPKG_PROBE_TEMP_DIR"); !temp.empty()) set_temp_dir_path(temp);
    if (std::string devices = env("ZPKG_PROBE_DEVICES"); !devices.empty()) {
        if (auto* state = logger_state()) {
            for (const auto& d : split(devices, ';')) {
                // "name" or "name=previous version"
                auto eq = d.find('=');
                state->update_summaries.push_back({d.substr(0, eq), "App " + d.substr(0, eq), "2.0",
                                                   eq == std::string::npos ? "" : d.substr(eq + 1)});
            }
        }
    }
    if (std::string dir = env("ZPKG_PROBE_CHDIR"); !dir.empty()) {
        if (::chdir(dir.c_str()) != 0) log_message("stand-in could not enter " + dir, LogKind::DebugOnly);
    }
    if (!env("ZPKG_PROBE_SKIP_TEMP_LOG_COPY_OFF").empty()) {
        if (auto* state = logger_state()) state->skip_temp_log_copy = false;
    }
    run_package_probe_operations();
    if (std::string path = env("ZPKG_PROBE_COPY_TO_DEBUG"); !path.empty()) copy_file_to_debug_log(path);
    if (!env("ZPKG_PROBE_FOOTER").empty()) write_log_footer(code);
    if (!env("ZPKG_PROBE_CLEANUP").empty()) {
        RunController controller;
        controller.extraction_folder = env("ZPKG_PROBE_TEMP_DIR");
        code = cleanup_n_exit(controller, code);
        log_message("stand-in cleanup_n_exit returned " + std::to_string(code), LogKind::DebugOnly);
    }
    return code;
}

}  // namespace parcelon
