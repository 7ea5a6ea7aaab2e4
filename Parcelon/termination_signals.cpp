#include "Parcelon/termination_signals.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace parcelon {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the handler records the signal without a lock");

std::atomic<int> g_signal{0};
std::once_flag g_install_once;

extern "C" void record_termination_signal(int signal) {
    int none = 0;
    g_signal.compare_exchange_strong(none, signal);
}

}  // namespace

void defer_termination_signals() {
    std::call_once(g_install_once, [] {
        struct sigaction action {};
        // A handler, not SIG_IGN: an ignored signal would stay ignored in the programs the package starts.
        action.sa_handler = record_termination_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    });
}

int deferred_termination_signal() { return g_signal.load(); }

}  // namespace parcelon
