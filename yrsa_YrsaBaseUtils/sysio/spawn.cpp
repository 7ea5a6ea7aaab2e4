#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include "yrsa_YrsaBaseUtils/sysio/child_output.h"
#include "yrsa_YrsaBaseUtils/sysio/child_reaping.h"
#include "yrsa_YrsaBaseUtils/sysio/child_status.h"
#include "yrsa_YrsaBaseUtils/sysio/process_handle.h"
#include "yrsa_YrsaBaseUtils/sysio/run_wait.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

extern char** environ;

namespace sysio {

bool SpawnResult::exited() const { return started && !timed_out && wait_error == 0 && WIFEXITED(wait_status); }
int SpawnResult::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
bool SpawnResult::signaled() const { return started && wait_error == 0 && WIFSIGNALED(wait_status); }
int SpawnResult::term_signal() const { return signaled() ? WTERMSIG(wait_status) : 0; }

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> build_environment(const SpawnOptions& options) {
    std::vector<std::string> env;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    auto overridden = [&](const std::string& name) {
        if (std::find(options.env_unset.begin(), options.env_unset.end(), name) != options.env_unset.end()) return true;
        return std::any_of(options.env_set.begin(), options.env_set.end(),
                           [&](const std::string& e) { return name_of(e) == name; });
    };
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        if (!overridden(name_of(entry))) env.push_back(std::move(entry));
    }
    for (const auto& e : options.env_set) env.push_back(e);
    return env;
}

std::vector<char*> as_pointers(std::vector<std::string>& texts) {
    std::vector<char*> ptrs;
    ptrs.reserve(texts.size() + 1);
    for (auto& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

int make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    p.read_end.reset(fds[0]);
    p.write_end.reset(fds[1]);
    return 0;
}

// A pipe for each output stream the parent reads; 0 or the errno.
int make_output_pipes(const SpawnOptions& options, Pipe& out, Pipe& err) {
    const auto piped = [](StreamMode mode) { return mode == StreamMode::Capture || mode == StreamMode::Relay; };
    if (piped(options.stdout_mode)) {
        if (const int e = make_pipe(out)) return e;
    }
    if (piped(options.stderr_mode)) return make_pipe(err);
    return 0;
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

class Attributes {
public:
    Attributes() { posix_spawnattr_init(&attr_); }
    ~Attributes() { posix_spawnattr_destroy(&attr_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

int connect_stream(FileActions& fa, StreamMode mode, int target, Pipe* pipe, int given_fd = -1) {
    switch (mode) {
    case StreamMode::Inherit:
        return 0;
    case StreamMode::Null:
        return posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null",
                                                target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case StreamMode::Capture:
    case StreamMode::Relay:
        if (pipe == nullptr) return EINVAL;
        return posix_spawn_file_actions_adddup2(fa.get(), pipe->write_end.get(), target);
    case StreamMode::Fd:
        if (given_fd < 0) return EBADF;
        return posix_spawn_file_actions_adddup2(fa.get(), given_fd, target);
    }
    return EINVAL;
}

void kill_child(pid_t pid, bool group) {
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// The span in which the process adopts orphans for a run wait (see reaping::open_adoption_window).
class AdoptionWindow {
public:
    explicit AdoptionWindow(bool open) : open_(open) {
        if (open_) reaping::open_adoption_window();
    }
    ~AdoptionWindow() {
        if (open_) reaping::close_adoption_window();
    }
    AdoptionWindow(const AdoptionWindow&) = delete;
    AdoptionWindow& operator=(const AdoptionWindow&) = delete;

private:
    bool open_;
};

// True when standard input is the controlling terminal and our process group is its foreground group: only then
// is there a terminal to share with the child.
bool holds_terminal_foreground() {
    if (::isatty(STDIN_FILENO) != 1) return false;
    pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground == ::getpgrp();
}

// Makes our group the terminal's foreground group again when `child_group` (or, when it is 0, any other group)
// holds it. We are a background group at this point, so SIGTTOU is blocked in this thread: otherwise the kernel
// would stop the whole process for touching the terminal.
void take_terminal_back(pid_t child_group) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
    pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    if (foreground > 0 && foreground != ::getpgrp() && (child_group == 0 || foreground == child_group))
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The descriptor the child's stream `target` becomes (-1: it keeps the parent's), or -2 for /dev/null.
int stream_source(StreamMode mode, const Pipe* pipe, int given_fd) {
    switch (mode) {
    case StreamMode::Inherit: return -1;
    case StreamMode::Null: return -2;
    case StreamMode::Capture:
    case StreamMode::Relay: return pipe ? pipe->write_end.get() : -3;
    case StreamMode::Fd: return given_fd;
    }
    return -3;
}

// start_child for SpawnOptions::without_terminal. posix_spawn cannot start a child without the caller's controlling
// terminal, so this child is started by fork and exec with the set-up start_child asks of posix_spawn (streams, no
// other descriptor, folder, process group, signals), and first gives the terminal up (TIOCNOTTY, which a process
// that does not lead its session may do for itself alone, leaving the session as it is). Between fork and exec it
// makes only calls that are safe there; every signal stays blocked until the child's dispositions are reset, so that
// no handler of the parent's runs in it.
int start_child_without_terminal(const std::vector<std::string>& argv, const SpawnOptions& options, Pipe& out_pipe,
                                 Pipe& err_pipe, pid_t& pid_out) {
    if (options.share_terminal || options.kept_fd >= 0 || options.as_exec_leaves_it) return EINVAL;
    const int sources[3] = {stream_source(options.stdin_mode, nullptr, options.stdin_fd),
                            stream_source(options.stdout_mode, &out_pipe, options.stdout_fd),
                            stream_source(options.stderr_mode, &err_pipe, -1)};
    for (const int source : sources) {
        if (source == -3 || (source >= 0 && ::fcntl(source, F_GETFD) < 0)) return source == -3 ? EINVAL : EBADF;
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = build_environment(options);
    auto arg_ptrs = as_pointers(args);
    auto env_ptrs = as_pointers(env);
    const bool use_path = options.search_path && argv[0].find('/') == std::string::npos;
    bool reset[NSIG] = {};
    for (int signal = 1; signal < NSIG; ++signal) reset[signal] = !ignored_at_start(signal);
    Pipe report;
    if (const int error = make_pipe(report)) return error;
    const int report_fd = report.write_end.get();
    struct rlimit files {};
    const int highest = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                            : 1 << 16;

    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    pid_t pid = -1;
    int fork_error = 0;
    reaping::start_owned([&]() -> pid_t {
        pid = ::fork();
        if (pid != 0) {
            fork_error = pid < 0 ? errno : 0;
            return pid;
        }
        auto fail = [report_fd](int error) {
            (void)!::write(report_fd, &error, sizeof error);
            ::_exit(127);
        };
        if (const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); tty >= 0) {
            (void)::ioctl(tty, TIOCNOTTY);
            ::close(tty);
        }
        if (options.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
        for (int target = 0; target < 3; ++target) {
            int source = sources[target];
            if (source == -1) continue;
            if (source == -2 && (source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY)) < 0) fail(errno);
            // A duplicate onto itself keeps close-on-exec: cleared instead.
            if (source == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(source, target) < 0) fail(errno);
        }
        // Every other descriptor stays out of the program, those that libraries opened without close-on-exec too;
        // the report's closes at the exec.
        const bool closed = (report_fd <= 3 || ::syscall(SYS_close_range, 3, report_fd - 1, 0) == 0) &&
                            ::syscall(SYS_close_range, report_fd + 1, ~0U, 0) == 0;
        // Kernels before 5.9 have no close_range.
        if (!closed) {
            for (int fd = 3; fd < highest; ++fd) {
                if (fd != report_fd) ::close(fd);
            }
        }
        if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) fail(errno);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        for (int signal = 1; signal < NSIG; ++signal) {
            if (reset[signal] && signal != SIGKILL && signal != SIGSTOP) (void)::sigaction(signal, &fallback, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        if (use_path) ::execvpe(args[0].c_str(), arg_ptrs.data(), env_ptrs.data());
        else ::execve(args[0].c_str(), arg_ptrs.data(), env_ptrs.data());
        fail(errno);
        return -1;
    });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    report.write_end.reset();
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();
    if (pid < 0) return fork_error;
    // The program's start as posix_spawn tells it: an error the child met before its exec, or none.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report.read_end.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaping::release_owned(pid);
        return error;
    }
    pid_out = pid;
    return 0;
}

// Starts the child with the given pipes (either may be empty); returns 0 and the pid, or the errno. With
// `take_terminal` the child makes its new group the terminal's foreground group before it runs the program, so
// it never meets the terminal as a background process.
int start_child(const std::vector<std::string>& argv, const SpawnOptions& options, Pipe& out_pipe, Pipe& err_pipe,
                pid_t& pid_out, bool take_terminal = false) {
    if (argv.empty() || argv[0].empty()) return ENOENT;
    if (options.stdin_mode == StreamMode::Capture) return EINVAL;
    if (options.without_terminal) return start_child_without_terminal(argv, options, out_pipe, err_pipe, pid_out);

    FileActions fa;
    Attributes attr;
    if (options.stderr_mode == StreamMode::Fd) return EINVAL;
    int rc = connect_stream(fa, options.stdin_mode, STDIN_FILENO, nullptr, options.stdin_fd);
    if (rc == 0) rc = connect_stream(fa, options.stdout_mode, STDOUT_FILENO, &out_pipe, options.stdout_fd);
    if (rc == 0) rc = connect_stream(fa, options.stderr_mode, STDERR_FILENO, &err_pipe);
    const bool clean_slate = !options.as_exec_leaves_it;
    if (clean_slate) {
        // A duplicate made here drops the close-on-exec flag (also when the descriptor is 3 already).
        if (rc == 0 && options.kept_fd >= 0) rc = posix_spawn_file_actions_adddup2(fa.get(), options.kept_fd, 3);
        // Descriptors opened by libraries without close-on-exec must not leak into the child either.
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), options.kept_fd >= 0 ? 4 : 3);
    }
    if (rc == 0 && !options.working_dir.empty())
        rc = posix_spawn_file_actions_addchdir_np(fa.get(), options.working_dir.c_str());
    if (rc == 0 && take_terminal) rc = posix_spawn_file_actions_addtcsetpgrp_np(fa.get(), STDIN_FILENO);
    // Without SETSIGMASK the child starts with the calling thread's mask; without SETSIGDEF the C library resets
    // only the signals the parent handles, as exec does.
    short flags = 0;
    if (clean_slate || options.signal_mask != nullptr) flags |= POSIX_SPAWN_SETSIGMASK;
    if (clean_slate) flags |= POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
    sigset_t none, reset;
    sigemptyset(&none);
    sigfillset(&reset);
    // A signal ignored since the parent started (nohup's SIGHUP, a background job's SIGINT) is meant to stay so for
    // everything it runs; whatever the parent itself changed is not the child's business.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (ignored_at_start(signal)) sigdelset(&reset, signal);
    }
    if (rc == 0 && (flags & POSIX_SPAWN_SETSIGMASK))
        rc = posix_spawnattr_setsigmask(attr.get(), clean_slate ? &none : options.signal_mask);
    if (rc == 0 && clean_slate) rc = posix_spawnattr_setsigdefault(attr.get(), &reset);
    if (rc == 0 && options.new_process_group) rc = posix_spawnattr_setpgroup(attr.get(), 0);
    if (rc != 0) return rc;

    std::vector<std::string> args = argv;
    std::vector<std::string> env = build_environment(options);
    auto arg_ptrs = as_pointers(args);
    auto env_ptrs = as_pointers(env);

    pid_t pid = -1;
    bool use_path = options.search_path && argv[0].find('/') == std::string::npos;
    reaping::start_owned([&]() -> pid_t {
        rc = use_path ? posix_spawnp(&pid, args[0].c_str(), fa.get(), attr.get(), arg_ptrs.data(), env_ptrs.data())
                      : posix_spawn(&pid, args[0].c_str(), fa.get(), attr.get(), arg_ptrs.data(), env_ptrs.data());
        return rc == 0 ? pid : -1;
    });
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();
    if (rc == 0) pid_out = pid;
    return rc;
}

// Waits for a child that is no run's: until it has ended and its output streams are closed (by it and by whatever
// it started), or with end_at_child_exit until its own end, within the time-out; a stop is passed on to it.
void wait_for_child(pid_t pid, const SpawnOptions& options, ChildOutput& output, SpawnResult& result) {
    const bool has_deadline = options.timeout.count() > 0;
    const auto deadline = Clock::now() + options.timeout;
    const auto ms_until = [](Clock::time_point when) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    };
    // With end_at_child_exit the child's exit is watched together with its streams: through a process descriptor,
    // or, where the kernel has none, by asking waitpid at short intervals.
    const bool watch_exit = options.end_at_child_exit;
    const UniqueFd exit_fd(watch_exit && process_descriptors_available() ? open_process_descriptor(pid) : -1);
    bool reaped = false;
    // The stop is passed on once; its descriptor then leaves the poll set, where it would stay readable.
    bool stop_passed = options.forward_stop == nullptr;
    const int stop_fd = stop_passed ? -1 : options.forward_stop->wake_fd();
    const auto pass_stop_on = [&] {
        if (stop_passed) return;
        if (const int signal = options.forward_stop->signal(); signal != 0) {
            ::kill(options.new_process_group ? -pid : pid, options.forward_as != 0 ? options.forward_as : signal);
            stop_passed = true;
        }
    };
    pass_stop_on();
    std::vector<pollfd> pfds;
    while (output.open() || (watch_exit && !reaped)) {
        pfds.clear();
        const size_t output_at = output.add_fds(pfds);
        if (!stop_passed && stop_fd >= 0) pfds.push_back({stop_fd, POLLIN, 0});
        const size_t exit_at = pfds.size();
        if (exit_fd) pfds.push_back({exit_fd.get(), POLLIN, 0});
        int timeout_ms = has_deadline ? ms_until(deadline) : -1;
        if (watch_exit && !exit_fd && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;
        // Without a descriptor to wake on, a stop is looked for a few times a second.
        if (!stop_passed && stop_fd < 0 && (timeout_ms < 0 || timeout_ms > 200)) timeout_ms = 200;
        const int n = ::poll(pfds.data(), pfds.size(), timeout_ms);
        if (n < 0 && errno != EINTR) break;
        pass_stop_on();
        const bool child_woke = !exit_fd || (n > 0 && pfds[exit_at].revents != 0);
        // What its streams hold then is read without waiting for more.
        if (watch_exit && child_woke && reap_child(pid, WNOHANG, result)) {
            reaped = true;
            break;
        }
        if (n > 0) output.read_ready(pfds, output_at);
        // Past the bound the child is ended as at the time-out.
        if (output.over_copy_limit()) break;
        // On every pass, not only when poll finds nothing: a child that never stops writing must still time out.
        if (has_deadline && Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
    }
    if (!reaped && !result.timed_out && !output.over_copy_limit()) {
        // The streams are closed; the child may still be running without them.
        while (!reaped) {
            if (reap_child(pid, has_deadline || !stop_passed ? WNOHANG : 0, result)) {
                reaped = true;
            } else if (has_deadline && Clock::now() >= deadline) {
                result.timed_out = true;
                break;
            } else if (has_deadline || !stop_passed) {
                pass_stop_on();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    // Past the time-out or the output's bound the child is not reaped yet (a reap ends the wait before either is met):
    // its group's number is still its own (a zombie keeps it), so the kill reaches what is left of its group, and what
    // one of its processes forks in that instant, and no group that took the number over. Once reaped, the number is
    // never signalled.
    if (!reaped) {
        kill_child(pid, options.new_process_group);
        while (!reap_child(pid, 0, result)) {
        }
    }
}

}  // namespace

bool reap_child(pid_t pid, int flags, SpawnResult& result) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, flags);
    if (w == pid) {
        result.wait_status = status;
        return true;
    }
    if (w < 0 && errno != EINTR) {
        result.wait_error = errno;
        result.wait_status = kUnreadWaitStatus;
        return true;
    }
    return false;
}

std::string left_out_line(size_t count) { return "\n[... " + std::to_string(count) + " bytes left out ...]\n"; }

SpawnResult spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    SpawnResult result;
    Pipe out_pipe, err_pipe;
    if (int e = make_output_pipes(options, out_pipe, err_pipe)) {
        result.start_error = e;
        return result;
    }
    const bool terminal = options.share_terminal && options.new_process_group &&
                          options.stdin_mode == StreamMode::Inherit && holds_terminal_foreground();
    const bool run_wait = options.wait_for_run && options.end_at_child_exit && options.new_process_group;
    // Opened before the start, so that no process of the run is orphaned to an init that may never reap it; closed
    // once the run is over.
    AdoptionWindow window(run_wait);
    pid_t pid = -1;
    if (int rc = start_child(argv, options, out_pipe, err_pipe, pid, terminal)) {
        // The child may have taken the terminal before its program failed to start.
        if (terminal) take_terminal_back(0);
        result.start_error = rc;
        return result;
    }
    result.started = true;
    if (options.on_start) options.on_start(pid);

    // The time-out counts from here: a caller that records who runs (on_start) is no part of the child's time.
    ChildOutput output(std::move(out_pipe.read_end), std::move(err_pipe.read_end), options, result,
                       options.timeout.count() > 0, Clock::now() + options.timeout);
    if (run_wait) wait_for_run(pid, options, output, result);
    else wait_for_child(pid, options, output, result);
    reaping::release_owned(pid);
    output.finish();
    if (terminal) take_terminal_back(pid);
    return result;
}

DetachedStart spawn_no_wait(const std::vector<std::string>& argv, const SpawnOptions& options) {
    DetachedStart result;
    SpawnOptions opts = options;
    if (opts.stdout_mode == StreamMode::Capture || opts.stdout_mode == StreamMode::Relay)
        opts.stdout_mode = StreamMode::Null;
    if (opts.stderr_mode == StreamMode::Capture || opts.stderr_mode == StreamMode::Relay)
        opts.stderr_mode = StreamMode::Null;
    Pipe none_out, none_err;
    pid_t pid = -1;
    if (int rc = start_child(argv, opts, none_out, none_err, pid)) {
        result.start_error = rc;
        return result;
    }
    result.started = true;
    result.pid = pid;
    return result;
}

int wait_for_detached(int pid) {
    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    reaping::release_owned(pid);
    return w == pid ? status : -1;
}

}  // namespace sysio
