#include "drivesmith/flash_signal_hold.h"

#include "drivesmith/module_log.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The first stop: its signal number, with kDuringFlash when it came while a drive was held. The handler changes it
// with one compare-and-swap from 0 only, so the first stop is kept whichever thread takes which signal.
constexpr int kDuringFlash = 1 << 8;
static_assert(NSIG < kDuringFlash, "a signal number never reads as the flag");
static_assert(std::atomic<int>::is_always_lock_free, "the handler changes the record without a lock");
std::atomic<int> g_stop{0};
// Drives held right now (CFlashSignalHold objects alive), and whether any ever was.
std::atomic<int> g_holds{0};
std::atomic<bool> g_flashBegun{false};
// This thread's holds, and its mask before the outermost of them.
thread_local int t_holds = 0;
thread_local sigset_t t_maskOutsideHolds;
// A thread started within a hold (by a holding thread, or by one started so): its mask without the hold.
thread_local bool t_startedInAHold = false;
thread_local sigset_t t_maskWithoutTheHold;

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals) sigaddset(&set, signal);
    return set;
}

// Async-signal-safe: atomics only.
extern "C" void on_ending_signal(int signal) {
    const int savedErrno = errno;
    int none = 0;
    g_stop.compare_exchange_strong(none, signal | (g_holds.load() > 0 ? kDuringFlash : 0));
    errno = savedErrno;
}

extern "C" void on_broken_pipe(int) {}

}  // namespace

void TakeBrokenPipesAsWriteErrors() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

void InstallFlashSignalHandlers() {
    for (int signal : kEndingSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        // What the module was started with decides: an ignored signal never ended it, and must not begin to.
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        // The other three wait while the handler runs.
        action.sa_mask = ending_signals();
        // A call that a recorded signal interrupts goes on rather than failing.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
}

int RecordedStop() { return g_stop.load() & ~kDuringFlash; }

bool FlashBegun() { return g_flashBegun.load(); }

bool StopCameDuringAFlash() { return (g_stop.load() & kDuringFlash) != 0; }

bool SkipForStop(const std::string& work) {
    const int signal = RecordedStop();
    if (signal == 0) return false;
    ModuleLog("INFO: Signal " + std::to_string(signal) + " received; " + work + " skipped");
    return true;
}

void EndOnSignal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::raise(signal);
    // Raised while blocked (in a hold), it stays pending for this thread until here.
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

bool SleepUnlessStopped(int seconds) {
    for (int left = seconds; left > 0; --left) {
        if (RecordedStop() != 0) return false;
        CPlatformLayer::Sleep(1);
    }
    return true;
}

CFlashSignalHold::CFlashSignalHold() : m_masked(false) {
    g_flashBegun.store(true);
    g_holds.fetch_add(1);
    const sigset_t ending = ending_signals();
    sigemptyset(&m_previous);
    m_masked = ::pthread_sigmask(SIG_BLOCK, &ending, &m_previous) == 0;
    if (t_holds++ == 0) t_maskOutsideHolds = m_previous;
}

// The previous mask, not an unblock of the four: a signal the caller held already stays held. A signal pending for
// this thread reaches the handler here, while the drive still counts as held, and is recorded as such.
CFlashSignalHold::~CFlashSignalHold() {
    if (m_masked) ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    --t_holds;
    g_holds.fetch_sub(1);
}

sigset_t CallerSignalMask() {
    sigset_t mask;
    sigemptyset(&mask);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (t_holds == 0 && !t_startedInAHold) return mask;
    const sigset_t& outside = t_holds > 0 ? t_maskOutsideHolds : t_maskWithoutTheHold;
    // Blocked for the command only where the code blocked it itself: a thread started within a hold may have
    // unblocked one since.
    for (int signal : kEndingSignals) {
        if (sigismember(&mask, signal) == 1 && sigismember(&outside, signal) == 1) sigaddset(&mask, signal);
        else sigdelset(&mask, signal);
    }
    return mask;
}

bool MaskOutsideHoldsForNewThread(sigset_t& mask) {
    if (t_holds == 0 && !t_startedInAHold) return false;
    mask = CallerSignalMask();
    return true;
}

void InheritMaskOutsideHolds(const sigset_t& mask) {
    t_startedInAHold = true;
    t_maskWithoutTheHold = mask;
}
