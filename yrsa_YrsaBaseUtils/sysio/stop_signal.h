#pragma once

#include <atomic>
#include <cstdint>

#include <signal.h>

namespace sysio {

// The first signal that asked a program to stop, recorded by a handler of the program's own and kept from then on,
// and a descriptor that turns readable the moment it is recorded: a wait in any thread (a question on the terminal,
// the run of a child) can take it among its other descriptors and end on it at once, wherever the kernel delivered
// the signal.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Async-signal-safe. Keeps the first signal only; a later one changes nothing.
    void record(int signal) noexcept;
    // Which signals the program takes as a stop right now (its handlers record them). A child that the program ran
    // in the terminal's foreground and that ended on such a signal (Ctrl-C typed while the child held the
    // terminal) stands for the program's own: record_child_end passes it on, as a shell does for its foreground job.
    void set_taken(int signal, bool taken) noexcept;
    bool taken(int signal) const noexcept;
    // Records the signal that ended a child when the program takes it as a stop; true when it did.
    bool record_child_end(int signal) noexcept;
    // The recorded signal, or 0.
    int signal() const noexcept { return signal_.load(); }
    // Readable from the first record on, and never drained: every waiter sees it. -1 when it could not be made
    // (waiters then learn of a stop only when they next look at signal()).
    int wake_fd() const noexcept { return pipe_[0]; }

private:
    static_assert(std::atomic<int>::is_always_lock_free, "a signal handler records the stop without a lock");
    std::atomic<int> signal_{0};
    std::atomic<uint64_t> taken_{0};
    int pipe_[2] = {-1, -1};
};

// The program's own stop: what its signal handlers record and what the children it runs are told. Made on first
// use, which must come before any handler that records into it is installed.
StopSignal& process_stop_signal();

// Whether the signal was ignored when the program started (as nohup leaves SIGHUP, or a shell SIGINT and SIGQUIT for
// a background job). Such a signal stays ignored: the program installs no handler for it, and every program it
// starts gets it ignored too; every other signal starts at its default action in a child. Never true for SIGCHLD.
bool ignored_at_start(int signal);

// Sets SIGCHLD to its default action; for a program's first steps, before it starts any child. A parent's SIG_IGN
// for it survives exec, and with it the kernel reaps every child at once: no exit status could be read, and each
// program's failure would pass unseen. It asks nothing to stop, so what the one who started the program ignored
// for it is not kept, unlike the stops (ignored_at_start).
void take_child_statuses();

// "SIGINT", "SIGTERM", "SIGHUP" or "SIGQUIT"; "a signal" for any other.
const char* signal_name(int signal);

}  // namespace sysio
