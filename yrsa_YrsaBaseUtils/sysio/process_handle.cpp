#include "yrsa_YrsaBaseUtils/sysio/process_handle.h"

#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sysio {

namespace {

// The raw wait status of what waitid reported.
int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return info.si_status & 0x7f;
    }
}

bool ended_state(char state) { return state == 'Z' || state == 'X'; }

// Through the system call itself: the C library's declaration lacks C linkage in C++ here.
bool send_through(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

}  // namespace

int open_process_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool process_descriptors_available() {
    // -1: not asked yet. A kernel before 5.3, or a filter that refuses the call, answers ENOSYS (a filter may answer
    // EPERM); nothing else says the call is missing.
    static std::atomic<int> known{-1};
    if (const int answer = known.load(); answer >= 0) return answer == 1;
    const int fd = open_process_descriptor(::getpid());
    if (fd >= 0) {
        ::close(fd);
        known = 1;
        return true;
    }
    if (errno == ENOSYS || errno == EPERM) {
        known = 0;
        return false;
    }
    return true;
}

ProcessHandle ProcessHandle::open(pid_t pid, uint64_t start_time, bool table_usable) {
    if (pid <= 0) return {};
    if (process_descriptors_available()) {
        UniqueFd fd(open_process_descriptor(pid));
        if (fd) return adopt(std::move(fd), pid, start_time);
        if (errno == ESRCH) return {};
        // Out of descriptors: named by its number, as without them.
    }
    if (!table_usable) return {};
    const std::optional<ProcessStat> now = read_process_stat(pid);
    if (!now || now->start_time != start_time) return {};
    ProcessHandle handle;
    handle.pid_ = pid;
    handle.start_time_ = start_time;
    return handle;
}

ProcessHandle ProcessHandle::adopt(UniqueFd pidfd, pid_t pid, uint64_t start_time) {
    if (!pidfd || pid <= 0) return {};
    // Read after the descriptor was taken: the process it stands for is the one /proc shows now with that start time,
    // or one that has been reaped since (which /proc no longer shows).
    const std::optional<pid_t> in_table = process_table_pid(pidfd.get());
    const std::optional<ProcessStat> now = in_table ? read_process_stat(*in_table) : std::nullopt;
    if (!now || now->start_time != start_time) return {};
    ProcessHandle handle;
    handle.fd_ = std::move(pidfd);
    handle.pid_ = pid;
    handle.start_time_ = start_time;
    return handle;
}

ProcessHandle ProcessHandle::gone(pid_t pid, uint64_t start_time) {
    ProcessHandle handle;
    handle.pid_ = pid;
    handle.start_time_ = start_time;
    handle.gone_ = true;
    return handle;
}

bool ProcessHandle::ended() const {
    if (!valid() || gone_) return true;
    if (fd_) {
        pollfd ended{fd_.get(), POLLIN, 0};
        return ::poll(&ended, 1, 0) == 1 && ended.revents != 0;
    }
    const std::optional<ProcessStat> now = read_process_stat(pid_);
    return !now || now->start_time != start_time_ || ended_state(now->state);
}

bool ProcessHandle::signal(int signal) const {
    if (!valid() || gone_) return false;
    if (fd_) return send_through(fd_.get(), signal);
    // Judged again right before the signal: the number may have passed to another process since the last look.
    const std::optional<ProcessStat> now = read_process_stat(pid_);
    if (!now || now->start_time != start_time_ || ended_state(now->state)) return false;
    return ::kill(pid_, signal) == 0;
}

std::optional<int> ProcessHandle::reap_if_child() const {
    if (!valid() || gone_) return std::nullopt;
    siginfo_t info{};
    if (fd_) {
        if (::waitid(P_PIDFD, static_cast<id_t>(fd_.get()), &info, WEXITED | WNOHANG) == 0)
            return info.si_pid != 0 ? std::optional<int>(wait_status_of(info)) : std::nullopt;
        // Linux 5.3 has process descriptors but cannot wait on them yet: by number, as below.
        if (errno != EINVAL) return std::nullopt;
    }
    // A zombie keeps its number: one that /proc shows as this process's, ended, with the start time, is this one.
    const std::optional<ProcessStat> now = read_process_stat(pid_);
    if (!now || now->start_time != start_time_ || !ended_state(now->state) || now->parent != ::getpid())
        return std::nullopt;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid_)
        return wait_status_of(info);
    return std::nullopt;
}

}  // namespace sysio
