// The signals that ask the module to end wait while a drive is flashed, then take their own action.
#include "drivesmith/flash_signal_hold.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

struct SignalCase {
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class HeldSignal : public ::testing::TestWithParam<SignalCase> {};

// Run in a child process of the test: the signal arrives inside the section.
[[noreturn]] void SignalInsideTheSection(int signal) {
    // SIGQUIT would leave a core file behind.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    {
        CFlashSignalHold held;
        ::raise(signal);
        std::fputs("the section ran to its end\n", stderr);
    }
    std::fputs("the process went on after the section\n", stderr);
    ::_exit(0);
}

// The section runs to its end and the process then ends on the signal: a hang-up or a Ctrl-C still ends the
// module, only later.
TEST_P(HeldSignal, WaitsForTheEndOfTheSectionAndThenEndsTheProcess) {
    EXPECT_EXIT(SignalInsideTheSection(GetParam().signal), ::testing::KilledBySignal(GetParam().signal),
                "the section ran to its end\n$");
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldSignal,
                         ::testing::Values(SignalCase{"CtrlC", SIGINT}, SignalCase{"Stop", SIGTERM},
                                           SignalCase{"HangUp", SIGHUP}, SignalCase{"Quit", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

bool blocked(int signal) {
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, signal) == 1;
}

TEST(FlashSignalHold, LeavesTheMaskAsItFoundIt) {
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &before);
    {
        CFlashSignalHold held;
        EXPECT_TRUE(blocked(SIGINT));
        EXPECT_TRUE(blocked(SIGHUP));
        EXPECT_TRUE(blocked(SIGQUIT));
    }
    // What the caller held already stays held; only what the section added is let go.
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGHUP));
    EXPECT_FALSE(blocked(SIGQUIT));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
