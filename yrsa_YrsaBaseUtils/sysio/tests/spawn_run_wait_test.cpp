// Waiting for a child's whole run: every process it started in the caller's session, whatever its process group. The
// child's end with its result there ends the run's work, what it left is ended, a stop and a kill reach all of it, and
// every process adopted on the way is reaped, also while other callers start and wait for children of their own.
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

#include "test_support/fs_helpers.h"
#include "test_support/python3.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// The folder a run's main processes make themselves known in, as the package makes it, named in a run's options.
class MainFolder {
public:
    explicit MainFolder(const zpkg_test::ScratchDir& dir) : path_(dir / "modules") {
        if (::mkdir(path_.c_str(), 0700) == 0) fd_.reset(sysio::open_main_process_folder(path_));
    }
    void name_in(SpawnOptions& options) const {
        options.main_process_folder = fd_.get();
        options.env_set.push_back(std::string(sysio::kMainProcessFolderName) + "=" + path_);
    }
    bool ready() const { return fd_.valid(); }

private:
    std::string path_;
    sysio::UniqueFd fd_;
};

// Runs the rest of a command line as a main process of the run (as the device module makes itself known).
std::string as_main() { return std::string(zpkg_test::kBinDir) + "/zpkg-main-process "; }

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

// A child that ended on the stop passed on to it may be a start script whose real program (a main process that made
// itself known) still finishes its work: the run is waited for within the time-out. Anything of it that writes past
// the bound of the copied output then is killed, the whole run, even with the child itself gone already.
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
        MainFolder mains(dir);
        ASSERT_TRUE(mains.ready());
        mains.name_in(options);
        // The child may die of the stop before the module it started has made itself known.
        options.main_process_wait = 5000ms;
        sysio::UniqueFd copy(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        ASSERT_TRUE(copy);
        options.stdout_copy_fd = copy.get();
        options.stdout_copy_limit = 1000;
        // The module takes the stop as the real one does: it goes on with its work; the child dies of it.
        const std::string script = "trap '' TERM; " + as_main() + "sh -c 'sleep 0.2; " + work +
                                   "' & trap - TERM; touch " + dir / "ready" + "; wait";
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

// A child that ends at once, leaving its real program at work in the background, ends nothing. Where that program does
// not make itself known as the run's module, the run's work is over once the document is there (or nothing of the run
// is left), not at the child's end nor at the time-out.
TEST(SpawnRunWait, TheDocumentTellsWhenTheWorkOfAChildThatLeftItInTheBackgroundIsOver) {
    struct Case {
        const char* name;
        const char* module;  // run in the background of the child, which exits 0 at once
        const char* document;
        std::chrono::milliseconds at_least;
        bool asked;
    };
    const Case cases[] = {
        {"its document comes",
         "sleep 0.5; echo whole > DIR/doc.tmp; mv DIR/doc.tmp DIR/doc; trap \"\" TERM; sleep 0.3; "
         "echo ended > DIR/ended",
         "whole\n", 500ms, true},
        // Nothing but its document tells its work is over: it is asked to end then, not held to the time-out.
        {"its document comes, and it lingers",
         "sleep 0.5; echo ended > DIR/ended; echo whole > DIR/doc.tmp; mv DIR/doc.tmp DIR/doc; exec sleep 1000",
         "whole\n", 500ms, true},
        {"it ends without one", "sleep 0.5; echo ended > DIR/ended", "", 500ms, false},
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
        EXPECT_EQ(r.leftovers_asked, c.asked);
        EXPECT_FALSE(r.leftovers_killed);
    }
}

// Once the run's work is over, what a leftover writes is not the child's: it is neither in the captured output nor in
// the copy, and does not count against the copy's bound. The leftover writes only once the child has ended, and the
// child ends only once the leftover ignores the ask to end: it writes within the grace, every time.
TEST(SpawnRunWait, WhatALeftoverWritesAfterTheWorkIsOverIsNotTheChilds) {
    zpkg_test::ScratchDir dir;
    sysio::UniqueFd copy(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(copy);
    SpawnOptions options = run_wait_options(20s, 5000ms);
    options.stdout_copy_fd = copy.get();
    options.stdout_copy_limit = 1000;
    auto r = spawn({"sh", "-c",
                    in_dir("sh -c 'trap \"\" TERM; : > DIR/ready; while kill -0 $0 2> /dev/null; do sleep 0.02; done; "
                           "echo LEFTOVER; head -c 3000 /dev/zero; echo LEFTOVER >&2; : > DIR/wrote' $$ & "
                           "while [ ! -e DIR/ready ]; do sleep 0.01; done; echo mine; echo mine too >&2",
                           dir)},
                   options);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(zpkg_test::exists(dir / "wrote")) << "the leftover wrote nothing";
    EXPECT_EQ(r.out, "mine\n");
    EXPECT_EQ(r.err, "mine too\n");
    EXPECT_FALSE(r.stdout_copy_over_limit);
    EXPECT_FALSE(r.leftovers_killed);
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

namespace {

// A device module as a shell script: it makes itself known (through zpkg-main-process), takes SIGTERM as a stop,
// waits to be told or let go, writes its document (to DIR/doc, or as its output), and then runs end steps that take
// longer than a run's grace and no stop cuts short (as the hardware-access uninstall), noting when they are done.
void write_module(const zpkg_test::ScratchDir& dir, bool document_as_output) {
    const std::string document = document_as_output ? "echo whole" : "echo whole > DIR/doc.tmp; mv DIR/doc.tmp DIR/doc";
    zpkg_test::write_file(dir / "module.sh",
                          in_dir("trap 'told=1' TERM\n: > DIR/ready\n"
                                 "while [ ! -e DIR/go ] && [ -z \"$told\" ]; do sleep 0.02; done\n"
                                 "[ -n \"$told\" ] && echo told > DIR/told\n" +
                                     document + "\nsh -c \"trap '' TERM; sleep 0.8\"\necho ended > DIR/ended\n",
                                 dir));
}

}  // namespace

// The module's own end is the end of its run's work, however its start script runs it (exec'd, as a child, under
// timeout, in the background of a script that exits, under setsid with or without exec) and whether or not a stop
// came: not its
// document's arrival (its end steps come after it), nor the end of the script. Its end steps run whole, longer than
// the grace a leftover gets, and a stop reaches it in a session of its own.
TEST(SpawnRunWait, TheModulesOwnEndEndsItsRunWhateverRunsIt) {
    struct Case {
        const char* name;
        const char* script;  // MODULE: the module's command line
        bool stopped;
        bool document_as_output;
    };
    const Case cases[] = {
        {"exec'd, stopped", "exec MODULE", true, false},
        {"as a child, stopped", "MODULE; exit $?", true, false},
        {"under timeout, stopped", "timeout 30 MODULE; exit $?", true, false},
        {"in the background of a script that exits", "MODULE & exit 0", false, false},
        {"in the background, its document its output", "MODULE & exit 0", false, true},
        {"exec setsid", "exec setsid MODULE", false, false},
        {"setsid, stopped", "setsid MODULE; exit $?", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        write_module(dir, c.document_as_output);
        MainFolder mains(dir);
        ASSERT_TRUE(mains.ready());
        sysio::StopSignal stop;
        SpawnOptions options = run_wait_options(20s, 300ms);
        mains.name_in(options);
        options.forward_stop = &stop;
        options.main_process_wait = 5000ms;
        if (!c.document_as_output) options.document_ready = [&] { return zpkg_test::exists(dir / "doc"); };
        std::thread driver([&] {
            within(dir / "ready", 5000ms);
            if (c.stopped) stop.record(SIGTERM);
            else zpkg_test::write_file(dir / "go", "");
        });
        std::string script = c.script;
        script.replace(script.find("MODULE"), 6, as_main() + "sh " + dir / "module.sh");
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", script}, options);
        driver.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.main_process_known);
        EXPECT_TRUE(zpkg_test::exists(dir / "ended")) << "the run ended before the module's end steps";
        EXPECT_FALSE(r.leftovers_killed);
        EXPECT_EQ(zpkg_test::exists(dir / "told"), c.stopped);
        if (c.document_as_output) EXPECT_EQ(r.out, "whole\n");
        else EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "doc"), "whole\n");
    }
}

// A module stopped before it wrote any document ends its run's work by its own end: what its start script left is
// asked to end then and killed past the grace, also when it ignores the stop and the ask; the run never waits for its
// time-out.
TEST(SpawnRunWait, AStoppedModuleEndsItsRunWithinTheGraceWhateverItsScriptLeft) {
    struct Case {
        const char* name;
        const char* leftover;
        bool killed;
    };
    const Case cases[] = {
        // A background job of a script: SIGINT ignored.
        {"a leftover that ignores the stop", "sleep 1000 & echo $! > DIR/left", false},
        {"a leftover that ignores the stop and the ask",
         "sh -c \"trap '' INT TERM; echo \\$\\$ > DIR/left; exec sleep 1000\" &", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        // It ends on the stop, as the module does before any drive's flash: no document.
        zpkg_test::write_file(dir / "module.sh",
                              in_dir("trap 'trap - INT; kill -INT $$' INT; : > DIR/ready; "
                                     "while :; do sleep 0.02; done\n",
                                     dir));
        MainFolder mains(dir);
        ASSERT_TRUE(mains.ready());
        sysio::StopSignal stop;
        SpawnOptions options = run_wait_options(20s, 500ms);
        mains.name_in(options);
        options.forward_stop = &stop;
        options.document_ready = [&] { return zpkg_test::exists(dir / "doc"); };
        std::thread driver([&] {
            within(dir / "ready", 5000ms);
            within(dir / "left", 5000ms);
            stop.record(SIGINT);
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", in_dir(std::string(c.leftover) + "\n" + as_main() + "sh DIR/module.sh; exit $?", dir)},
                       options);
        driver.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.leftovers_asked);
        EXPECT_EQ(r.leftovers_killed, c.killed);
        EXPECT_TRUE(reaped_within(pid_in(dir / "left"), 2000ms));
    }
}

// What is left once the work is over is asked to end also when a stop was passed on already: a start script's
// background job ignores SIGINT, and must not hold the run for its whole grace.
TEST(SpawnRunWait, LeftoversAreAskedToEndAlsoAfterAStopWasPassedOn) {
    zpkg_test::ScratchDir dir;
    sysio::StopSignal stop;
    SpawnOptions options = run_wait_options(20s, 3000ms);
    options.forward_stop = &stop;
    std::thread driver([&] {
        within(dir / "ready", 5000ms);
        stop.record(SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn({"sh", "-c", in_dir("trap 'exit 0' INT; sleep 1000 & echo $! > DIR/left; : > DIR/ready; wait", dir)},
                   options);
    driver.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(r.leftovers_asked);
    EXPECT_FALSE(r.leftovers_killed);
    EXPECT_TRUE(reaped_within(pid_in(dir / "left"), 2000ms));
}

// Orphans the caller adopts while the first process still runs are reaped as they end, not left as zombies until the
// run is over.
TEST(SpawnRunWait, OrphansAdoptedWhileTheFirstProcessRunsAreReapedAsTheyEnd) {
    zpkg_test::ScratchDir dir;
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread counter([&] {
        while (!done) {
            size_t zombies = 0;
            for (const pid_t pid : sysio::list_own_children()) {
                const auto stat = sysio::read_process_stat(pid);
                if (stat && stat->state == 'Z') ++zombies;
            }
            if (zombies > most) most = zombies;
            std::this_thread::sleep_for(20ms);
        }
    });
    // For three seconds, a process that is orphaned at once and ends shortly after.
    auto r = spawn({"sh", "-c",
                    in_dir("end=$(($(date +%s) + 3)); n=0; while [ $(date +%s) -lt $end ]; do (sleep 0.01 &); "
                           "n=$((n + 1)); sleep 0.01; done; echo $n > DIR/made",
                           dir)},
                   run_wait_options(20s, 0ms));
    done = true;
    counter.join();
    EXPECT_EQ(r.exit_code(), 0);
    const int made = std::atoi(zpkg_test::read_file_or_empty(dir / "made").c_str());
    ASSERT_GE(made, 30) << "too few orphans to tell";
    EXPECT_LT(most.load() * 4, static_cast<size_t>(made)) << most.load() << " zombies at once of " << made;
}

// A leftover that forks its successor and exits, again and again, does not outlive the run: a look at the table that
// finds it only as a zombie does not end the run, and the last kill reaches its process group.
TEST(SpawnRunWait, AFastForkingLeftoverDoesNotOutliveTheRun) {
    zpkg_test::ScratchDir dir;
    // Each one notes itself and starts the next; DIR/stop ends the chain, should the run leave it.
    zpkg_test::write_file(dir / "chain.sh",
                          in_dir("[ -e DIR/stop ] && exit 0\necho $$ >> DIR/chain\nsh DIR/chain.sh &\n", dir));
    auto r = spawn({"sh", "-c", in_dir("trap '' TERM; sh DIR/chain.sh & sleep 0.3; exit 0", dir)},
                   run_wait_options(20s, 300ms));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(r.leftovers_killed);
    const auto chain_size = [&] { return zpkg_test::read_file_or_empty(dir / "chain").size(); };
    const size_t at_end = chain_size();
    std::this_thread::sleep_for(300ms);
    const size_t later = chain_size();
    zpkg_test::write_file(dir / "stop", "");
    EXPECT_GT(at_end, 0u);
    EXPECT_EQ(later, at_end) << "the chain went on after the run";
}

// Only a process of the run is taken for its main process: an announcement in the run's folder that names another
// process (one the caller runs beside the run, with its true start time) is not waited for, nor signalled.
TEST(SpawnRunWait, AnAnnouncementOfAProcessOutsideTheRunIsNotTaken) {
    zpkg_test::ScratchDir dir;
    MainFolder mains(dir);
    ASSERT_TRUE(mains.ready());
    const sysio::DetachedStart outside = sysio::spawn_no_wait({"sleep", "30"});
    ASSERT_TRUE(outside.started);
    const auto stat = sysio::read_process_stat(outside.pid);
    ASSERT_TRUE(stat);
    SpawnOptions options = run_wait_options(3000ms, 300ms);
    mains.name_in(options);
    const std::string announced = dir / ("modules/" + std::to_string(outside.pid));
    auto r = spawn({"sh", "-c",
                    "echo '" + std::to_string(outside.pid) + " " + std::to_string(stat->start_time) + "' > " +
                        announced + ".new; mv " + announced + ".new " + announced},
                   options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.main_process_known);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(::kill(outside.pid, 0), 0) << "the process outside the run was signalled";
    ::kill(outside.pid, SIGKILL);
    const int status = sysio::wait_for_detached(outside.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Where /proc is another PID namespace's, its numbers name other processes: the run is followed through the child and
// its main processes alone (the module waited for through its descriptor), and nothing /proc lists is signalled. Run
// in such a namespace by the test below; elsewhere it has nothing to show.
TEST(SpawnRunWaitWhereProcIsNotOurs, TheRunGoesByItsOwnProcesses) {
    if (sysio::process_table_is_ours()) GTEST_SKIP() << "/proc is this namespace's own";
    zpkg_test::ScratchDir dir;
    MainFolder mains(dir);
    ASSERT_TRUE(mains.ready());
    SpawnOptions options = run_wait_options(20s, 300ms);
    mains.name_in(options);
    options.main_process_wait = 5000ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn({"sh", "-c",
                    in_dir(as_main() + "sh -c 'sleep 0.5; echo done > DIR/done' & sleep 30 & echo $! > DIR/left; exit 0",
                           dir)},
                   options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(r.process_table_unusable);
    EXPECT_TRUE(r.main_process_known);
    EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "done"), "done\n");
    if (const std::string pid = pid_in(dir / "left"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

// With no /proc at all, no announcement can be judged: the first process's end stands for the run, and the caller is
// told so. Run by the test below, which asks for /proc to be hidden; elsewhere it has nothing to show.
TEST(SpawnRunWaitWhereProcIsNotOurs, WithoutAProcessTableTheFirstProcesssEndStands) {
    if (std::getenv("ZPKG_TEST_HIDE_PROC") == nullptr) GTEST_SKIP() << "/proc is not to be hidden here";
    // Hidden once the process has started and shown again before it ends: a sanitizer's runtime reads /proc then.
    if (const auto why = zpkg_test::EnterPrivateMountNamespace()) GTEST_SKIP() << *why;
    ASSERT_EQ(::mount("none", "/proc", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    zpkg_test::ScratchDir dir;
    SpawnOptions options = run_wait_options(20s, 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn({"sh", "-c", "sleep 0.2; exit 4"}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    const bool shown_again = ::umount("/proc") == 0;
    ASSERT_TRUE(shown_again) << std::strerror(errno);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(r.process_table_unusable);
    EXPECT_EQ(r.exit_code(), 4);
}

TEST(SpawnRunWait, WhereProcIsAnotherNamespacesTheRunGoesByItsOwnProcesses) {
    const zpkg_test::CasesRun run =
        zpkg_test::RunCasesWithAForeignProc("SpawnRunWaitWhereProcIsNotOurs.TheRunGoesByItsOwnProcesses");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

TEST(SpawnRunWait, WithoutAProcAtAllTheCallerIsTold) {
    const zpkg_test::CasesRun run = zpkg_test::RunCasesWithAForeignProc(
        "SpawnRunWaitWhereProcIsNotOurs.WithoutAProcessTableTheFirstProcesssEndStands", true);
    if (run.output.find("mounting needs root") != std::string::npos) GTEST_SKIP() << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}
