// Test stand-in for the front end: the black-box tests of the run sequence choose what the "run" did through
// environment variables, so that every branch of the end sequence can be reached without an update.
#include "Parcelon/cleanup.h"
#include "Parcelon/extract.h"
#include "Parcelon/extraction_fixups.h"
#include "Parcelon/front_end.h"
#include "Parcelon/run_controller.h"
#include "yrsa_common_utility/package_file.h"
#include "yrsa_common_utility/result_code.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pkg_extractor/pkg_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace parcelon {

// probe_package_ops.cpp: exec_command with ZPKG_PROBE_EXEC_TIMEOUT, its result printed as one "exec:" line.
void run_probe_exec(const std::string& command, const std::string& folder);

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

void print_umask(const char* when) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    std::printf("umask %s: %04o\n", when, static_cast<unsigned>(mask));
}

// The payload operations of a run, each chosen by a variable; each prints what it got on standard output.
void payload_operations() {
    if (std::string mask = env("ZPKG_PROBE_UMASK"); !mask.empty()) {
        unsigned value = 0;
        std::from_chars(mask.data(), mask.data() + mask.size(), value, 8);
        ::umask(static_cast<mode_t>(value));
    }
    // Past the space check, the package file can be swapped for another file ("none": no open file), so that the
    // operations below meet files a real package never is.
    if (std::string file = env("ZPKG_PROBE_PACKAGE_FILE"); !file.empty()) {
        PackageFileGuard package;
        package->path = file == "none" ? "" : file;
        package->file.reset(file == "none" ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    }
    // The sequence of an update's preparation: temporary folder, extraction, fix-ups.
    if (!env("ZPKG_PROBE_PREPARE").empty()) {
        std::string path;
        ResultCode code = compuate_space_and_extract(path);
        std::printf("temporary folder: %s code %d\n", path.c_str(), code);
        if (code == 0) {
            if (env("ZPKG_PROBE_KEEP_TEMP").empty()) set_temp_dir_path(path);
            ExtractStatus status = extract_to_directory(path);
            std::printf("extract status: %s\n", extract_status_name(status));
            if (status == ExtractStatus::Success) {
                correct_dir_structure(path, "l64");
                std::printf("add_execute_permission failed: %d\n", add_execute_permission(path) ? 1 : 0);
                if (std::string command = env("ZPKG_PROBE_EXEC_EXTRACTED"); !command.empty()) {
                    std::fflush(stdout);
                    run_probe_exec(command, path);
                }
            }
        }
    }
    if (std::string target = env("ZPKG_PROBE_EXTRACT_TO"); !target.empty()) {
        std::printf("extract status: %s\n", extract_status_name(extract_to_directory(target)));
        print_umask("after extraction");
    }
    if (std::string folder = env("ZPKG_PROBE_FIXUP"); !folder.empty()) {
        correct_dir_structure(folder, "l64");
        std::printf("add_execute_permission failed: %d\n", add_execute_permission(folder) ? 1 : 0);
    }
    if (std::string name = env("ZPKG_PROBE_READ_MEMBER"); !name.empty()) {
        std::fflush(stdout);
        MemberText member = read_member_text(name);
        if (member.io_error) {
            std::printf("read error: %s\n", member.io_error->c_str());
        } else {
            std::printf("read status: %s\n", extract_status_name(member.status));
            if (member.status == ExtractStatus::Success) std::printf("text: [%s]\n", member.text.c_str());
        }
    }
    std::fflush(stdout);
}

}  // namespace

void run_package_probe_operations();  // probe_package_ops.cpp
void run_reader_probe_operations();   // probe_reader_ops.cpp
void run_identity_probe_operations();  // probe_identity_ops.cpp
void run_pre_install_probe_operations();  // probe_pre_install.cpp
void run_activation_rule_probe_operations();  // probe_activation_ops.cpp
void run_action_probe_operations();  // probe_inventory_execution_ops.cpp
void run_rollback_probe_operations();  // probe_rollback_ops.cpp
std::optional<ResultCode> run_action_execution_probe_operations();  // probe_action_execution_ops.cpp
std::optional<ResultCode> run_silent_probe_operation(const CommandLineOptions& options);  // probe_silent_ops.cpp

ResultCode launch_start_screen_cli(const CommandLineOptions& options) {
    log_message("launch_start_screen_cli() - stand-in", LogKind::DebugOnly);
    if (options.invalid) log_message("stand-in saw an invalid command line", LogKind::DebugOnly);
    if (std::optional<ResultCode> silent = run_silent_probe_operation(options)) return *silent;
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
    // A cause of the run's failure as an action records it; the flags "space" (for want of space) and "lost" (the
    // update's result was lost).
    if (std::string cause = env("ZPKG_PROBE_FAILURE_CAUSE"); !cause.empty()) {
        const std::string flags = env("ZPKG_PROBE_FAILURE_FLAGS");
        set_failure_cause(cause, flags.find("space") != std::string::npos, flags.find("lost") != std::string::npos);
    }
    if (std::string dir = env("ZPKG_PROBE_CHDIR"); !dir.empty()) {
        if (::chdir(dir.c_str()) != 0) log_message("stand-in could not enter " + dir, LogKind::DebugOnly);
    }
    if (!env("ZPKG_PROBE_SKIP_TEMP_LOG_COPY_OFF").empty()) {
        if (auto* state = logger_state()) state->skip_temp_log_copy = false;
    }
    run_package_probe_operations();
    run_reader_probe_operations();
    run_identity_probe_operations();
    run_pre_install_probe_operations();
    run_activation_rule_probe_operations();
    run_action_probe_operations();
    run_rollback_probe_operations();
    if (std::optional<ResultCode> action_code = run_action_execution_probe_operations()) code = *action_code;
    if (std::string path = env("ZPKG_PROBE_COPY_TO_DEBUG"); !path.empty()) copy_file_to_debug_log(path);
    payload_operations();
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
