#include "yrsa_action_invoker/module_runner.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_action_invoker/module_exit.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_logger/package_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

// The mark this package's programs carry in their environment, and by which a later run knows their processes
// (sysio::RunRecord): the package's pid and start time, which name it for good.
sysio::RunRecord this_run() {
    sysio::RunRecord record;
    const pid_t self = ::getpid();
    record.session = ::getsid(0);
    std::string token = std::to_string(self);
    // Through /proc/self: where /proc is another PID namespace's, /proc/<pid> would be another process.
    if (const std::optional<sysio::ProcessStat> stat = sysio::read_own_process_stat()) {
        record.not_before = stat->start_time;
        token += "." + std::to_string(stat->start_time);
    } else {
        // No /proc to read: a time of this boot stands in for the start time.
        token += "." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    record.mark = std::string(sysio::kRunMarkName) + "=" + token;
    return record;
}

// Names the run in the run's marker from before its program starts until every process of it has ended (see
// set_run_marker_path): a package killed at any moment of that span leaves a record that keeps later runs out.
class RunMarkerRecord {
public:
    RunMarkerRecord(std::string path, const sysio::RunRecord& run) : path_(std::move(path)) {
        if (path_.empty()) return;
        // Not written, the marker would not keep later runs out should this package be killed while the program
        // runs: said, at least.
        if (const int error = sysio::write_file_atomic(path_, sysio::run_record_text(run), 0644); error != 0) {
            log_message("Failed to record the program in " + path_ + ": " + std::generic_category().message(error),
                        LogKind::DebugOnly);
            return;
        }
        written_ = true;
    }
    // Kept once the package has done with the run: a process of it still runs, and keeps later runs out as long.
    void keep() { written_ = false; }
    ~RunMarkerRecord() {
        if (written_ && ::unlink(path_.c_str()) != 0)
            log_message("Failed to remove " + path_ + ": " + std::generic_category().message(errno),
                        LogKind::DebugOnly);
    }
    RunMarkerRecord(const RunMarkerRecord&) = delete;
    RunMarkerRecord& operator=(const RunMarkerRecord&) = delete;

private:
    std::string path_;
    bool written_ = false;
};

// The folder the run's main processes (the device module) make themselves known in (sysio/main_process.h): made by the
// package in the program's folder, for this run alone (mode 0700, a name of its own), closed by the run wait once the
// run's work is over, and taken back with what is in it once the run is over.
class MainProcessFolder {
public:
    explicit MainProcessFolder(const std::string& folder) {
        std::string base = folder;
        if (base.empty() || base.front() != '/') {
            char cwd[4096];
            if (::getcwd(cwd, sizeof cwd) == nullptr) return;
            base = std::string(cwd) + (base.empty() ? "" : "/" + base);
        }
        fd_.reset(sysio::make_main_process_folder(base, path_));
        if (!fd_) {
            log_message("Failed to make the folder the device module makes itself known in: " +
                            std::generic_category().message(errno),
                        LogKind::DebugOnly);
        }
    }
    ~MainProcessFolder() {
        if (!fd_) return;
        // Only what a main process puts there: regular files at most; nothing is followed.
        sysio::UniqueFd listing(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr) {
            listing.release();
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view name = entry->d_name;
                if (name != "." && name != "..") (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
            }
            ::closedir(dir);
        }
        if (::rmdir(path_.c_str()) != 0)
            log_message("Failed to remove " + path_ + ": " + std::generic_category().message(errno),
                        LogKind::DebugOnly);
    }
    MainProcessFolder(const MainProcessFolder&) = delete;
    MainProcessFolder& operator=(const MainProcessFolder&) = delete;

    // Not taken back: a process of the run still runs, and the record names the folder.
    void keep() { fd_.reset(); }
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    std::string path_;
    sysio::UniqueFd fd_;
};

// Whether the module's result document is there whole: a regular file at its path that was not there before the
// module started. The module puts its document in place whole, by a rename, so what is at the path is all of it.
class DocumentWatch {
public:
    explicit DocumentWatch(std::string path) : path_(std::move(path)) { before_ = identity(); }
    bool ready() const {
        const std::optional<Identity> now = identity();
        return now && now->size > 0 && now != before_;
    }

private:
    struct Identity {
        dev_t device;
        ino_t inode;
        int64_t size;
        int64_t changed_s, changed_ns;
        bool operator==(const Identity&) const = default;
    };
    std::optional<Identity> identity() const {
        struct stat st;
        if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return Identity{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    }

    std::string path_;
    std::optional<Identity> before_;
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

std::string mode_text(const std::vector<std::string>& mode) {
    std::string text;
    for (const std::string& word : mode) text += (text.empty() ? "" : " ") + word;
    return text.empty() ? "none" : text;
}

// A module that made itself known once the run's work was over (the folder closed) touched no drive; its record is
// all that is left of it, and the package's log says so before the folder is taken back.
void log_late_modules(int folder_fd, const sysio::SpawnResult& run) {
    const auto known = [&](const sysio::MainProcess& process) {
        return std::any_of(run.work_mains.begin(), run.work_mains.end(),
                           [&](const sysio::MainOutcome& m) { return m.record.process == process; }) ||
               std::any_of(run.other_mains.begin(), run.other_mains.end(),
                           [&](const sysio::MainRecord& m) { return m.process == process; });
    };
    for (const sysio::MainProcess& process : sysio::read_main_processes(folder_fd)) {
        if (known(process)) continue;
        const std::optional<sysio::MainRecord> record = sysio::read_main_record(folder_fd, process.pid);
        log_message("A device module (PID " + std::to_string(process.pid) + ", mode " +
                        mode_text(record ? record->mode : std::vector<std::string>{}) +
                        ") made itself known once the run's work was over: it touched no drive",
                    LogKind::DebugOnly);
    }
}

// The work the device module is asked to do by the command the package passes, as the module itself reads it ("-u"
// update, else "-i" inventory; "-o" names its document, the last one given): a module that records another mode or
// another document (an earlier version check, or an inventory a start script runs before the real one) is not the
// step's work. A command that asks for neither (a command passed through) takes every module.
sysio::MainWork work_of(const std::vector<std::string>& argv) {
    sysio::MainWork work;
    const auto has = [&](const char* option) { return std::find(argv.begin() + 1, argv.end(), option) != argv.end(); };
    if (has("-u")) work.mode = "update";
    else if (has("-i")) work.mode = "inventory";
    else return work;
    work.output_matters = true;
    for (size_t i = 1; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-o") {
            work.output = argv[i + 1];
            ++i;
        }
    }
    if (work.output && work.output->empty()) work.output.reset();
    return work;
}

bool exited_with_0(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// How the step's module ended, judged from the modules that did the step's work, each as the package would judge a
// module it started itself: a module gone without its normal end crashed, whoever reaped it (its status where the
// package read it); otherwise its own end, read by the package or, where its start script reaped it, as its record
// says. Any crash fails the run; so does any module's failure. Where no module made itself known, the program's own
// end stands for the module's. The program's status stays the run's where it says more of it: it ended on a stop, or
// failed while every module ended with 0.
struct JudgedEnd {
    int wait_status = 0;
    std::string crash;  // how a module that crashed ended, in words; empty: none did
};

JudgedEnd judged_end(const sysio::SpawnResult& run) {
    JudgedEnd judged{run.wait_status, {}};
    if (run.work_mains.empty()) return judged;
    std::optional<int> failure;
    std::optional<int> last;
    for (const sysio::MainOutcome& main : run.work_mains) {
        if (!main.ended) continue;  // killed with the run, at its time-out: the time-out is the cause
        if (main.crashed()) {
            if (!judged.crash.empty()) continue;
            const std::optional<int> read = main.wait_status;
            judged.crash = read ? "it ended without its normal end, " + exit_status_text(*read)
                                : "it ended without its normal end, and its end status could not be read (its start "
                                  "script reaped it)";
            // An exit with 0 that skipped the module's own end (a library that called exit) is no success. Unread
            // (its start script reaped it), its script's failure carries it where there is one (under timeout, the
            // script's 128 + the signal).
            if (read) failure = exited_with_0(*read) ? sysio::kUnreadWaitStatus : *read;
            else failure = exited_with_0(run.wait_status) ? sysio::kUnreadWaitStatus : run.wait_status;
            continue;
        }
        const int status = main.wait_status.value_or(*main.record.end_status);
        last = status;
        if (!failure && !module_end_reports_success(status)) failure = status;
    }
    if (ended_on_a_stop(run.wait_status)) return judged;
    if (failure) judged.wait_status = *failure;
    else if (last && !(exited_with_0(*last) && !exited_with_0(run.wait_status))) judged.wait_status = *last;
    return judged;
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
                             StdoutUse stdout_use, ChildRole role, const std::string& document, TerminalUse terminal) {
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
        // terminal's background the module must not meet the terminal at all: it starts without it, as the update's
        // tail does, so that a payload's script it runs that reads /dev/tty, or writes to it under `stty tostop`, is
        // not stopped by the terminal until the time-out.
        if (on_terminal) options.stdin_mode = sysio::StreamMode::Null;
        options.without_terminal = true;
        options.forward_stop = &stop;
    } else {
        // A plug-in or the rollback executable may ask the administrator at the package's terminal, and Ctrl-C
        // typed there must reach it. The update's tail, and a program of a stopped run's ending, do not get the
        // terminal (a key must not cut them short); as a background group that still had it they would be stopped
        // by the terminal at their first read of it (their input, or /dev/tty) or, under `stty tostop`, their first
        // write to it, until their time-out. So they start without it: their input ends at once, and nothing of the
        // terminal can stop them or what they start.
        const bool package_keeps_terminal = stopped || terminal == TerminalUse::KeptByPackage;
        options.share_terminal = !package_keeps_terminal;
        options.without_terminal = package_keeps_terminal;
        if (package_keeps_terminal && on_terminal) options.stdin_mode = sysio::StreamMode::Null;
    }
    std::optional<RunMarkerRecord> marker;
    std::optional<DocumentWatch> document_watch;
    std::optional<MainProcessFolder> mains;
    sysio::RunRecord record;
    if (role != ChildRole::PlugIn) {
        // Everything the program starts is part of its run, whatever process group it moves into (a start script's
        // real module, under a wrapper such as timeout or left in the background, and whatever the module runs).
        // The device module makes itself known at its start, in whatever session it runs, and its run's work is over
        // once it has ended (its document whole, its end steps done); a program that does not make itself known
        // stands for the module with its own end and its document. What is left then is ended shortly after.
        options.wait_for_run = true;
        options.leftover_grace = kLeftoverGrace;
        // The rollback executable is the package's own, started as itself: no module to wait for.
        if (role == ChildRole::DeviceModule) {
            options.main_process_wait = kMainProcessWait;
            options.main_work = work_of(argv);
        }
        if (stdout_use == StdoutUse::Log && !document.empty()) {
            document_watch.emplace(document.front() == '/' ? document : folder + "/" + document);
            options.document_ready = [&document_watch] { return document_watch->ready(); };
        }
        record = this_run();
        options.env_set.push_back(record.mark);
        options.run_mark = record.mark;
        mains.emplace(folder);
        if (mains->fd() >= 0) {
            options.main_process_folder = mains->fd();
            options.env_set.push_back(std::string(sysio::kMainProcessFolderName) + "=" + mains->path());
            record.main_folder = mains->path();
        }
        // In place before the program starts, so that no moment of its run is left uncovered.
        marker.emplace(run_marker_path(), record);
    }
    sysio::SpawnResult run = sysio::spawn(argv, options);
    if (mains && mains->fd() >= 0) log_late_modules(mains->fd(), run);
    if (marker) {
        // Something of the run outlived its end (a process stuck in the kernel past the last kill's bound): the
        // record keeps later runs out for as long as it runs.
        if (const std::optional<pid_t> left = sysio::live_run_process(record)) {
            log_message("A process of the program's run still runs (PID " + std::to_string(*left) +
                            "): its record stays and keeps later runs out while it runs",
                        LogKind::DebugOnly);
            marker->keep();
            if (mains) mains->keep();
        }
    }
    marker.reset();
    mains.reset();
    if (!run.started) {
        log_start_failure(run.start_error);
        return result;
    }
    if (run.process_table_unusable) {
        log_message("/proc is not this package's process table (another PID namespace's, or none): the program's run "
                    "is followed through the program and the device module alone",
                    LogKind::DebugOnly);
    }
    if (role != ChildRole::PlugIn) {
        log_message(run.process_descriptors_unavailable
                        ? "The kernel gives no process descriptors (one before 5.3, or a filter refuses them): the "
                          "program's run is followed by process number, each process's start time judged again right "
                          "before it is signalled, and the device module through its /proc entry"
                        : "The program's run is followed through process descriptors",
                    LogKind::DebugOnly);
    }
    if (role == ChildRole::DeviceModule && options.main_process_folder >= 0 && !run.main_process_known) {
        log_message("No device module made itself known to the package: the program's own end stood for the module's",
                    LogKind::DebugOnly);
    }
    for (const sysio::MainRecord& other : run.other_mains) {
        log_message("A call of the device module of another mode (" + mode_text(other.mode) + ", PID " +
                        std::to_string(other.process.pid) + ") ran in the program's run: not the step's work",
                    LogKind::DebugOnly);
    }
    if (!run.late_err.empty()) {
        log_message("Once the program's work was over, its run wrote to its standard error: " +
                        utf8_lossy(run.late_err),
                    LogKind::DebugOnly);
    }
    if (run.leftovers_asked) {
        log_message(run.leftovers_killed
                        ? "The program's run left processes that did not end when asked: they were killed"
                        : "The program's run left processes: they were asked to end",
                    LogKind::DebugOnly);
    }
    const JudgedEnd judged = judged_end(run);
    const int module_status = judged.wait_status;
    for (const sysio::MainOutcome& main : run.work_mains) {
        if (main.crashed()) {
            log_message("The device module (PID " + std::to_string(main.record.process.pid) + ") ended without its "
                            "normal end: " + (main.wait_status ? exit_status_text(*main.wait_status)
                                                               : std::string("its end status could not be read")),
                        LogKind::DebugOnly);
        }
    }
    if (module_status != run.wait_status) {
        log_message("The program the package started ended with " + exit_status_text(run.wait_status) +
                        ", the device module with " + exit_status_text(module_status) + ": the module's end is the run's",
                    LogKind::DebugOnly);
    }
    if (role == ChildRole::DeviceModule && ended_on_a_stop(module_status)) {
        // Whoever sent it (the package passing its own stop on, or someone else to the module alone), the module
        // was stopped: its update is an interrupted one, reported from its document.
        const int signal = WTERMSIG(module_status);
        if (stop.signal() == 0)
            log_message(std::string("The device module was ended by ") + sysio::signal_name(signal) +
                            ": the run is stopped",
                        LogKind::DebugOnly);
        stop.record(signal);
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
    result.wait_status = module_status;
    result.status = run.timed_out ? ModuleRunStatus::TimedOut : ModuleRunStatus::Completed;
    result.module_crash = judged.crash;
    result.module_known = !run.work_mains.empty();
    for (const sysio::MainOutcome& main : run.work_mains)
        result.recorded_drives.insert(result.recorded_drives.end(), main.record.drives.begin(), main.record.drives.end());
    return result;
}

}  // namespace parcelon
