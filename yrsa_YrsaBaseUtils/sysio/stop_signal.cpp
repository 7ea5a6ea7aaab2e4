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
