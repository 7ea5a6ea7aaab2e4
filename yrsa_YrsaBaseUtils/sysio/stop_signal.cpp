#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace sysio {

StopSignal::StopSignal() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

StopSignal::~StopSignal() {
    for (int fd : pipe_) {
        if (fd >= 0) ::close(fd);
    }
}

void StopSignal::record(int signal) noexcept {
    int none = 0;
    if (!signal_.compare_exchange_strong(none, signal)) return;
    // One byte, once: the pipe's read end stays readable for every waiter from now on.
    if (pipe_[1] >= 0) {
        const int saved = errno;
        const char byte = 1;
        (void)!::write(pipe_[1], &byte, 1);
        errno = saved;
    }
}

namespace {

constexpr uint64_t bit_of(int signal) { return signal > 0 && signal <= 64 ? uint64_t{1} << (signal - 1) : 0; }

// Read before main runs, so that nothing the program does (a handler installed, a library that ignores a signal)
// can be taken for what it was started with.
uint64_t g_ignored_at_start = 0;

__attribute__((constructor)) void read_dispositions_at_start() {
    uint64_t ignored = 0;
    for (int signal = 1; signal < NSIG && signal <= 64; ++signal) {
        // No stop, and no choice about the programs it runs: see take_child_statuses.
        if (signal == SIGCHLD) continue;
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN)
            ignored |= bit_of(signal);
    }
    g_ignored_at_start = ignored;
}

}  // namespace

void StopSignal::set_taken(int signal, bool taken) noexcept {
    if (taken) taken_.fetch_or(bit_of(signal));
    else taken_.fetch_and(~bit_of(signal));
}

bool StopSignal::taken(int signal) const noexcept { return bit_of(signal) != 0 && (taken_.load() & bit_of(signal)); }

bool StopSignal::record_child_end(int signal) noexcept {
    if (!taken(signal)) return false;
    record(signal);
    return true;
}

bool ignored_at_start(int signal) { return (g_ignored_at_start & bit_of(signal)) != 0; }

void take_child_statuses() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

StopSignal& process_stop_signal() {
    static StopSignal stop;
    return stop;
}

const char* signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "a signal";
    }
}

}  // namespace sysio
