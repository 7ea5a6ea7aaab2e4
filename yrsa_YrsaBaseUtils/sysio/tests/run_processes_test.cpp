// Which processes a run is made of, and which of them a stop is passed on to, over a process table built here (a
// package waiting as a subreaper, a start script, timeout's group, the module's helper, an agent, adopted orphans);
// and how a process's own handler for a signal is read.
#include "yrsa_YrsaBaseUtils/sysio/run_processes.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sysio::ProcessEntry;

namespace {

ProcessEntry process(pid_t pid, pid_t parent, pid_t group, pid_t session, uint64_t start, char state = 'S') {
    ProcessEntry entry;
    entry.pid = pid;
    entry.stat.state = state;
    entry.stat.parent = parent;
    entry.stat.group = group;
    entry.stat.session = session;
    entry.stat.start_time = start;
    return entry;
}

// The package (100, session 50) started a start script (200) at tick 1000, which runs the module under timeout (201,
// in a group of its own with the module 202); the module runs an uninstall script in a group of its own (203, with its
// child 204) and a start script's agent left the session (205, with its child 206). The package also adopted a
// leftover of the run (210) and, before the run, a helper of an earlier run's (211); another thread of the package
// started a program of its own (212, with its child 213). An adopted process of the run ended and waits to be reaped
// (214), as does a child of the script (215, the script's own to reap). 300 is nobody's.
const std::vector<ProcessEntry> kTable = {
    process(100, 1, 100, 50, 10),
    process(200, 100, 200, 50, 1000),
    process(201, 200, 201, 50, 1001),
    process(202, 201, 201, 50, 1002),
    process(203, 202, 203, 50, 1100),
    process(204, 203, 203, 50, 1101),
    process(205, 200, 205, 205, 1003),
    process(206, 205, 205, 205, 1004),
    process(210, 100, 200, 50, 1200),
    process(211, 100, 211, 50, 500),
    process(212, 100, 212, 50, 1300),
    process(213, 212, 212, 50, 1301),
    process(214, 100, 200, 50, 1400, 'Z'),
    process(215, 200, 200, 50, 1500, 'Z'),
    process(300, 1, 300, 50, 1600),
};

const sysio::RunScope kScope{.reaper = 100, .session = 50, .first = 200, .first_start = 1000};

const sysio::RunJudge kJudge{.started_elsewhere = [](pid_t pid) { return pid == 212; }, .carries_mark = nullptr};

std::set<pid_t> as_set(const std::vector<pid_t>& pids) { return {pids.begin(), pids.end()}; }

}  // namespace

// The run is the package's subtree through its first process and the orphans it adopted since, whatever process
// group they are in, as long as they stay in the session: not an agent that left it, not what another starter of
// the package's or an earlier run left, not a process that has ended. Ended orphans are the package's to reap.
TEST(RunProcesses, TheRunIsThePackagesSubtreeInItsSessionWhateverTheGroup) {
    const sysio::RunProcesses found = sysio::run_processes(kTable, kScope, kJudge);
    EXPECT_EQ(as_set(found.live), (std::set<pid_t>{200, 201, 202, 203, 204, 210}));
    EXPECT_EQ(found.ended_children, std::vector<pid_t>{214});

    // Once the first process has gone, what it left is the package's, and still the run's.
    std::vector<ProcessEntry> orphaned;
    for (ProcessEntry entry : kTable) {
        if (entry.pid == 200) continue;
        if (entry.stat.parent == 200) entry.stat.parent = 100;
        orphaned.push_back(entry);
    }
    EXPECT_EQ(as_set(sysio::run_processes(orphaned, kScope, kJudge).live),
              (std::set<pid_t>{201, 202, 203, 204, 210}));
}

// A main process of the run (the device module, which made itself known) is the run's in whatever session: a start
// script may run it under setsid, and what it starts in its own session is the run's too; what it detached into yet
// another session is not. Unknown, a module in a session of its own is taken for a daemon.
TEST(RunProcesses, AMainProcessIsTheRunsInASessionOfItsOwn) {
    std::vector<ProcessEntry> table = kTable;
    // The start script ran the module under setsid (220, its own session), which runs a helper (221) and detached an
    // agent (222) into another session.
    table.push_back(process(220, 200, 220, 220, 1005));
    table.push_back(process(221, 220, 221, 220, 1006));
    table.push_back(process(222, 220, 222, 222, 1007));
    sysio::RunScope scope = kScope;
    EXPECT_EQ(as_set(sysio::run_processes(table, scope, kJudge).live), (std::set<pid_t>{200, 201, 202, 203, 204, 210}));
    scope.mains = {220};
    EXPECT_EQ(as_set(sysio::run_processes(table, scope, kJudge).live),
              (std::set<pid_t>{200, 201, 202, 203, 204, 210, 220, 221}));
    // Orphaned once its start script has gone, it is still the run's.
    for (ProcessEntry& entry : table) {
        if (entry.stat.parent == 200) entry.stat.parent = 100;
    }
    table.erase(std::remove_if(table.begin(), table.end(), [](const ProcessEntry& e) { return e.pid == 200; }),
                table.end());
    EXPECT_EQ(as_set(sysio::run_processes(table, scope, kJudge).live),
              (std::set<pid_t>{201, 202, 203, 204, 210, 220, 221}));
}

// An orphan the package adopted that started in the first process's clock tick cannot be placed by its start time:
// where the run has a mark, it is the run's only when it carries it (a child the package forked just before the module
// does not).
TEST(RunProcesses, AnOrphanOfTheFirstProcesssTickIsTheRunsByItsMark) {
    std::vector<ProcessEntry> table = kTable;
    table.push_back(process(230, 100, 230, 50, 1000));
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "carries the mark" : "does not");
        const sysio::RunJudge judge{.started_elsewhere = kJudge.started_elsewhere,
                                    .carries_mark = [&](pid_t pid) { return marked && pid == 230; }};
        EXPECT_EQ(as_set(sysio::run_processes(table, kScope, judge).live).contains(230), marked);
    }
    // A run without a mark takes it, as a start script's first background job most often starts in that tick.
    EXPECT_TRUE(as_set(sysio::run_processes(table, kScope, kJudge).live).contains(230));
}

// The groups a last kill may reach whole: those of the run's processes that hold no other live process, and never the
// package's own. An ended process of the run counts: a chain that forks faster than the table is read may show nothing
// else.
TEST(RunProcesses, TheGroupsThatAreTheRunsAlone) {
    EXPECT_EQ(as_set(sysio::run_processes(kTable, kScope, kJudge).groups), (std::set<pid_t>{200, 201, 203}));
    const std::vector<ProcessEntry> only_ended = {process(100, 1, 100, 50, 10), process(250, 100, 250, 50, 1500, 'Z')};
    const sysio::RunProcesses chain = sysio::run_processes(only_ended, kScope, kJudge);
    EXPECT_TRUE(chain.live.empty());
    EXPECT_EQ(chain.ended_children, std::vector<pid_t>{250});
    EXPECT_EQ(chain.groups, std::vector<pid_t>{250});
    std::vector<ProcessEntry> table = kTable;
    // A process outside the run in the uninstall script's group, and a leftover that joined the package's group.
    table.push_back(process(240, 300, 203, 50, 900));
    table.push_back(process(241, 100, 100, 50, 1500));
    const sysio::RunProcesses found = sysio::run_processes(table, kScope, kJudge);
    EXPECT_TRUE(as_set(found.live).contains(241));
    EXPECT_EQ(as_set(found.groups), (std::set<pid_t>{200, 201}));
    // A leftover read while it passes to the package (its parent gone from the table, itself not yet the package's)
    // tells nothing of its group, which stays the run's.
    table = kTable;
    table.push_back(process(242, 299, 201, 50, 1500));
    EXPECT_EQ(as_set(sysio::run_processes(table, kScope, kJudge).groups), (std::set<pid_t>{200, 201, 203}));
}

// A signal reaches the process the table listed, through a descriptor taken when it is sent, and nothing else: not
// a process that now has that number (another start time), nor one that left the session it was listed in.
TEST(RunProcesses, ASignalReachesOnlyTheProcessAsItWasListed) {
    struct Case {
        const char* name;
        uint64_t start_offset;
        bool other_session;
        bool sent;
    };
    const Case cases[] = {
        {"as listed", 0, false, true},
        {"another process at that number", 1, false, false},
        {"left the session it was listed in", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sysio::DetachedStart started = sysio::spawn_no_wait({"sleep", "30"});
        ASSERT_TRUE(started.started);
        const std::optional<sysio::ProcessStat> stat = sysio::read_process_stat(started.pid);
        ASSERT_TRUE(stat);
        ProcessEntry listed{started.pid, *stat};
        listed.stat.start_time += c.start_offset;
        if (c.other_session) listed.stat.session += 1;
        EXPECT_EQ(sysio::signal_listed(listed, SIGTERM), c.sent);
        // Reaped with its status: SIGTERM where it was sent, else the test's own kill.
        if (!c.sent) ::kill(started.pid, SIGKILL);
        const int status = sysio::wait_for_detached(started.pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.sent ? SIGTERM : SIGKILL);
    }
}

// A stop reaches every process of the run, but those that a process of the run taking the signal itself put in a
// group other than its own: that process decides for them.
TEST(RunProcesses, AStopPassesOnToAllButWhatAProcessThatTakesItShields) {
    struct Case {
        const char* name;
        std::set<pid_t> taking;
        std::set<pid_t> told;
    };
    const Case cases[] = {
        {"nobody takes it", {}, {200, 201, 202, 203, 204, 210}},
        // The module shields its uninstall script; timeout shares its group with the module, which is told too.
        {"timeout and the module take it", {201, 202}, {200, 201, 202, 210}},
        // A start script with a trap of its own decides for timeout's group; an adopted leftover is no child of it.
        {"the start script takes it", {200}, {200, 210}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto takes = [&](pid_t pid) { return c.taking.contains(pid); };
        EXPECT_EQ(as_set(sysio::stop_recipients(kTable, kScope, kJudge, takes)), c.told);
    }
}

// A handler of the process's own, as its status file shows it: not an ignored signal, nor one at its default.
TEST(RunProcesses, TakesASignalWhenItHasAHandlerOfItsOwn) {
    zpkg_test::ScratchDir dir;
    const std::string ready = dir / "ready";
    const sysio::DetachedStart started = sysio::spawn_no_wait(
        {"sh", "-c", "trap 'exit 0' TERM; trap '' HUP; : > " + ready + "; while :; do sleep 0.05; done"});
    ASSERT_TRUE(started.started);
    for (int i = 0; i < 500 && !zpkg_test::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(sysio::takes_signal(started.pid, SIGTERM));
    EXPECT_FALSE(sysio::takes_signal(started.pid, SIGHUP));
    EXPECT_FALSE(sysio::takes_signal(started.pid, SIGQUIT));
    ::kill(started.pid, SIGTERM);
    sysio::wait_for_detached(started.pid);
    EXPECT_FALSE(sysio::takes_signal(started.pid, SIGTERM));
}

// Who takes the stop itself, and so decides for the groups it made: one that handles the signal and leaves none of
// the stops at its default (the device module, timeout), not a shell that catches SIGINT only while it waits for its
// command, nor a program with a handler for one stop alone.
TEST(RunProcesses, DecidesTheStopWhenItHandlesEveryStopItDoesNotIgnore) {
    struct Case {
        const char* name;
        std::string script;  // after it, the process waits
        std::set<int> decides;
    };
    const Case cases[] = {
        {"a handler for every stop", "trap 'exit 0' HUP INT QUIT TERM", {SIGHUP, SIGINT, SIGQUIT, SIGTERM}},
        {"handlers for some, the others ignored", "trap 'exit 0' HUP TERM; trap '' INT QUIT", {SIGHUP, SIGTERM}},
        {"a handler for SIGTERM alone", "trap 'exit 0' TERM", {}},
        {"a shell waiting for its command", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sysio::DetachedStart started = sysio::spawn_no_wait({"sh", "-c", c.script + "\nsleep 30; exit $?"});
        ASSERT_TRUE(started.started);
        const std::string children = "/proc/" + std::to_string(started.pid) + "/task/" +
                                     std::to_string(started.pid) + "/children";
        auto waits_for_sleep = [&] {
            std::string listed;
            return sysio::read_file(children, listed) == 0 && !listed.empty();
        };
        for (int i = 0; i < 500 && !waits_for_sleep(); ++i) std::this_thread::sleep_for(10ms);
        if (c.script.empty()) {
            // The shell catches SIGINT while it waits (to see whether its command died of it): what the case shows.
            for (int i = 0; i < 500 && !sysio::takes_signal(started.pid, SIGINT); ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(sysio::takes_signal(started.pid, SIGINT));
        }
        for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
            EXPECT_EQ(sysio::decides_stop(started.pid, signal), c.decides.contains(signal)) << signal;
        ::kill(started.pid, SIGKILL);
        sysio::wait_for_detached(started.pid);
    }
}
