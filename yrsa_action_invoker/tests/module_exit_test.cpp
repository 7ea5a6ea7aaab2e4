// How the actions name a device module's end: the status texts and the cause a failed run is reported with.
#include "yrsa_action_invoker/module_exit.h"

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_action_invoker/module_runner.h"

#include <gtest/gtest.h>

#include <signal.h>

using namespace parcelon;

TEST(ExitStatusText, NamesEveryEndInWords) {
    struct Case {
        int wait_status;
        const char* text;
    };
    const Case cases[] = {
        {3 << 8, "exit status: 3"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
        // A child reaped elsewhere (its start script) has ended, but how is not known.
        {sysio::kUnreadWaitStatus, "status: unknown (it could not be read)"},
    };
    for (const Case& c : cases) EXPECT_EQ(exit_status_text(c.wait_status), c.text) << c.wait_status;
}

// A module that exited on its own is named by its last line on standard error (its own account, such as a document it
// could not write). One that did not end on its own is named by what ended it: its standard error then last holds
// whatever it or a helper wrote before, maybe long before the time-out or the crash.
TEST(ModuleFailureCause, IsTheModulesOwnLastLineOnlyWhereItExitedOnItsOwn) {
    const std::string helper_line = "qulmtulseninstall.sh: component installed\n";
    const std::string own_line = "Drivesmith: the result document could not be written: update.xml: No space left on "
                                 "device";
    struct Case {
        const char* what;
        ModuleRunStatus status;
        int wait_status;
        std::string module_crash;
        std::string stderr_bytes;
        std::string cause;
    };
    const Case cases[] = {
        {"exited 1 in its own words", ModuleRunStatus::Completed, 1 << 8, "", helper_line + own_line + "\n", own_line},
        {"exited without a word", ModuleRunStatus::Completed, 0, "", "", "exit status: 0"},
        {"killed at its time-out", ModuleRunStatus::TimedOut, SIGKILL, "", helper_line,
         "it did not end within its time-out"},
        {"killed at its time-out, gone without its end", ModuleRunStatus::TimedOut, SIGKILL, "signal: 9 (SIGKILL)",
         helper_line, "it did not end within its time-out"},
        {"killed", ModuleRunStatus::Completed, SIGKILL, "", helper_line, "signal: 9 (SIGKILL)"},
        {"crashed, its status read", ModuleRunStatus::Completed, SIGSEGV, "signal: 11 (SIGSEGV)", helper_line,
         "signal: 11 (SIGSEGV)"},
        {"crashed, reaped by its start script", ModuleRunStatus::Completed, sysio::kUnreadWaitStatus,
         "its end status could not be read", helper_line, "its end status could not be read"},
        // The start script's own exit says nothing of the module that crashed under it.
        {"crashed under a start script that exited 0", ModuleRunStatus::Completed, 0, "signal: 6 (SIGABRT)",
         helper_line, "signal: 6 (SIGABRT)"},
        {"status unread, no crash named", ModuleRunStatus::Completed, sysio::kUnreadWaitStatus, "", helper_line,
         "status: unknown (it could not be read)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleRunResult run;
        run.status = c.status;
        run.wait_status = c.wait_status;
        run.module_crash = c.module_crash;
        run.stderr_bytes = c.stderr_bytes;
        EXPECT_EQ(module_failure_cause(run), c.cause);
    }
}
