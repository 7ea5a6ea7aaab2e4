#pragma once

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>

// A process named for good, for a run wait to watch and signal. Where the kernel has process descriptors
// (pidfd_open and pidfd_send_signal, Linux 5.3 on) the handle holds one: it stands for that process whatever its
// number becomes, turns readable when the process ends, and a signal sent through it reaches nothing else. Where the
// kernel has none (an older kernel, or a filter that refuses these calls, which the older Red Hat, SUSE, CentOS and
// XenServer hosts this package serves may well have), the handle holds the process's number and its start time, and
// judges them again against /proc right before each signal and at each look: a number /proc shows with another start
// time names another process now, which gets nothing. That is what the package did before process descriptors; a
// number may then pass to another process in the few system calls between the judgement and the signal.
namespace sysio {

// Whether the kernel gives this process process descriptors; asked of the kernel once.
bool process_descriptors_available();

class ProcessHandle {
public:
    ProcessHandle() = default;

    // The process at `pid` (this process's numbers) that started at `start_time` (as /proc has it), as it runs now;
    // an invalid handle when there is no such process. With `table_usable` false (/proc is not this process's own
    // process table), only a process descriptor can name it: without one the handle is invalid.
    static ProcessHandle open(pid_t pid, uint64_t start_time, bool table_usable);
    // The same from a process descriptor the caller took (owned from now on); `start_time` as /proc shows it.
    static ProcessHandle adopt(UniqueFd pidfd, pid_t pid, uint64_t start_time);
    // A process known to have ended and been reaped: it names it, and tells nothing and reaches nothing.
    static ProcessHandle gone(pid_t pid, uint64_t start_time);

    bool valid() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint64_t start_time() const { return start_time_; }
    // The process descriptor, to wait on with poll (readable once the process has ended); -1 without one.
    int fd() const { return fd_.get(); }
    bool by_descriptor() const { return fd_.valid(); }

    // Whether it has ended (a zombie not reaped yet has).
    bool ended() const;
    // Sends the signal to it, and to nothing else; false when it has ended or could not be told.
    bool signal(int signal) const;
    // Reaps it when it ended as this process's child: its raw wait status. Nothing while it runs, or when it is
    // another's child.
    std::optional<int> reap_if_child() const;

private:
    UniqueFd fd_;
    pid_t pid_ = 0;
    uint64_t start_time_ = 0;
    bool gone_ = false;
};

// A process descriptor for the process at `pid`, through the system call itself; -1 with errno set (ENOSYS where the
// kernel has none).
int open_process_descriptor(pid_t pid);

}  // namespace sysio
