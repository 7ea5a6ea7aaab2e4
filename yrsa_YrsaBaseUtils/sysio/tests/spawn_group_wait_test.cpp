// Waiting for a child's whole process group: the child's own end ends the wait, what it left is ended, and every
// process adopted on the way is reaped, also while other callers start and wait for children of their own.
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sysio::spawn;
using sysio::SpawnOptions;

namespace {

// The pid a child wrote to the file, as /proc names it.
std::string pid_in(const std::string& file) {
    const std::string text = zpkg_test::read_file_or_empty(file);
    return text.substr(0, text.find('\n'));
}

// True once the process is gone for good: not even a zombie waiting to be reaped.
bool reaped_within(const std::string& pid, std::chrono::milliseconds limit) {
    if (pid.empty()) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (zpkg_test::exists("/proc/" + pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

SpawnOptions group_wait_options(std::chrono::milliseconds timeout, std::chrono::milliseconds grace) {
    SpawnOptions options;
    options.timeout = timeout;
    options.end_at_child_exit = true;
    options.wait_for_group = true;
    options.leftover_grace = grace;
    return options;
}

}  // namespace

// The child's own end is the end of the wait and its result stands: what it left in its group is asked to end
// (SIGTERM) and killed only once the grace has passed, never held on to until the time-out.
TEST(SpawnGroupWait, ChildsOwnEndEndsTheWaitAndItsLeftoversAreEndedAfterAShortGrace) {
    struct Case {
        const char* name;
        const char* leftover;  // shell run in the background of the child, in its group
        bool asked;
        bool killed;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        {"nothing left", "", false, false, 0ms},
        {"a leftover that ends when asked", "sleep 30 &", true, false, 0ms},
        // (Ignoring it from its start: the ask may come before a trap of its own could be set.)
        {"a leftover that ignores the ask", "trap '' TERM; sh -c 'while :; do sleep 0.05; done' &", true, true, 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        const std::string script =
            *c.leftover ? std::string(c.leftover) + " echo $! > " + dir / "left" + "; exit 5" : "exit 5";
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", script}, group_wait_options(20s, 500ms));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code(), 5);
        EXPECT_EQ(r.leftovers_asked, c.asked);
        EXPECT_EQ(r.leftovers_killed, c.killed);
        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LT(elapsed, 3s);
        if (*c.leftover) {
            EXPECT_TRUE(reaped_within(pid_in(dir / "left"), 2000ms));
        }
    }
}

// A child that ended on the stop passed on to it may be a start script whose real program still finishes its work:
// the group is waited for within the time-out. Anything of it that writes past the bound of the copied output then
// is killed, the whole group, even with the child itself gone already.
TEST(SpawnGroupWait, GroupOfAChildEndedByTheStopIsWaitedForAndKilledPastTheOutputBound) {
    struct Case {
        const char* name;
        const char* work;  // what the child's helper does once the stop came (DIR: the scratch folder)
        bool over_bound;
    };
    const Case cases[] = {
        {"work that ends", "sleep 0.3; echo done > DIR/work", false},
        {"work that writes past the bound", "echo $$ > DIR/work; head -c 3000 /dev/zero; exec sleep 30", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        std::string work = c.work;
        work.replace(work.find("DIR"), 3, dir.path());
        sysio::StopSignal stop;
        SpawnOptions options = group_wait_options(20s, 0ms);
        options.forward_stop = &stop;
        sysio::UniqueFd copy(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        ASSERT_TRUE(copy);
        options.stdout_copy_fd = copy.get();
        options.stdout_copy_limit = 1000;
        // The helper takes the stop as the real module does: it goes on with its work; the child dies of it.
        const std::string script = "trap '' TERM; sh -c 'sleep 0.2; " + work + "' & trap - TERM; touch " +
                                   dir / "ready" + "; wait";
        std::thread recorder([&] {
            for (int i = 0; i < 500 && !zpkg_test::exists(dir / "ready"); ++i) std::this_thread::sleep_for(10ms);
            stop.record(SIGTERM);
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", script}, options);
        recorder.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal(), SIGTERM);
        EXPECT_FALSE(r.leftovers_asked);
        EXPECT_EQ(r.stdout_copy_over_limit, c.over_bound);
        if (c.over_bound) {
            EXPECT_TRUE(reaped_within(pid_in(dir / "work"), 2000ms));
        } else {
            EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "work"), "done\n");
        }
    }
}

// Waiting for a group makes the caller a child subreaper for as long: what it adopts meanwhile and that leaves the
// group (an agent in a session of its own) is reaped too once it ends, rather than left a zombie of the caller's;
// and once the wait is over the caller adopts nothing any more.
TEST(SpawnGroupWait, EveryProcessAdoptedOnTheWayIsReaped) {
    zpkg_test::ScratchDir dir;
    // The child ends once the agent has its session.
    auto r = spawn({"sh", "-c", "setsid sh -c ': > " + dir / "ready" + "; sleep 0.5' < /dev/null > /dev/null 2>&1 & echo $! > " +
                                    dir / "agent" + "; while [ ! -e " + dir / "ready" + " ]; do sleep 0.01; done"},
                   group_wait_options(20s, 0ms));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_FALSE(r.leftovers_asked);  // the agent left the group
    EXPECT_TRUE(reaped_within(pid_in(dir / "agent"), 3000ms));
    int subreaper = -1;
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0), 0);
    EXPECT_EQ(subreaper, 0);
}

// The spawn helper reaps the children it starts and the process reaps what it adopted, in whichever threads: a
// caller waiting for a group (and then reaping what it adopted) never reaps a child another caller started and
// waits for, whose exit status stays its own.
TEST(SpawnGroupWait, ConcurrentCallersEachKeepTheirOwnChildren) {
    zpkg_test::ScratchDir dir;
    std::atomic<bool> done{false};
    std::thread group_waits([&] {
        for (int i = 0; i < 10; ++i) {
            const std::string ready = dir / ("ready" + std::to_string(i));
            spawn({"sh", "-c", "setsid sh -c ': > " + ready + "; sleep 0.05' < /dev/null > /dev/null 2>&1 & "
                                "while [ ! -e " + ready + " ]; do sleep 0.01; done"},
                  group_wait_options(20s, 0ms));
        }
        done = true;
    });
    int runs = 0;
    while (!done || runs < 5) {
        auto r = spawn({"sh", "-c", "sleep 0.1; exit 7"});
        EXPECT_EQ(r.exit_code(), 7);
        ++runs;
    }
    group_waits.join();
}
