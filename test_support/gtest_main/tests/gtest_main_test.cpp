#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

namespace {

// Run as CTest lists it, and once more started with the stops ignored and some signals blocked, as a background job
// of a script would start it (the test gtest_main_tests.StartedWithStopsIgnored): the cases see a shell prompt's
// dispositions either way.
TEST(TestExecutableStart, EverySignalIsAtItsDefaultAndNoneBlocked) {
    sigset_t blocked;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &blocked), 0);
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGUSR1, SIGTSTP, SIGTTOU}) {
        SCOPED_TRACE(::strsignal(signal));
        struct sigaction current {};
        ASSERT_EQ(::sigaction(signal, nullptr, &current), 0);
        EXPECT_FALSE(!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN);
        EXPECT_FALSE(sysio::ignored_at_start(signal));
        EXPECT_EQ(sigismember(&blocked, signal), 0);
    }
    EXPECT_EQ(::getenv("ZPKG_TEST_SIGNALS_RESET"), nullptr);
}

TEST(TestExecutableStart, AProgramACaseStartsIsEndedByTheStopsItSends) {
    for (const char* stop : {"INT", "QUIT"}) {
        SCOPED_TRACE(stop);
        const auto result = sysio::spawn({"/bin/sh", "-c", std::string("kill -") + stop + " $$; exit 0"});
        ASSERT_TRUE(result.started);
        ASSERT_TRUE(WIFSIGNALED(result.wait_status)) << "status " << result.wait_status;
        EXPECT_EQ(WTERMSIG(result.wait_status), std::string(stop) == "INT" ? SIGINT : SIGQUIT);
    }
}

}  // namespace
