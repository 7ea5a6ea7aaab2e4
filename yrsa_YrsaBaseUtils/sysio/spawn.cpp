#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include "yrsa_YrsaBaseUtils/sysio/child_reaping.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/run_watch.h"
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

// Reaps the child into `result`: true once it is reaped, or once its status cannot be read, which is kept as unread
// (ECHILD: with SIGCHLD ignored the kernel reaps every child at once; read as "reaped with status 0", every failure
// would pass for a success). False while it runs (WNOHANG) or when the wait was interrupted.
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

// A write to a pipe whose reader has gone raises SIGPIPE, whose default action would end this process (a caller that
// keeps the default: a test, a tool): the signal is held in this thread for the write, and the one the write raised
// is taken back.
ssize_t write_holding_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !pending_before) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

void kill_child(pid_t pid, bool group) {
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// How often a run wait looks at what the process table shows of the run: for adopted orphans that ended (reaped
// then), a main process that made itself known, and, once no main process tells the run's end, the run's processes.
constexpr std::chrono::milliseconds kRunLookInterval{100};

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

// One captured stream. With a limit it keeps the first `limit` bytes and the last `limit` bytes and only counts
// those between, so a child that writes without end costs a bounded amount of memory.
class CaptureSink {
public:
    CaptureSink(std::string& target, size_t limit, int copy_fd = -1, size_t copy_limit = 0)
        : target_(target), limit_(limit), copy_fd_(copy_fd), copy_limit_(copy_limit) {}

    // A sink that keeps nothing and passes every byte on to `fd` (StreamMode::Relay) until a write there fails. A
    // stream that takes nothing for now (one in non-blocking mode whose reader is slow: EAGAIN) is waited for as a
    // blocking one would be, until the child's deadline when it has one.
    static CaptureSink relay_to(std::string& target, int fd, bool has_deadline, Clock::time_point deadline) {
        CaptureSink sink(target, 0);
        sink.relay_fd_ = fd;
        sink.relay_has_deadline_ = has_deadline;
        sink.relay_deadline_ = deadline;
        return sink;
    }

    void append(const char* data, size_t size) {
        if (closed_) return;
        if (relay_fd_ >= 0) {
            relay(data, size);
            return;
        }
        copy(data, size);
        if (limit_ == 0) {
            target_.append(data, size);
            return;
        }
        if (target_.size() < limit_) {
            const size_t head = std::min(size, limit_ - target_.size());
            target_.append(data, head);
            data += head;
            size -= head;
        }
        if (size == 0) return;
        tail_.append(data, size);
        // Trimmed only once the tail holds twice the limit, so each byte is moved a bounded number of times.
        if (tail_.size() >= 2 * limit_) trim_tail();
    }

    // Joins the start, the left-out line and the end into the target.
    void finish() {
        if (limit_ == 0) return;
        trim_tail();
        if (left_out_ > 0) target_ += left_out_line(left_out_);
        target_ += tail_;
        tail_.clear();
        left_out_ = 0;
    }

    // From now on what arrives is not the child's: it is neither copied nor kept.
    void close() { closed_ = true; }

    int copy_error() const { return copy_error_; }
    bool over_copy_limit() const { return over_copy_limit_; }

private:
    void relay(const char* data, size_t size) {
        while (size > 0 && !relay_failed_) {
            const ssize_t n = write_holding_sigpipe(relay_fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room()) continue;
            // The reader has gone (or the stream fails otherwise): from now on the bytes are dropped.
            if (n <= 0) relay_failed_ = true;
            else {
                data += n;
                size -= static_cast<size_t>(n);
            }
        }
    }

    // Until the stream takes more, or has failed (its reader gone: the write that follows says so); false once the
    // deadline has passed.
    bool wait_for_room() const {
        for (;;) {
            int timeout_ms = -1;
            if (relay_has_deadline_) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(relay_deadline_ - Clock::now()).count();
                if (left <= 0) return false;
                timeout_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
            }
            pollfd room{relay_fd_, POLLOUT, 0};
            const int n = ::poll(&room, 1, timeout_ms);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

    void copy(const char* data, size_t size) {
        if (copy_fd_ < 0) return;
        // Counted whether or not the copy can still be written: the bound is on what the child writes.
        if (copy_limit_ != 0) {
            if (size > copy_limit_ - copy_seen_) {
                over_copy_limit_ = true;
                size = copy_limit_ - copy_seen_;
            }
            copy_seen_ += size;
        }
        if (copy_error_ != 0) return;
        while (size > 0) {
            ssize_t n = ::write(copy_fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                copy_error_ = n < 0 ? errno : EIO;
                return;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    void trim_tail() {
        if (tail_.size() <= limit_) return;
        const size_t excess = tail_.size() - limit_;
        left_out_ += excess;
        tail_.erase(0, excess);
    }

    std::string& target_;
    size_t limit_;
    std::string tail_;
    size_t left_out_ = 0;
    int copy_fd_;
    int copy_error_ = 0;
    size_t copy_limit_;
    size_t copy_seen_ = 0;
    bool over_copy_limit_ = false;
    int relay_fd_ = -1;
    bool relay_failed_ = false;
    bool relay_has_deadline_ = false;
    Clock::time_point relay_deadline_;
    bool closed_ = false;
};

// Reads what the stream holds right now without waiting for more: a process the child left behind may keep the
// pipe open, and may keep writing to it, for as long as it likes.
void drain_available(UniqueFd& fd, CaptureSink& sink) {
    if (!fd) return;
    int available = 0;
    if (::ioctl(fd.get(), FIONREAD, &available) != 0) return;
    char buffer[65536];
    while (available > 0) {
        ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, static_cast<size_t>(available)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        sink.append(buffer, static_cast<size_t>(got));
        available -= static_cast<int>(got);
    }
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

}  // namespace

std::string left_out_line(size_t count) { return "\n[... " + std::to_string(count) + " bytes left out ...]\n"; }

SpawnResult spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    SpawnResult result;
    Pipe out_pipe, err_pipe;
    auto piped = [](StreamMode mode) { return mode == StreamMode::Capture || mode == StreamMode::Relay; };
    if (piped(options.stdout_mode)) {
        if (int e = make_pipe(out_pipe)) { result.start_error = e; return result; }
    }
    if (piped(options.stderr_mode)) {
        if (int e = make_pipe(err_pipe)) { result.start_error = e; return result; }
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

    const bool has_deadline = options.timeout.count() > 0;
    const auto deadline = Clock::now() + options.timeout;
    auto ms_until = [](Clock::time_point when) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    };

    CaptureSink out_sink = options.stdout_mode == StreamMode::Relay
                               ? CaptureSink::relay_to(result.out, STDOUT_FILENO, has_deadline, deadline)
                               : CaptureSink(result.out, options.capture_limit, options.stdout_copy_fd,
                                             options.stdout_copy_limit);
    CaptureSink err_sink = options.stderr_mode == StreamMode::Relay
                               ? CaptureSink::relay_to(result.err, STDERR_FILENO, has_deadline, deadline)
                               : CaptureSink(result.err, options.capture_limit);
    struct Reader {
        UniqueFd* fd;
        CaptureSink* sink;
    };
    std::vector<Reader> readers;
    if (out_pipe.read_end) readers.push_back({&out_pipe.read_end, &out_sink});
    if (err_pipe.read_end) readers.push_back({&err_pipe.read_end, &err_sink});

    // With end_at_child_exit the child's exit is watched together with its streams: through a process descriptor,
    // or, where the kernel has none, by asking waitpid at short intervals.
    const bool watch_exit = options.end_at_child_exit;
    UniqueFd exit_fd;
    // Through the system call itself: the C library's declaration of pidfd_open lacks C linkage in C++ here.
    if (watch_exit) exit_fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::optional<RunWatch> run;
    if (run_wait) {
        run.emplace(pid, exit_fd.get(), options.main_process_folder, options.run_mark);
        result.process_table_unusable = !run->table_usable();
    }
    bool reaped = false;
    // The stop is passed on once; its descriptor then leaves the poll set, where it would stay readable.
    bool stop_passed = options.forward_stop == nullptr;
    int passed_as = 0;  // the signal the stop went to the child as
    const int stop_fd = stop_passed ? -1 : options.forward_stop->wake_fd();
    auto pass_stop_on = [&] {
        if (stop_passed) return;
        if (const int signal = options.forward_stop->signal(); signal != 0) {
            passed_as = options.forward_as != 0 ? options.forward_as : signal;
            // The first process's group at once, while it is there to name it; the rest of the run one by one.
            if (!run || !reaped) ::kill(options.new_process_group ? -pid : pid, passed_as);
            if (run) {
                run->look_for_mains(0);
                run->signal(passed_as, !reaped);
            }
            stop_passed = true;
        }
    };
    pass_stop_on();
    auto reap_if_ended = [&] {
        if (reap_child(pid, WNOHANG, result)) reaped = true;
        return reaped;
    };

    // A run wait goes through these: the first process runs (`Working`); it has ended and a main process that made
    // itself known still runs (`Mains`); it has ended and no main process tells the run's end, which is then over once
    // its result is there or nothing of it is left (`AwaitingResult`); the work is over, and what is left has until
    // `leftovers_until` once asked to end (`Leftovers`).
    enum class Phase { Working, Mains, AwaitingResult, Leftovers };
    Phase phase = Phase::Working;
    Clock::time_point leftovers_until;
    Clock::time_point next_look = Clock::now() + kRunLookInterval;
    // Where no main process made itself known when the first process ended, how long one still may (a start script
    // may exit before the module it left in the background has started).
    Clock::time_point announce_until;
    // The run's work is over: true when nothing of it is left.
    auto work_over = [&] {
        // What the child wrote up to now is its own; what comes later is a leftover's.
        for (auto& r : readers) drain_available(*r.fd, *r.sink);
        out_sink.close();
        err_sink.close();
        phase = Phase::Leftovers;
        leftovers_until = Clock::now() + options.leftover_grace;
        if (has_deadline) leftovers_until = std::min(leftovers_until, deadline);
        if (!run->goes_on()) return true;
        result.leftovers_asked = true;
        // Asked as any program is asked to end, also where a stop was passed on already: a leftover may ignore that
        // stop (a start script's background job ignores SIGINT and SIGQUIT).
        run->signal(SIGTERM, false);
        return false;
    };
    // Once the first process has ended: true when the run is over.
    auto judge_work = [&] {
        next_look = Clock::now() + kRunLookInterval;
        run->look_for_mains(passed_as);
        if (run->main_known()) {
            // The module's own end is the end of its work: its document whole, its end steps done.
            if (run->mains_running()) {
                phase = Phase::Mains;
                return false;
            }
            return work_over();
        }
        // No main process made itself known: the first process's end stands for it, with its result there. Without
        // a document to tell, processes of the run that are left may still hold the module, which has yet to make
        // itself known: they have until announce_until.
        const bool announce_may_come = Clock::now() < announce_until;
        if (options.document_ready ? options.document_ready() : !announce_may_come) return work_over();
        phase = Phase::AwaitingResult;
        if (run->goes_on()) return false;
        // Nothing of the run is left in its session; what left it may be the module under setsid, whose start script
        // has exited before it made itself known.
        return !(announce_may_come && run->adopted_alive());
    };
    // At a look, or once a main process has ended: true when the run is over.
    auto look_at_run = [&] {
        next_look = Clock::now() + kRunLookInterval;
        // Before any orphan is reaped: a main process that ended is reaped as such, its status read. One that makes
        // itself known after the stop was passed on is told too.
        if (phase != Phase::Leftovers) run->look_for_mains(passed_as);
        run->reap_adopted();
        switch (phase) {
        case Phase::Working:
            return false;
        case Phase::Mains:
            return !run->mains_running() && judge_work();
        case Phase::AwaitingResult:
            return judge_work();
        case Phase::Leftovers:
            return !run->goes_on();
        }
        return false;
    };

    char buffer[65536];
    while (!readers.empty() || watch_exit) {
        std::vector<pollfd> pfds;
        for (auto& r : readers) pfds.push_back({r.fd->get(), POLLIN, 0});
        const bool watch_stop = !stop_passed && stop_fd >= 0;
        if (watch_stop) pfds.push_back({stop_fd, POLLIN, 0});
        const size_t exit_at = pfds.size();
        if (exit_fd && !reaped) pfds.push_back({exit_fd.get(), POLLIN, 0});
        const size_t mains_at = run && phase == Phase::Mains ? run->add_main_fds(pfds) : pfds.size();
        const bool leftovers = phase == Phase::Leftovers;
        int timeout_ms = leftovers ? ms_until(leftovers_until) : has_deadline ? ms_until(deadline) : -1;
        // The run is looked at at intervals; without a descriptor to wake on, the child's exit is looked for at short
        // ones.
        if (run) timeout_ms = timeout_ms < 0 ? ms_until(next_look) : std::min(timeout_ms, ms_until(next_look));
        if (watch_exit && !exit_fd && !reaped && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;
        // Without a descriptor to wake on, a stop is looked for a few times a second.
        if (!stop_passed && stop_fd < 0 && (timeout_ms < 0 || timeout_ms > 200)) timeout_ms = 200;
        int n = ::poll(pfds.data(), pfds.size(), timeout_ms);
        if (n < 0 && errno != EINTR) break;
        pass_stop_on();
        const bool child_woke = exit_fd ? exit_at < pfds.size() && !reaped && pfds[exit_at].revents != 0 : true;
        const bool main_ended = n > 0 && std::any_of(pfds.begin() + static_cast<long>(mains_at), pfds.end(),
                                                     [](const pollfd& p) { return p.revents != 0; });
        if (!reaped && n >= 0 && watch_exit && child_woke && reap_if_ended()) {
            if (!run) break;
            announce_until = Clock::now() + options.main_process_wait;
            if (judge_work()) break;
        } else if (run && (main_ended || Clock::now() >= next_look) && look_at_run()) {
            break;
        }
        for (size_t i = n > 0 ? readers.size() : 0; i-- > 0;) {
            if (pfds[i].revents == 0) continue;
            ssize_t got = ::read(pfds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                readers[i].sink->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                readers[i].fd->reset();
                readers.erase(readers.begin() + static_cast<long>(i));
            }
        }
        // Past the bound the child is ended as at the time-out.
        if (out_sink.over_copy_limit()) break;
        // The run's work was over in time: leftovers past their grace are no time-out of the child's.
        if (phase == Phase::Leftovers) {
            if (Clock::now() >= leftovers_until) {
                result.leftovers_killed = true;
                break;
            }
            continue;
        }
        // On every pass, not only when poll finds nothing: a child that never stops writing must still time out.
        // One poll waits an hour at most; a longer time-out (a firmware update may take hours) goes on waiting.
        if (has_deadline && Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
    }

    if (!reaped && !result.timed_out && !out_sink.over_copy_limit()) {
        // The streams are closed; the child may still be running without them.
        if (!has_deadline && stop_passed) {
            while (!reap_child(pid, 0, result)) {
            }
            reaped = true;
        } else {
            for (;;) {
                if (reap_child(pid, WNOHANG, result)) {
                    reaped = true;
                    break;
                }
                if (has_deadline && Clock::now() >= deadline) {
                    result.timed_out = true;
                    break;
                }
                pass_stop_on();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    if (!reaped) {
        kill_child(pid, options.new_process_group);
        if (run) run->kill_all();
        while (!reap_child(pid, 0, result)) {
        }
        if (run) run->kill_all();
    } else if (options.new_process_group &&
               (result.timed_out || out_sink.over_copy_limit() || result.leftovers_killed)) {
        // The child itself has ended, but what is left of its run is ended as a child that overran would be.
        if (run) run->kill_all();
        else ::kill(-pid, SIGKILL);
    }
    if (run) {
        result.main_process_known = run->main_known();
        if (const std::optional<int> status = run->main_status()) {
            result.main_status_read = true;
            result.main_status = *status;
        }
    }
    reaping::release_owned(pid);
    // Whatever the child wrote before it ended or was killed and is still in the pipes.
    for (auto& r : readers) drain_available(*r.fd, *r.sink);
    out_sink.finish();
    err_sink.finish();
    result.stdout_copy_error = out_sink.copy_error();
    result.stdout_copy_over_limit = out_sink.over_copy_limit();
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
