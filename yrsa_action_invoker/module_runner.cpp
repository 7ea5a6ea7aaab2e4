#include "yrsa_action_invoker/module_runner.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_logger/package_log.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace parcelon {

namespace {

std::mutex g_run_marker_mutex;
std::string g_run_marker_path;

std::string run_marker_path() {
    std::lock_guard lock(g_run_marker_mutex);
    return g_run_marker_path;
}

// Names the program's process group in the run's marker for as long as it runs (see set_run_marker_path).
class RunMarkerRecord {
public:
    explicit RunMarkerRecord(std::string path) : path_(std::move(path)) {}
    ~RunMarkerRecord() {
        if (written_ && ::unlink(path_.c_str()) != 0)
            log_message("Failed to remove " + path_ + ": " + std::generic_category().message(errno),
                        LogKind::DebugOnly);
    }
    RunMarkerRecord(const RunMarkerRecord&) = delete;
    RunMarkerRecord& operator=(const RunMarkerRecord&) = delete;

    void started(int pid) {
        if (path_.empty()) return;
        const std::optional<sysio::GroupRecord> group = sysio::record_group_of(pid);
        // Not written, the marker would not keep later runs out should this package be killed while the program
        // runs: said, at least.
        const int error = group ? sysio::write_file_atomic(path_, sysio::group_record_text(*group), 0644) : ESRCH;
        if (error != 0) {
            log_message("Failed to record the program in " + path_ + ": " + std::generic_category().message(error),
                        LogKind::DebugOnly);
            return;
        }
        written_ = true;
    }

private:
    std::string path_;
    bool written_ = false;
};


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

bool ended_on_a_stop(int wait_status) {
    if (!WIFSIGNALED(wait_status)) return false;
    const int signal = WTERMSIG(wait_status);
    return signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGQUIT;
}

void set_run_marker_path(const std::string& path) {
    std::lock_guard lock(g_run_marker_mutex);
    g_run_marker_path = path;
}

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
    const bool on_terminal = ::isatty(STDIN_FILENO) == 1;
    options.stdin_mode = sysio::StreamMode::Inherit;
    options.search_path = false;
    // A program that ended in time is done, even when a helper it started still holds its output pipes.
    options.end_at_child_exit = true;
    if (role == ChildRole::DeviceModule) {
        // The module reads nothing from the terminal: the package keeps it, so that Ctrl-C typed there reaches the
        // package alone, which takes it as a stop or not as the run has it and passes a stop on itself. In the
        // terminal's background the module must not meet the terminal at all.
        if (on_terminal) options.stdin_mode = sysio::StreamMode::Null;
        options.forward_stop = &stop;
    } else {
        // A plug-in or the rollback executable may ask the administrator at the package's terminal, and Ctrl-C
        // typed there must reach it. A program of a stopped run's ending does not get the terminal (a further Ctrl-C
        // must not cut it short); as a background group it would be stopped by the terminal at its first read, so it
        // reads nothing instead.
        options.share_terminal = !stopped;
        if (stopped && on_terminal) options.stdin_mode = sysio::StreamMode::Null;
    }
    std::optional<RunMarkerRecord> marker;
    if (role != ChildRole::PlugIn) {
        // A start script that ran the real module as its child, and whatever the module runs, are part of the run;
        // what the program leaves behind in its group once it has ended on its own is ended shortly after it.
        options.wait_for_group = true;
        options.leftover_grace = kLeftoverGrace;
        marker.emplace(run_marker_path());
        options.on_start = [&marker](int pid) { marker->started(pid); };
    }
    sysio::SpawnResult run = sysio::spawn(argv, options);
    marker.reset();
    if (!run.started) {
        log_start_failure(run.start_error);
        return result;
    }
    if (run.leftovers_asked) {
        log_message(run.leftovers_killed
                        ? "The program left processes in its process group that did not end when asked: they were killed"
                        : "The program left processes in its process group: they were asked to end",
                    LogKind::DebugOnly);
    }
    if (role == ChildRole::DeviceModule && ended_on_a_stop(run.wait_status)) {
        // Whoever sent it (the package passing its own stop on, or someone else to the module alone), the module
        // was stopped: its update is an interrupted one, reported from its document.
        if (stop.signal() == 0)
            log_message(std::string("The device module was ended by ") + sysio::signal_name(run.term_signal()) +
                            ": the run is stopped",
                        LogKind::DebugOnly);
        stop.record(run.term_signal());
    } else if ((run.term_signal() == SIGINT || run.term_signal() == SIGQUIT) &&
               stop.record_child_end(run.term_signal())) {
        // Ctrl-C or Ctrl-\ typed while the program held the terminal was meant for the run, as a shell takes it for
        // its job.
        log_message(std::string("The program was ended by ") + sysio::signal_name(run.term_signal()) +
                        " (typed at the terminal): the run is stopped",
                    LogKind::DebugOnly);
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
