// Waiting for a child's whole run: every process it started in the caller's session, whatever its process group. The
// child's end with its result there ends the run's work, what it left is ended, a stop and a kill reach all of it, and
// every process adopted on the way is reaped, also while other callers start and wait for children of their own.
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

#include "test_support/fs_helpers.h"
#include "test_support/python3.h"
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

SpawnOptions run_wait_options(std::chrono::milliseconds timeout, std::chrono::milliseconds grace) {
    SpawnOptions options;
    options.timeout = timeout;
    options.end_at_child_exit = true;
    options.wait_for_run = true;
    options.leftover_grace = grace;
    return options;
}

// Replaces every "DIR" in the text with the folder.
std::string in_dir(std::string text, const zpkg_test::ScratchDir& dir) {
    for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.path());
    return text;
}

// A program in the folder that runs its arguments in a process group of its own, in the same session (as coreutils'
// timeout puts its command, but passing nothing on); its path.
std::string own_group_runner(const zpkg_test::ScratchDir& dir) {
    const std::string path = dir / "own_group";
    zpkg_test::write_file(
        path, "#!" + zpkg_test::python3() + "\nimport os, sys\nos.setpgid(0, 0)\nos.execvp(sys.argv[1], sys.argv[1:])\n",
        0755);
    return path;
}

bool within(const std::string& file, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!zpkg_test::exists(file)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

// Without a document to wait for, the child's own end is the end of the run's work and its result stands: what it
// left is asked to end (SIGTERM) and killed only once the grace has passed, never held on to until the time-out.
TEST(SpawnRunWait, ChildsOwnEndEndsTheWaitAndItsLeftoversAreEndedAfterAShortGrace) {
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
        auto r = spawn({"sh", "-c", script}, run_wait_options(20s, 500ms));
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
// the run is waited for within the time-out. Anything of it that writes past the bound of the copied output then is
// killed, the whole run, even with the child itself gone already.
TEST(SpawnRunWait, RunOfAChildEndedByTheStopIsWaitedForAndKilledPastTheOutputBound) {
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
        SpawnOptions options = run_wait_options(20s, 0ms);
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

// Waiting for a run makes the caller a child subreaper for as long: what it adopts meanwhile and that leaves the
// run (an agent in a session of its own) is reaped too once it ends, rather than left a zombie of the caller's;
// and once the wait is over the caller adopts nothing any more.
TEST(SpawnRunWait, EveryProcessAdoptedOnTheWayIsReaped) {
    zpkg_test::ScratchDir dir;
    // The child ends once the agent has its session.
    auto r = spawn({"sh", "-c", "setsid sh -c ': > " + dir / "ready" + "; sleep 0.5' < /dev/null > /dev/null 2>&1 & echo $! > " +
                                    dir / "agent" + "; while [ ! -e " + dir / "ready" + " ]; do sleep 0.01; done"},
                   run_wait_options(20s, 0ms));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_FALSE(r.leftovers_asked);  // the agent left the run
    EXPECT_TRUE(reaped_within(pid_in(dir / "agent"), 3000ms));
    int subreaper = -1;
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0), 0);
    EXPECT_EQ(subreaper, 0);
}

// The spawn helper reaps the children it starts and the process reaps what it adopted, in whichever threads: a
// caller waiting for a run (and then reaping what it adopted) never reaps a child another caller started and
// waits for, whose exit status stays its own.
TEST(SpawnRunWait, ConcurrentCallersEachKeepTheirOwnChildren) {
    zpkg_test::ScratchDir dir;
    std::atomic<bool> done{false};
    std::thread group_waits([&] {
        for (int i = 0; i < 10; ++i) {
            const std::string ready = dir / ("ready" + std::to_string(i));
            spawn({"sh", "-c", "setsid sh -c ': > " + ready + "; sleep 0.05' < /dev/null > /dev/null 2>&1 & "
                                "while [ ! -e " + ready + " ]; do sleep 0.01; done"},
                  run_wait_options(20s, 0ms));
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

// A stop reaches every process of the run, whatever process group it moved into (under coreutils' timeout, or a
// group of its own without anyone passing the stop on), never an agent in a session of its own; and the run is over
// only once the real program, told, has written its document, and what is left of it has ended.
TEST(SpawnRunWait, StopReachesTheRunInEveryGroupAndTheRunEndsWithItsDocument) {
    const std::pair<const char*, const char*> cases[] = {
        {"under timeout", "timeout 30 sh DIR/module.sh; exit $?"},
        {"in a group of its own", "DIR/own_group sh DIR/module.sh; exit $?"},
    };
    for (const auto& [name, runs_module] : cases) {
        SCOPED_TRACE(name);
        zpkg_test::ScratchDir dir;
        own_group_runner(dir);
        zpkg_test::write_file(dir / "module.sh",
                              in_dir("trap 'told=1' TERM; : > DIR/ready; while [ -z \"$told\" ]; do sleep 0.05; done; "
                                     "sleep 0.3; echo whole > DIR/doc.tmp; mv DIR/doc.tmp DIR/doc; sleep 0.2; "
                                     "echo ended > DIR/ended\n",
                                     dir));
        const std::string agent =
            in_dir("setsid sh -c 'trap \"echo told > DIR/agent.told\" TERM; echo $$ > DIR/agent; sleep 3' < /dev/null "
                   "> /dev/null 2>&1 & ",
                   dir);
        sysio::StopSignal stop;
        SpawnOptions options = run_wait_options(20s, 2000ms);
        options.forward_stop = &stop;
        options.document_ready = [&] { return zpkg_test::exists(dir / "doc"); };
        std::thread recorder([&] {
            within(dir / "ready", 5000ms);
            within(dir / "agent", 5000ms);
            stop.record(SIGTERM);
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", agent + in_dir(runs_module, dir)}, options);
        recorder.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(r.term_signal(), SIGTERM);
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "doc"), "whole\n");
        EXPECT_TRUE(zpkg_test::exists(dir / "ended")) << "the run ended before the module";
        EXPECT_FALSE(r.leftovers_killed);
        EXPECT_FALSE(zpkg_test::exists(dir / "agent.told"));
        if (const std::string pid = pid_in(dir / "agent"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
}

// A process of the run that takes the stop itself (the device module, which handles every stop) decides for what it
// put in process groups of its own (an uninstall script): the stop does not reach them, and they run whole. One that
// does not take it shields nothing.
TEST(SpawnRunWait, AProcessThatTakesTheStopShieldsWhatItPutInGroupsOfItsOwn) {
    const std::pair<bool, const char*> cases[] = {{true, "finished\n"}, {false, ""}};
    for (const auto& [takes, helper_wrote] : cases) {
        SCOPED_TRACE(takes ? "the module takes the stop" : "the module does not take it");
        zpkg_test::ScratchDir dir;
        own_group_runner(dir);
        sysio::StopSignal stop;
        SpawnOptions options = run_wait_options(20s, 0ms);
        options.forward_stop = &stop;
        std::thread recorder([&] {
            within(dir / "ready", 5000ms);
            stop.record(SIGTERM);
        });
        auto r = spawn({"sh", "-c",
                        in_dir(std::string(takes ? "trap 'echo told > DIR/module' HUP INT QUIT TERM; " : "") +
                                   "DIR/own_group sh -c ': > DIR/ready; sleep 0.5; echo finished > DIR/helper'",
                               dir)},
                       options);
        recorder.join();
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "helper"), helper_wrote);
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "module"), takes ? "told\n" : "");
    }
}

// A child that ends at once, leaving its real program at work in the background, ends nothing: the run's work is over
// once the document is there (or nothing of the run is left), not at the child's end nor at the time-out.
TEST(SpawnRunWait, TheDocumentTellsWhenTheWorkOfAChildThatLeftItInTheBackgroundIsOver) {
    struct Case {
        const char* name;
        const char* module;  // run in the background of the child, which exits 0 at once
        const char* document;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        {"its document comes",
         "sleep 0.5; echo whole > DIR/doc.tmp; mv DIR/doc.tmp DIR/doc; trap \"\" TERM; sleep 0.3; "
         "echo ended > DIR/ended",
         "whole\n", 500ms},
        {"it ends without one", "sleep 0.5; echo ended > DIR/ended", "", 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        SpawnOptions options = run_wait_options(20s, 2000ms);
        options.document_ready = [&] { return zpkg_test::exists(dir / "doc"); };
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", in_dir(std::string("sh -c '") + c.module + "' & exit 0", dir)}, options);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LT(elapsed, 5s);
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "doc"), c.document);
        // Its end steps, once its document was there, had their grace.
        EXPECT_TRUE(zpkg_test::exists(dir / "ended"));
        EXPECT_FALSE(r.leftovers_killed);
    }
}

// Once the run's work is over, what a leftover writes is not the child's: it is neither in the captured output nor in
// the copy, and does not count against the copy's bound.
TEST(SpawnRunWait, WhatALeftoverWritesAfterTheWorkIsOverIsNotTheChilds) {
    zpkg_test::ScratchDir dir;
    sysio::UniqueFd copy(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(copy);
    SpawnOptions options = run_wait_options(20s, 1000ms);
    options.stdout_copy_fd = copy.get();
    options.stdout_copy_limit = 1000;
    auto r = spawn({"sh", "-c",
                    "sh -c 'trap \"\" TERM; while kill -0 $0 2> /dev/null; do sleep 0.02; done; echo LEFTOVER; "
                    "head -c 3000 /dev/zero; echo LEFTOVER >&2' $$ & echo mine; echo mine too >&2"},
                   options);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "mine\n");
    EXPECT_EQ(r.err, "mine too\n");
    EXPECT_FALSE(r.stdout_copy_over_limit);
    std::string copied(100, '\0');
    copied.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(copy.get(), copied.data(), copied.size(), 0))));
    EXPECT_EQ(copied, "mine\n");
}

// The time-out kills every process of the run, in whatever group, also one shielded from stops.
TEST(SpawnRunWait, TheTimeOutKillsTheWholeRun) {
    zpkg_test::ScratchDir dir;
    own_group_runner(dir);
    auto r = spawn({"sh", "-c",
                    in_dir("trap 'echo told' TERM; DIR/own_group sh -c 'echo $$ > DIR/other; exec sleep 30' & sleep 30",
                           dir)},
                   run_wait_options(1000ms, 0ms));
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(reaped_within(pid_in(dir / "other"), 2000ms));
}
