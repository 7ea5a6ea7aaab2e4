#include "yrsa_action_invoker/module_runner.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_logger/package_log.h"

#include <signal.h>
#include <unistd.h>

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
                             StdoutUse stdout_use, ChildRole role) {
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
    sysio::StopSignal& stop = sysio::process_stop_signal();
    const bool stopped = stop.signal() != 0;
    options.stdin_mode = sysio::StreamMode::Inherit;
    // A program of a stopped run's ending does not get the terminal (a further Ctrl-C must not cut it short); as a
    // background group it would be stopped by the terminal at its first read, so it reads nothing instead.
    if (stopped && ::isatty(STDIN_FILENO) == 1) options.stdin_mode = sysio::StreamMode::Null;
    options.search_path = false;
    // A program that ended in time is done, even when a helper it started still holds its output pipes.
    options.end_at_child_exit = true;
    // The module may ask the administrator at the package's terminal, and Ctrl-C typed there must reach it.
    options.share_terminal = !stopped;
    if (role == ChildRole::DeviceModule) options.forward_stop = &stop;
    if (role != ChildRole::PlugIn) {
        // A start script that ran the real module as its child, and whatever the module runs, are part of the run:
        // the package must not end it (PostInstall, the clean-up of the folder) while any of them still flashes.
        options.wait_for_group = true;
        options.kept_fd = g_run_marker_fd.load();
    }
    sysio::SpawnResult run = sysio::spawn(argv, options);
    if (!run.started) {
        log_start_failure(run.start_error);
        return result;
    }
    // Ctrl-C typed while the program held the terminal was meant for the run, as a shell takes it for its job.
    if (run.term_signal() == SIGINT && stop.record_child_end(SIGINT)) {
        log_message("The program was ended by SIGINT (Ctrl-C at the terminal): the run is stopped", LogKind::DebugOnly);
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
