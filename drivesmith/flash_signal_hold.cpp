#include "drivesmith/flash_signal_hold.h"

#include "drivesmith/module_log.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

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
// This thread's holds, and whether it was started within a hold (by a holding thread, or by one started so): while
// either is so the thread keeps the four blocked, and t_codeMask is its mask as the code running in it set it, the
// hold's four left out (see ChangeCodeSignalMask).
thread_local int t_holds = 0;
thread_local bool t_startedInAHold = false;
thread_local sigset_t t_codeMask;

bool keeps_the_hold() { return t_holds > 0 || t_startedInAHold; }

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals) sigaddset(&set, signal);
    return set;
}

using SignalMaskCall = int (*)(int, const sigset_t*, sigset_t*);

// The C library's pthread_sigmask (or a sanitizer's, which wraps it), past the module's own, which changes the code's
// mask (library_system.cpp). Looked up before the module runs anything, by the constructor below.
SignalMaskCall next_signal_mask() {
    static const SignalMaskCall next = [] {
        auto* found = reinterpret_cast<SignalMaskCall>(::dlsym(RTLD_NEXT, "pthread_sigmask"));
        // Never the module's own (which would call back here): the system call itself, as a last resort.
        return found != nullptr ? found : [](int how, const sigset_t* set, sigset_t* old) {
            return ::syscall(SYS_rt_sigprocmask, how, set, old, NSIG / 8) == 0 ? 0 : errno;
        };
    }();
    return next;
}

__attribute__((constructor)) void look_up_the_signal_mask_call() { (void)next_signal_mask(); }

int set_thread_mask(int how, const sigset_t* set, sigset_t* old) { return next_signal_mask()(how, set, old); }

// The thread's mask is the code's, with the four blocked while it keeps the hold.
void apply_code_mask() {
    sigset_t actual = t_codeMask;
    if (keeps_the_hold()) {
        for (int signal : kEndingSignals) sigaddset(&actual, signal);
    }
    set_thread_mask(SIG_SETMASK, &actual, nullptr);
}

// In a child the module's process forked (a library's fork before its exec): the child holds no drive, and what it runs
// gets the mask the library's code had, not the hold's four, which the program and whatever it leaves running would
// otherwise ignore for good.
extern "C" void give_a_forked_child_the_code_mask() {
    if (!keeps_the_hold()) return;
    const sigset_t mask = CallerSignalMask();
    t_holds = 0;
    t_startedInAHold = false;
    set_thread_mask(SIG_SETMASK, &mask, nullptr);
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
    static std::once_flag forks;
    std::call_once(forks, [] { ::pthread_atfork(nullptr, nullptr, give_a_forked_child_the_code_mask); });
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
    m_masked = set_thread_mask(SIG_BLOCK, &ending, &m_previous) == 0;
    if (t_holds++ == 0 && !t_startedInAHold) t_codeMask = m_previous;
}

// The code's mask, not an unblock of the four: a signal the caller held already stays held, and one its code blocked or
// let go during the hold is as it asked. A signal pending for this thread reaches the handler here, while the drive
// still counts as held, and is recorded as such.
CFlashSignalHold::~CFlashSignalHold() {
    // A child forked within the hold gave the hold up.
    if (t_holds > 0) --t_holds;
    if (m_masked) apply_code_mask();
    g_holds.fetch_sub(1);
}

int ChangeCodeSignalMask(int how, const sigset_t* set, sigset_t* old) {
    if (!keeps_the_hold()) return set_thread_mask(how, set, old);
    if (set != nullptr && how != SIG_BLOCK && how != SIG_UNBLOCK && how != SIG_SETMASK) return EINVAL;
    const sigset_t before = t_codeMask;
    if (set != nullptr) {
        sigset_t next = how == SIG_SETMASK ? *set : t_codeMask;
        for (int signal = 1; signal < NSIG; ++signal) {
            if (how == SIG_BLOCK && sigismember(set, signal) == 1) sigaddset(&next, signal);
            if (how == SIG_UNBLOCK && sigismember(set, signal) == 1) sigdelset(&next, signal);
        }
        t_codeMask = next;
        apply_code_mask();
        // What no thread may block (SIGKILL, SIGSTOP, the C library's own signals) stays out of the code's mask too,
        // as the C library keeps it out of a thread's.
        sigset_t actual;
        set_thread_mask(SIG_BLOCK, nullptr, &actual);
        for (int signal = 1; signal < NSIG; ++signal) {
            if (sigismember(&actual, signal) != 1) sigdelset(&t_codeMask, signal);
        }
    }
    if (old != nullptr) *old = before;
    return 0;
}

sigset_t CallerSignalMask() {
    sigset_t mask;
    sigemptyset(&mask);
    set_thread_mask(SIG_BLOCK, nullptr, &mask);
    if (!keeps_the_hold()) return mask;
    // The four as the code set them: blocked by the hold alone, they are the module's way of taking a stop.
    for (int signal : kEndingSignals) {
        if (sigismember(&t_codeMask, signal) == 1) sigaddset(&mask, signal);
        else sigdelset(&mask, signal);
    }
    return mask;
}

bool MaskOutsideHoldsForNewThread(sigset_t& mask) {
    if (!keeps_the_hold()) return false;
    mask = CallerSignalMask();
    return true;
}

void InheritMaskOutsideHolds(const sigset_t& mask) {
    t_startedInAHold = true;
    t_codeMask = mask;
}

CCodeSignalMaskWindow::CCodeSignalMaskWindow() : m_set(false) {
    if (!keeps_the_hold()) return;
    const sigset_t mask = CallerSignalMask();
    m_set = set_thread_mask(SIG_SETMASK, &mask, &m_saved) == 0;
}

CCodeSignalMaskWindow::~CCodeSignalMaskWindow() {
    if (m_set) set_thread_mask(SIG_SETMASK, &m_saved, nullptr);
}
