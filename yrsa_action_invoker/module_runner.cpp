#include "yrsa_action_invoker/module_runner.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_logger/package_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <vector>

namespace parcelon {

namespace {

std::atomic<int> g_run_marker_fd{-1};

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    const char* blanks = " \t\r\n\f\v";
    size_t start = text.find_first_not_of(blanks);
    while (start != std::string::npos) {
        size_t end = text.find_first_of(blanks, start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(blanks, end);
    }
    return words;
}

std::chrono::milliseconds timeout_of(uint64_t seconds) {
    // Zero kills a child that has not ended by the first check; huge values are capped far beyond any run.
    constexpr uint64_t kMaxSeconds = 10ull * 365 * 24 * 3600;
    if (seconds == 0) return std::chrono::milliseconds(1);
    return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

void log_start_failure(int error) {
    log_message("Failed to create process. Error : " + std::generic_category().message(error), LogKind::DebugOnly);
}

}  // namespace

void set_run_marker_fd(int fd) { g_run_marker_fd.store(fd); }

ModuleRunResult exec_command(const std::string& command_line, const std::string& folder, uint64_t timeout_seconds,
                             StdoutUse stdout_use, bool pass_stop_on) {
    ModuleRunResult result;
    std::vector<std::string> argv = split_words(command_line);
    if (argv.empty()) {
        log_start_failure(ENOENT);
        return result;
    }
    argv[0] = "./" + argv[0];

    sysio::SpawnOptions options;
    options.working_dir = folder;
    options.env_set = {"LD_LIBRARY_PATH=" + folder};
    options.timeout = timeout_of(timeout_seconds);
    // The output goes into the logs; a module that writes without end must not fill the memory.
    options.capture_limit = kModuleOutputKept;
    if (stdout_use == StdoutUse::Document) {
        if (int error = sysio::open_unnamed_file(folder, result.stdout_document)) {
            log_message("Failed to create the file for the module's output. Error : " +
                            std::generic_category().message(error),
                        LogKind::DebugOnly);
            return result;
        }
        options.stdout_copy_fd = result.stdout_document.get();
        options.stdout_copy_limit = kModuleDocumentLimit;
    }
    options.stdin_mode = sysio::StreamMode::Inherit;
    options.search_path = false;
    // A module that ended in time is done, even when a helper it started still holds its output pipes.
    options.end_at_child_exit = true;
    // The module may ask the administrator at the package's terminal, and Ctrl-C typed there must reach it.
    options.share_terminal = true;
    if (pass_stop_on) options.forward_stop = &sysio::process_stop_signal();
    options.kept_fd = g_run_marker_fd.load();
    sysio::SpawnResult run = sysio::spawn(argv, options);
    if (!run.started) {
        log_start_failure(run.start_error);
        return result;
    }
    result.stdout_bytes = std::move(run.out);
    result.stderr_bytes = std::move(run.err);
    result.stdout_document_error = run.stdout_copy_error;
    result.stdout_document_over_limit = run.stdout_copy_over_limit;
    result.wait_status = run.wait_status;
    result.status = run.timed_out ? ModuleRunStatus::TimedOut : ModuleRunStatus::Completed;
    return result;
}

}  // namespace parcelon
