// The signals that ask the module to end wait while a drive is flashed, whichever thread of the process the kernel
// hands them to, and end the module once it is done; at any other moment they end it at once. Every case that
// sends a signal runs in a child process of the test.
#include "drivesmith/flash_signal_hold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

namespace {

struct SignalCase {
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// What a child does before it sends anything: no core file from SIGQUIT, the module's handlers in place.
void prepare_child() {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    InstallFlashSignalHandlers();
}

// A thread that blocks no signal and idles, as a vendor library's own thread does: a signal sent to the process
// while the flashing thread holds it goes there.
void start_library_thread() {
    pthread_t thread;
    ASSERT_EQ(::pthread_create(
                  &thread, nullptr, [](void*) -> void* { for (;;) ::pause(); }, nullptr),
              0);
    ::pthread_detach(thread);
}

// The handler runs in the other thread; wait (boundedly) until it has recorded the signal.
bool recorded_within_a_second() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (RecordedFlashStop() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class HeldSignal : public ::testing::TestWithParam<SignalCase> {};

// Sent to the whole process while a drive is held, with a second thread there to take it: the section runs to its
// end, the run goes on to its end steps, and the module then ends on that signal.
[[noreturn]] void SignalToTheProcessDuringTheSection(int signal) {
    prepare_child();
    start_library_thread();
    {
        CFlashSignalHold held;
        ::kill(::getpid(), signal);
        if (!recorded_within_a_second()) std::fputs("the signal was not recorded\n", stderr);
        std::fputs("the section ran to its end\n", stderr);
    }
    std::fprintf(stderr, "the end steps ran, stop %d recorded\n", RecordedFlashStop());
    EndOnSignal(RecordedFlashStop());
    std::fputs("the module went on after its end\n", stderr);
    ::_exit(0);
}

TEST_P(HeldSignal, WaitsForTheEndOfTheSectionWhicheverThreadTakesIt) {
    const int signal = GetParam().signal;
    EXPECT_EXIT(SignalToTheProcessDuringTheSection(signal), ::testing::KilledBySignal(signal),
                "^the section ran to its end\nthe end steps ran, stop " + std::to_string(signal) + " recorded\n$");
}

// Sent to the flashing thread itself (raised, as a library call's own kill of its group is delivered): pending
// until the section ends, then recorded all the same.
[[noreturn]] void SignalToTheFlashingThread(int signal) {
    prepare_child();
    {
        CFlashSignalHold held;
        ::raise(signal);
        std::fputs("the section ran to its end\n", stderr);
    }
    std::fprintf(stderr, "stop %d recorded\n", RecordedFlashStop());
    EndOnSignal(RecordedFlashStop());
    ::_exit(0);
}

TEST_P(HeldSignal, PendingForTheFlashingThreadIsRecordedWhenTheSectionEnds) {
    const int signal = GetParam().signal;
    EXPECT_EXIT(SignalToTheFlashingThread(signal), ::testing::KilledBySignal(signal),
                "^the section ran to its end\nstop " + std::to_string(signal) + " recorded\n$");
}

// Outside a section (discovery, a wait, between two drives) the signal ends the process at once, as its default
// action does, also when another thread takes it.
[[noreturn]] void SignalOutsideTheSection(int signal) {
    prepare_child();
    start_library_thread();
    ::kill(::getpid(), signal);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::fputs("the process went on\n", stderr);
    ::_exit(0);
}

TEST_P(HeldSignal, OutsideTheSectionEndsTheProcessAtOnce) {
    const int signal = GetParam().signal;
    EXPECT_EXIT(SignalOutsideTheSection(signal), ::testing::KilledBySignal(signal), "^$");
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldSignal,
                         ::testing::Values(SignalCase{"CtrlC", SIGINT}, SignalCase{"Stop", SIGTERM},
                                           SignalCase{"HangUp", SIGHUP}, SignalCase{"Quit", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once a stop is recorded the module is on its way to end on it: a second one (Ctrl-C typed twice) no longer cuts
// its end steps short, and the module ends on the first.
[[noreturn]] void SecondSignalAfterARecordedStop() {
    prepare_child();
    {
        CFlashSignalHold held;
        ::raise(SIGINT);
    }
    ::raise(SIGTERM);
    std::fputs("the end steps ran\n", stderr);
    EndOnSignal(RecordedFlashStop());
    ::_exit(0);
}

TEST(FlashSignalHold, ASecondSignalWaitsForTheEndOnTheFirst) {
    EXPECT_EXIT(SecondSignalAfterARecordedStop(), ::testing::KilledBySignal(SIGINT), "^the end steps ran\n$");
}

// A signal the module was started with ignored (nohup) never ended it, and still does not.
[[noreturn]] void InheritedIgnoredSignal() {
    ::signal(SIGHUP, SIG_IGN);
    prepare_child();
    ::raise(SIGHUP);
    {
        CFlashSignalHold held;
        ::raise(SIGHUP);
    }
    std::fprintf(stderr, "went on, stop %d recorded\n", RecordedFlashStop());
    ::_exit(3);
}

TEST(FlashSignalHold, AnIgnoredSignalStaysIgnored) {
    EXPECT_EXIT(InheritedIgnoredSignal(), ::testing::ExitedWithCode(3), "^went on, stop 0 recorded\n$");
}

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
    EXPECT_EQ(RecordedFlashStop(), 0);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
