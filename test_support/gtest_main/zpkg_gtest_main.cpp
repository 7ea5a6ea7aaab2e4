// A test executable inherits the signal dispositions of whatever started it. A background job of a script starts
// with SIGINT and SIGQUIT ignored, and the package and the programs the cases start keep ignoring what they were
// started with ignored (as a program run under nohup must): a case that stops them with SIGINT or SIGQUIT would
// wait out its deadline. The cases are written for what a shell prompt gives, every signal at its default and none
// blocked, so the executable starts itself again that way. Again rather than only resetting them here: what the
// process was started with is read before main runs (sysio::ignored_at_start), and a fresh start is the one way
// that reading sees what the cases expect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Set for the one start again, so that a disposition something sets before main (a library ignoring SIGPIPE)
// cannot start it over and over; cleared once read, so that the programs the cases start never see it.
constexpr const char* kRestarted = "ZPKG_TEST_SIGNALS_RESET";

bool started_with_other_than_defaults() {
    sigset_t blocked;
    sigemptyset(&blocked);
    if (::pthread_sigmask(SIG_SETMASK, nullptr, &blocked) == 0) {
        for (int signal = 1; signal < NSIG; ++signal) {
            if (sigismember(&blocked, signal) == 1) return true;
        }
    }
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN)
            return true;
    }
    return false;
}

void reset_to_defaults() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &current) != 0) continue;
        // Handlers are the sanitizer runtime's or a library's own: only what was inherited as ignored goes back.
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) ::sigaction(signal, &fallback, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void start_again_with_defaults(char** argv) {
    if (::getenv(kRestarted) != nullptr) {
        ::unsetenv(kRestarted);
        return;
    }
    if (!started_with_other_than_defaults()) return;
    reset_to_defaults();
    ::setenv(kRestarted, "1", 1);
    ::execv("/proc/self/exe", argv);
    const int error = errno;
    ::unsetenv(kRestarted);
    // Without /proc the run goes on with the dispositions reset in this process; only what the process was started
    // with, as read before main, still says otherwise.
    std::fprintf(stderr, "%s: could not start again with every signal at its default (%s); going on as started\n",
                 argv[0], std::strerror(error));
}

}  // namespace

int main(int argc, char** argv) {
    start_again_with_defaults(argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
