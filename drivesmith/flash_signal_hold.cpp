#include "drivesmith/flash_signal_hold.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// One word the handler reads and changes with compare-and-swap only, so that it never races the thread that starts
// or ends a hold: 0 no drive held; kHeld a drive held, nothing received; a signal number: a stop recorded (during
// a hold, which may still last); kEnding | signal: a handler is taking the default action of that signal.
constexpr int kFree = 0;
constexpr int kHeld = 1 << 8;
constexpr int kEnding = 1 << 9;
static_assert(NSIG < kHeld, "a signal number never reads as a state flag");
static_assert(std::atomic<int>::is_always_lock_free, "the handler changes the state without a lock");

std::atomic<int> g_state{kFree};

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals) sigaddset(&set, signal);
    return set;
}

// Async-signal-safe: sigaction, raise and pthread_sigmask only. Raised while the signal is still blocked (inside
// its handler), it stays pending for this thread until the unblock, which delivers it with the default action.
void take_default_action(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

extern "C" void on_ending_signal(int signal) {
    const int savedErrno = errno;
    int state = g_state.load();
    for (;;) {
        if (state == kFree) {
            // Claimed before acting, so that no hold can begin while the process is on its way out.
            if (g_state.compare_exchange_weak(state, kEnding | signal)) {
                take_default_action(signal);
                break;
            }
        } else if (state == kHeld) {
            if (g_state.compare_exchange_weak(state, signal)) break;
        } else {
            break;  // a stop is recorded already, or another thread is ending the process
        }
    }
    errno = savedErrno;
}

}  // namespace

void InstallFlashSignalHandlers() {
    for (int signal : kEndingSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        // What the module was started with decides: an ignored signal never ended it, and must not begin to.
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        // The other three wait while the handler runs, so that two stops never race over the state.
        action.sa_mask = ending_signals();
        // A library call that a recorded signal interrupts in another thread goes on rather than failing.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
}

int RecordedFlashStop() {
    const int state = g_state.load();
    return state > kFree && state < kHeld ? state : 0;
}

void EndOnSignal(int signal) { take_default_action(signal); }

CFlashSignalHold::CFlashSignalHold() : m_masked(false), m_owner(false) {
    int state = kFree;
    m_owner = g_state.compare_exchange_strong(state, kHeld);
    // Another thread's handler is ending the process: no drive may be started now.
    if (!m_owner && (state & kEnding) != 0) take_default_action(state & ~kEnding);
    const sigset_t ending = ending_signals();
    sigemptyset(&m_previous);
    m_masked = ::pthread_sigmask(SIG_BLOCK, &ending, &m_previous) == 0;
}

// The previous mask, not an unblock of the four: a signal the caller held already stays held. A signal pending for
// this thread reaches the handler here, while the drive still counts as held, and is recorded.
CFlashSignalHold::~CFlashSignalHold() {
    if (m_masked) ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    if (m_owner) {
        int state = kHeld;
        g_state.compare_exchange_strong(state, kFree);
    }
}
