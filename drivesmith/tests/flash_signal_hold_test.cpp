// The signals that ask the module to end are recorded, whichever thread of the process the kernel hands them to,
// and end the module only when it says so: while a drive is flashed they wait for its end. Every case that sends a
// signal runs in a child process of the test.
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
    if (::pthread_create(&thread, nullptr, [](void*) -> void* { for (;;) ::pause(); }, nullptr) != 0) {
        std::fputs("the library's thread did not start\n", stderr);
        return;
    }
    ::pthread_detach(thread);
}

// The handler runs in the other thread; wait (boundedly) until it has recorded the signal.
bool recorded_within_a_second() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (RecordedStop() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class HeldSignal : public ::testing::TestWithParam<SignalCase> {};

// A signal that comes while a drive is held: the section runs to its end, the run goes on to its end steps, and the
// module then ends on that signal. With a library's thread in the process, a signal sent to the process goes to
// that thread; without one, raised on the flashing thread (as a library call's kill of its own group arrives), it
// waits there until the section ends.
[[noreturn]] void SignalDuringTheSection(int signal, bool libraryThread) {
    prepare_child();
    if (libraryThread) start_library_thread();
    {
        CFlashSignalHold held;
        if (libraryThread) {
            ::kill(::getpid(), signal);
            if (!recorded_within_a_second()) std::fputs("the signal was not recorded\n", stderr);
        } else {
            ::raise(signal);
        }
        std::fputs("the section ran to its end\n", stderr);
    }
    std::fprintf(stderr, "the end steps ran, stop %d recorded\n", RecordedStop());
    EndOnSignal(RecordedStop());
    std::fputs("the module went on after its end\n", stderr);
    ::_exit(0);
}

std::string section_then_end(int signal) {
    return "^the section ran to its end\nthe end steps ran, stop " + std::to_string(signal) + " recorded\n$";
}

TEST_P(HeldSignal, WaitsForTheEndOfTheSectionWhenALibraryThreadTakesIt) {
    const int signal = GetParam().signal;
    EXPECT_EXIT(SignalDuringTheSection(signal, true), ::testing::KilledBySignal(signal), section_then_end(signal));
}

TEST_P(HeldSignal, WaitsForTheEndOfTheSectionOnTheFlashingThread) {
    const int signal = GetParam().signal;
    EXPECT_EXIT(SignalDuringTheSection(signal, false), ::testing::KilledBySignal(signal), section_then_end(signal));
}

// Outside a section the signal is recorded too, whichever thread takes it, and the process goes on to its next
// checkpoint: before any flash (discovery, the component's install) nothing has been flashed yet; between two
// drives the flashing has begun, so the drives handled are still reported.
[[noreturn]] void SignalOutsideTheSection(int signal, bool afterAFlash) {
    prepare_child();
    start_library_thread();
    if (afterAFlash) CFlashSignalHold held;
    ::kill(::getpid(), signal);
    if (!recorded_within_a_second()) std::fputs("the signal was not recorded\n", stderr);
    std::fprintf(stderr, "went on, stop %d recorded, flash begun %d, during a flash %d\n", RecordedStop(),
                 FlashBegun(), StopCameDuringAFlash());
    EndOnSignal(RecordedStop());
    ::_exit(0);
}

TEST_P(HeldSignal, BeforeAnyFlashIsRecordedAndTheProcessGoesOnToItsCheckpoint) {
    // A child started afresh: in a forked one, a section an earlier case of this process held would count.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int signal = GetParam().signal;
    EXPECT_EXIT(SignalOutsideTheSection(signal, false), ::testing::KilledBySignal(signal),
                "^went on, stop " + std::to_string(signal) + " recorded, flash begun 0, during a flash 0\n$");
}

TEST_P(HeldSignal, BetweenTwoDrivesIsRecordedAsAfterTheFlashingBegan) {
    const int signal = GetParam().signal;
    EXPECT_EXIT(SignalOutsideTheSection(signal, true), ::testing::KilledBySignal(signal),
                "^went on, stop " + std::to_string(signal) + " recorded, flash begun 1, during a flash 0\n$");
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
    EndOnSignal(RecordedStop());
    ::_exit(0);
}

TEST(FlashSignalHold, ASecondSignalWaitsForTheEndOnTheFirst) {
    EXPECT_EXIT(SecondSignalAfterARecordedStop(), ::testing::KilledBySignal(SIGINT), "^the end steps ran\n$");
}

// A checkpoint skips the work it guards once a stop is recorded, and a pause (Ravox 12's activation wait) ends at
// the next whole second after the stop instead of running its course.
[[noreturn]] void CheckpointsAfterAStop() {
    prepare_child();
    std::fprintf(stderr, "before: skip %d\n", SkipForStop("nothing"));
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(::getpid(), SIGTERM);
    });
    const auto start = std::chrono::steady_clock::now();
    const bool whole = SleepUnlessStopped(30);
    const auto waited = std::chrono::steady_clock::now() - start;
    stopper.join();
    std::fprintf(stderr, "pause whole %d, within two seconds %d, skip %d\n", whole,
                 waited < std::chrono::seconds(2), SkipForStop("the rest"));
    ::_exit(0);
}

TEST(FlashSignalHold, CheckpointsAndPausesGiveWayToARecordedStop) {
    EXPECT_EXIT(CheckpointsAfterAStop(), ::testing::ExitedWithCode(0),
                "^before: skip 0\npause whole 0, within two seconds 1, skip 1\n$");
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
    std::fprintf(stderr, "went on, stop %d recorded\n", RecordedStop());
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
    EXPECT_EQ(RecordedStop(), 0);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
