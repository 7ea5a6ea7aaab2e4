#include "Parcelon/termination_signals.h"

#include "Parcelon/cleanup.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_logger/package_log.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace parcelon {

namespace {

std::once_flag g_install_once;

extern "C" void record_termination_signal(int signal) { sysio::process_stop_signal().record(signal); }

// A console that is gone (a terminal window or ssh session closed under `| tee`) must not end the run either: a
// write to it then fails, and the run goes on to its ending.
extern "C" void ignore_broken_console(int) {}

}  // namespace

void defer_termination_signals() {
    std::call_once(g_install_once, [] {
        // Made before a handler can touch it.
        sysio::StopSignal& stop = sysio::process_stop_signal();
        struct sigaction action {};
        // A handler, not SIG_IGN: an ignored signal would stay ignored in the programs the package starts.
        action.sa_handler = record_termination_signal;
        sigemptyset(&action.sa_mask);
        // Blocking calls go on after the handler; a wait that must end on a stop also waits on the stop's
        // descriptor.
        action.sa_flags = SA_RESTART;
        // SIGQUIT too: Ctrl-\ typed at the terminal reaches the package's group alone while the device module runs
        // (the module never holds the terminal), so the package must pass it on as the stop it is.
        for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
            // Started under nohup, or as a shell's background job: the one who started the run asked for it to go
            // on whatever that signal says, and so it does, down to every program it runs.
            if (sysio::ignored_at_start(signal)) continue;
            stop.set_taken(signal, true);
            ::sigaction(signal, &action, nullptr);
        }
        if (!sysio::ignored_at_start(SIGPIPE)) {
            action.sa_handler = ignore_broken_console;
            ::sigaction(SIGPIPE, &action, nullptr);
        }
        // The package writes to its terminal (the progress dots, a line) while a plug-in or the rollback executable
        // holds the terminal's foreground: with `stty tostop` each such write would stop the whole package. Ignored,
        // the write goes through; the programs the package starts still get SIGTTOU at its default (the spawn
        // helper resets every disposition but those the package started with ignored).
        ::signal(SIGTTOU, SIG_IGN);
    });
}

int deferred_termination_signal() { return sysio::process_stop_signal().signal(); }

bool report_stop(const std::string& function) {
    const int signal = deferred_termination_signal();
    if (signal == 0) return false;
    const std::string text =
        std::string("Interrupted by ") + sysio::signal_name(signal) + ", the run ends as a failure.";
    set_run_interrupted(sysio::signal_name(signal));
    log_message(function + " - " + text, LogKind::DebugOnly);
    log_message(text, LogKind::PackageAndSupport);
    const std::string line = "\n" + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return true;
}

int note_stop_after_update(const std::string& function) {
    const int signal = deferred_termination_signal();
    // The flows ask at more than one point after the update; the first stop is the run's only one.
    static std::atomic<bool> noted{false};
    if (signal == 0 || noted.exchange(true)) return signal;
    const std::string text =
        std::string(sysio::signal_name(signal)) + " came after the update had ended: its result stands.";
    log_message(function + " - " + text, LogKind::DebugOnly);
    log_message(text, LogKind::PackageAndSupport);
    const std::string line = "\n" + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return signal;
}

std::optional<ResultCode> stop_on_signal(RunController& controller, const std::string& function, bool footer) {
    if (!report_stop(function)) return std::nullopt;
    if (footer) write_log_footer(1);
    (void)cleanup_n_exit(controller, 1);
    log_message(function + " - End", LogKind::DebugOnly);
    return 1;
}

}  // namespace parcelon
