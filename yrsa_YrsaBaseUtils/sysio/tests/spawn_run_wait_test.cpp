// Waiting for a child's whole run: every process it started in the caller's session, whatever its process group. The
// child's end with its result there ends the run's work, what it left is ended, a stop and a kill reach all of it, and
// every process adopted on the way is reaped, also while other callers start and wait for children of their own.
//
// Every case waits for events (a file a process writes, a process's end), never for an amount of time: a time-out or
// a grace is set far beyond what the case needs, unless the case is about it, and a case that checks that a run was
// not held until its time-out gives it a minute.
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
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sysio::spawn;
using sysio::SpawnOptions;

namespace {

// A time-out no case means to reach: a run that ends well before it was not held until it.
constexpr std::chrono::milliseconds kNeverReached = 60s;
// How long a case waits for an event before it gives up on it (a failure, not a pause).
constexpr std::chrono::milliseconds kEventBound = 30s;

// Whether the case runs as on a kernel without process descriptors (RunCasesWithoutProcessDescriptors).
bool without_process_descriptors() { return std::getenv("ZPKG_TEST_NO_PIDFD") != nullptr; }

// The pid a child wrote to the file, as /proc names it.
std::string pid_in(const std::string& file) {
    const std::string text = zpkg_test::read_file_or_empty(file);
    return text.substr(0, text.find('\n'));
}

// Until the test holds, or the bound has passed: false then.
template <typename Test>
bool until(Test test, std::chrono::milliseconds bound = kEventBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!test()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// True once the process is gone for good: not even a zombie waiting to be reaped.
bool reaped(const std::string& pid) {
    return !pid.empty() && until([&] { return !zpkg_test::exists("/proc/" + pid); });
}

// True once the file is there.
bool within(const std::string& file) {
    return until([&] { return zpkg_test::exists(file); });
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
    explicit MainFolder(const zpkg_test::ScratchDir& dir) : fd_(sysio::make_main_process_folder(dir.path(), path_)) {}
    void name_in(SpawnOptions& options) const {
        options.main_process_folder = fd_.get();
        options.env_set.push_back(entry());
    }
    std::string entry() const { return std::string(sysio::kMainProcessFolderName) + "=" + path_; }
    bool ready() const { return fd_.valid(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    sysio::UniqueFd fd_;
};

// Runs the rest of a command line as a main process of the run (as the device module makes itself known).
std::string as_main() { return std::string(zpkg_test::kBinDir) + "/zpkg-main-process "; }

// A line that adds a fact to the record of the script that runs it (made known through zpkg-main-process).
std::string record(const std::string& fact) { return std::string(zpkg_test::kBinDir) + "/zpkg-main-record " + fact + "\n"; }

// A device module as a shell script: it makes itself known (through zpkg-main-process), takes SIGTERM as a stop,
// waits to be told or let go (DIR/go), writes its document (to DIR/doc, or as its output), and then runs end steps that
// take longer than a run's grace and no stop cuts short (as the hardware-access uninstall), noting when they are done.
// Once told, it takes no further stop, and neither does what it starts (a wrapper such as timeout passes the stop on
// to its command's whole group: a second SIGTERM must not end the `mv` that puts its document in place).
void write_module(const zpkg_test::ScratchDir& dir, bool document_as_output = false) {
    const std::string document = document_as_output ? "echo whole" : "echo whole > DIR/doc.tmp; mv DIR/doc.tmp DIR/doc";
    zpkg_test::write_file(dir / "module.sh",
                          in_dir("trap 'told=1' TERM\n: > DIR/ready\n"
                                 "while [ ! -e DIR/go ] && [ -z \"$told\" ]; do sleep 0.02; done\n"
                                 "trap '' TERM\n"
                                 "[ -n \"$told\" ] && echo told > DIR/told\n" +
                                     document + "\nsh -c 'sleep 0.8'\necho ended > DIR/ended\n" + record("end exit 0"),
                                 dir));
}

// The module's command line: MODULE in a case's script, making itself known as an update.
std::string module_command(const zpkg_test::ScratchDir& dir) {
    return "env ZPKG_MAIN_MODE=update " + as_main() + "sh " + dir / "module.sh";
}

// MODULE: the module (write_module); MAIN: runs the rest as a main process of the mode its arguments imply (none);
// EARLIER: as a main process of another mode than the update (a start script's version check); DIR: the folder.
std::string with_module(std::string script, const zpkg_test::ScratchDir& dir) {
    for (size_t at; (at = script.find("MODULE")) != std::string::npos;) script.replace(at, 6, module_command(dir));
    for (size_t at; (at = script.find("EARLIER ")) != std::string::npos;)
        script.replace(at, 8, "env ZPKG_MAIN_MODE=version " + as_main());
    for (size_t at; (at = script.find("MAIN ")) != std::string::npos;) script.replace(at, 5, as_main());
    return in_dir(script, dir);
}

// Lets the module go on once it is ready (unless the case stops it instead), until the run is over.
class Driver {
public:
    Driver(const zpkg_test::ScratchDir& dir, sysio::StopSignal* stop = nullptr)
        : thread_([this, &dir, stop] {
              while (!done_ && !zpkg_test::exists(dir / "ready")) std::this_thread::sleep_for(10ms);
              if (done_) return;
              if (stop != nullptr) stop->record(SIGTERM);
              else zpkg_test::write_file(dir / "go", "");
          }) {}
    ~Driver() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Whether a process can make itself known in the folder once the run is over: it is told its run is over.
void expect_closed(const MainFolder& mains) {
    const sysio::SpawnResult late = spawn({std::string(zpkg_test::kBinDir) + "/zpkg-main-process", "true"},
                                          {.env_set = {mains.entry()}, .timeout = kNeverReached});
    EXPECT_EQ(late.exit_code(), 1) << late.err;
    EXPECT_NE(late.err.find(std::strerror(ECANCELED)), std::string::npos) << late.err;
}

}  // namespace

// The run wait's transitions on the ways a start script may run the module, each row a shape and the event that
// decides it: an earlier call of the module before the real one (in the background, or under `exec setsid`), a module
// that makes itself known late from a set-up step in a `setsid` wrapper, a helper in the session of a module under
// setsid at the time-out and after the module's own end, and a leftover that holds the output. Run also as on a kernel
// without process descriptors (below).
TEST(SpawnRunWait, Transitions) {
    struct Case {
        const char* name;
        // DIR: the scratch folder; MODULE: the test module, made known (write_module); MAIN: runs the rest as a main
        // process. WAIT_FIRST: waits for the first process to be reaped (it runs in a process of the run that has
        // yet to start the module, which so comes after the first process's end).
        const char* script;
        bool document;                       // the run has a document to tell its end (DIR/doc)
        std::chrono::milliseconds main_wait;  // SpawnOptions::main_process_wait
        std::chrono::milliseconds grace;
        const char* ready_file;  // the time-out counts once it is there ("": from the start)
        std::chrono::milliseconds timeout;
        bool known;
        bool timed_out;
        bool asked;
        bool killed;
        bool module_whole;  // the module wrote its document and ran its end steps, never told to end
        const char* gone;   // a file naming a process that must be gone once the run is over ("": none)
        const char* output = "";
        const char* work = "";            // SpawnOptions::main_work
        bool document_as_output = false;  // the module prints its document (and `document` is false)
    };
    const Case cases[] = {
        {"an earlier call of the module, then the module in the background",
         "EARLIER true; sh -c 'WAIT_FIRST; exec MODULE' $$ & exit 0", true, kNeverReached, 300ms, "", kNeverReached, true,
         false, false, false, true, "", "", "update"},
        {"an earlier call of the module, then the module under exec setsid",
         "EARLIER true; exec setsid sh -c 'WAIT_FIRST; exec MODULE' $$", true, kNeverReached, 300ms, "", kNeverReached,
         true, false, false, false, true, "", "", "update"},
        // The earlier call ends while the run waits for the module, which starts only once the wait has reaped the
        // earlier call (and so judged its end): that call is no module doing the update, whose end would end the
        // run's work.
        {"an earlier call inside the background job, ending once the script has",
         "sh -c 'WAIT_FIRST; EARLIER_ORPHAN; WAIT_EARLIER; exec MODULE' $$ & exit 0", true, kNeverReached, 300ms, "",
         kNeverReached, true, false, false, false, true, "", "", "update"},
        {"an earlier call inside a setsid wrapper, the document the module's output",
         "exec setsid sh -c 'WAIT_FIRST; EARLIER_ORPHAN; WAIT_EARLIER; exec MODULE' $$", false, 300ms, 300ms, "",
         kNeverReached, true, false, false, false, true, "", "", "update", true},
        // The earlier call's helper (its install script) is no end step of the run's work: its end ends nothing.
        {"an earlier call with a helper, then a set-up",
         "sh -c 'WAIT_FIRST; EARLIER sh -c \"sleep 0.3 & RECORD helper \\$!; wait\"; sleep 0.5; exec MODULE' $$ & exit 0",
         true, kNeverReached, 300ms, "", kNeverReached, true, false, false, false, true, "", "", "update"},
        // A set-up longer than the wait for a module to make itself known: after an earlier call the wait lasts as
        // long as something of the run may still start the module; in a setsid wrapper too where no call came before.
        {"an earlier call, then a set-up longer than the wait",
         "EARLIER true; sh -c 'WAIT_FIRST; sleep 0.9; exec MODULE' $$ & exit 0", true, 300ms, 300ms, "", kNeverReached,
         true, false, false, false, true, "", "", "update"},
        {"a set-up in a setsid wrapper longer than the wait, the document the module's output",
         "exec setsid sh -c 'WAIT_FIRST; sleep 0.9; exec MODULE' $$", false, 300ms, 300ms, "", kNeverReached, true,
         false, false, false, true, "", "", "update", true},
        {"a late announcement, from a set-up step in a setsid wrapper", "exec setsid sh -c 'WAIT_FIRST; exec MODULE' $$",
         true, 0ms, 300ms, "", kNeverReached, true, false, false, false, true, ""},
        {"a helper in the session of a module under setsid, at the time-out", "exec setsid MAIN sh DIR/stubborn.sh",
         false, kNeverReached, 300ms, "helper", 500ms, true, true, false, false, false, "helper"},
        {"a helper in the session of a module under setsid, after the module's end",
         "exec setsid MAIN sh DIR/leaves_helper.sh", false, kNeverReached, kNeverReached, "", kNeverReached, true, false,
         true, false, false, "helper"},
        {"a leftover that ignores the ask and holds the output", "sh DIR/holds_output.sh & exec MAIN sh DIR/prints.sh",
         false, 0ms, 300ms, "", kNeverReached, true, false, true, true, false, "leftover", "printed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        own_group_runner(dir);
        write_module(dir, c.document_as_output);
        // Helpers in the module's session, in a group of their own as an uninstall script runs: one beside a module
        // that outlives its time-out, one the module leaves behind when it ends.
        zpkg_test::write_file(dir / "stubborn.sh",
                              in_dir("trap '' TERM\nDIR/own_group sh -c 'echo $$ > DIR/helper; exec sleep 1000' &\n"
                                     "while :; do sleep 0.05; done\n",
                                     dir));
        zpkg_test::write_file(dir / "leaves_helper.sh",
                              in_dir("DIR/own_group sh -c 'echo $$ > DIR/helper.tmp; mv DIR/helper.tmp DIR/helper; "
                                     "exec sleep 1000' &\nwhile [ ! -e DIR/helper ]; do sleep 0.01; done\nexit 0\n",
                                     dir));
        // A leftover that holds the output without a word, taking the ask to end as nothing, far longer than the
        // run may last.
        zpkg_test::write_file(dir / "holds_output.sh",
                              in_dir("trap 'asked=1' TERM\necho $$ > DIR/leftover\n"
                                     "while [ -z \"$asked\" ]; do sleep 0.02; done\nsleep 45\n",
                                     dir));
        // More than a pipe holds, so that its end comes with output still to read.
        zpkg_test::write_file(dir / "prints.sh", "i=0; while [ $i -lt 20000 ]; do echo printed; i=$((i + 1)); done\n");
        MainFolder mains(dir);
        ASSERT_TRUE(mains.ready());
        SpawnOptions options = run_wait_options(c.timeout, c.grace);
        mains.name_in(options);
        options.main_process_wait = c.main_wait;
        options.main_work.mode = c.work;
        if (c.document) options.document_ready = [&] { return zpkg_test::exists(dir / "doc"); };
        if (*c.ready_file) options.on_start = [&](int) { within(dir / c.ready_file); };
        std::string script = c.script;
        if (const size_t at = script.find("WAIT_FIRST"); at != std::string::npos)
            script.replace(at, 10, "while kill -0 $0 2> /dev/null; do sleep 0.01; done");
        // An earlier call orphaned to the run's waiter, which reaps it once it has taken its announcement.
        if (const size_t at = script.find("EARLIER_ORPHAN"); at != std::string::npos)
            script.replace(at, 14, "(EARLIER sh -c \"echo \\$\\$ > DIR/earlier\" &)");
        if (const size_t at = script.find("RECORD "); at != std::string::npos)
            script.replace(at, 7, std::string(zpkg_test::kBinDir) + "/zpkg-main-record ");
        if (const size_t at = script.find("WAIT_EARLIER"); at != std::string::npos)
            script.replace(at, 12, "while [ ! -s DIR/earlier ] || [ -e /proc/$(cat DIR/earlier) ]; do sleep 0.01; done");
        Driver driver(dir);
        const auto start = std::chrono::steady_clock::now();
        const sysio::SpawnResult r = spawn({"sh", "-c", with_module(script, dir)}, options);
        const auto took = std::chrono::steady_clock::now() - start;
        driver.stop();
        EXPECT_EQ(r.process_descriptors_unavailable, without_process_descriptors());
        EXPECT_EQ(r.timed_out, c.timed_out);
        if (!c.timed_out) {
            EXPECT_LT(took, kNeverReached / 2);
        }
        EXPECT_EQ(r.main_process_known, c.known);
        EXPECT_EQ(r.leftovers_asked, c.asked);
        EXPECT_EQ(r.leftovers_killed, c.killed);
        if (c.module_whole) {
            if (c.document_as_output) EXPECT_EQ(r.out, "whole\n");
            else EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "doc"), "whole\n");
            EXPECT_TRUE(zpkg_test::exists(dir / "ended")) << "the run ended before the module's end steps";
            EXPECT_FALSE(zpkg_test::exists(dir / "told")) << "the module was asked to end";
        }
        if (*c.gone) {
            EXPECT_TRUE(reaped(pid_in(dir / c.gone))) << c.gone << " outlived the run";
        }
        if (*c.output) {
            EXPECT_EQ(r.out.size(), 20000 * (std::strlen(c.output) + 1));
        }
        expect_closed(mains);
        for (const char* file : {"helper", "leftover"}) {
            if (const std::string pid = pid_in(dir / file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        }
    }
}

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
        auto r = spawn({"sh", "-c", script}, run_wait_options(kNeverReached, 500ms));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code(), 5);
        EXPECT_EQ(r.leftovers_asked, c.asked);
        EXPECT_EQ(r.leftovers_killed, c.killed);
        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LT(elapsed, kNeverReached / 2);
        if (*c.leftover) {
            EXPECT_TRUE(reaped(pid_in(dir / "left")));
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
        sysio::StopSignal stop;
        SpawnOptions options = run_wait_options(kNeverReached, 0ms);
        options.forward_stop = &stop;
        MainFolder mains(dir);
        ASSERT_TRUE(mains.ready());
        mains.name_in(options);
        // The child may die of the stop before the module it started has made itself known.
        options.main_process_wait = kNeverReached;
        sysio::UniqueFd copy(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        ASSERT_TRUE(copy);
        options.stdout_copy_fd = copy.get();
        options.stdout_copy_limit = 1000;
        // The module takes the stop as the real one does: it goes on with its work; the child dies of it.
        const std::string script = "trap '' TERM; " + as_main() + "sh -c 'sleep 0.2; " + in_dir(c.work, dir) +
                                   "' & trap - TERM; touch " + dir / "ready" + "; wait";
        Driver recorder(dir, &stop);
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", script}, options);
        recorder.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kNeverReached / 2);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal(), SIGTERM);
        EXPECT_FALSE(r.leftovers_asked);
        EXPECT_EQ(r.stdout_copy_over_limit, c.over_bound);
        if (c.over_bound) {
            EXPECT_TRUE(reaped(pid_in(dir / "work")));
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
                   run_wait_options(kNeverReached, 0ms));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_FALSE(r.leftovers_asked);  // the agent left the run
    EXPECT_TRUE(reaped(pid_in(dir / "agent")));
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
                  run_wait_options(kNeverReached, 0ms));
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
        // Once told, it takes no further stop (timeout passes its own on to the whole group, the `mv` included).
        zpkg_test::write_file(dir / "module.sh",
                              in_dir("trap 'told=1' TERM; : > DIR/ready; while [ -z \"$told\" ]; do sleep 0.05; done; "
                                     "trap '' TERM; sleep 0.3; echo whole > DIR/doc.tmp; mv DIR/doc.tmp DIR/doc; "
                                     "sleep 0.2; echo ended > DIR/ended\n",
                                     dir));
        const std::string agent =
            in_dir("setsid sh -c 'trap \"echo told > DIR/agent.told\" TERM; echo $$ > DIR/agent; sleep 3' < /dev/null "
                   "> /dev/null 2>&1 & ",
                   dir);
        sysio::StopSignal stop;
        SpawnOptions options = run_wait_options(kNeverReached, kNeverReached);
        options.forward_stop = &stop;
        options.document_ready = [&] { return zpkg_test::exists(dir / "doc"); };
        std::thread recorder([&] {
            within(dir / "ready");
            within(dir / "agent");
            stop.record(SIGTERM);
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", agent + in_dir(runs_module, dir)}, options);
        recorder.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kNeverReached / 2);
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
        SpawnOptions options = run_wait_options(kNeverReached, 0ms);
        options.forward_stop = &stop;
        Driver recorder(dir, &stop);
        auto r = spawn({"sh", "-c",
                        in_dir(std::string(takes ? "trap 'echo told > DIR/module' HUP INT QUIT TERM; " : "") +
                                   "DIR/own_group sh -c ': > DIR/ready; sleep 0.5; echo finished > DIR/helper'",
                               dir)},
                       options);
        recorder.stop();
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "helper"), helper_wrote);
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "module"), takes ? "told\n" : "");
    }
}

// A helper the module starts is in the module's process group from its fork until it has put itself in a group of its
// own, just before its exec: a stop passed on then must not reach it there, neither through the module's group (the
// module exec'd by its start script, the first process) nor one by one (the module a child of its script). The helper
// here waits in that instant until the module has the stop, and then runs whole.
TEST(SpawnRunWait, AStopNeverReachesAHelperTheModuleHasJustForked) {
    const std::pair<const char*, const char*> cases[] = {
        {"the module exec'd", "exec MAIN sh DIR/module.sh"},
        {"the module a child of its script", "MAIN sh DIR/module.sh; exit $?"},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        zpkg_test::ScratchDir dir;
        MainFolder mains(dir);
        ASSERT_TRUE(mains.ready());
        // The module takes every stop (its shell's trap runs while it waits); its starter ignores them, and the helper
        // it forks, at their defaults again, notes itself and waits in the module's group until the module was told,
        // then moves to a group of its own and runs.
        zpkg_test::write_file(
            dir / "module.sh",
            in_dir("trap 'echo told > DIR/told' HUP INT QUIT TERM\n" + zpkg_test::python3() +
                       " -c 'import os, signal, time\n"
                       "for s in (1, 2, 3, 15): signal.signal(s, signal.SIG_IGN)\n"
                       "if os.fork() == 0:\n"
                       "    for s in (1, 2, 3, 15): signal.signal(s, signal.SIG_DFL)\n"
                       "    open(\"DIR/ready\", \"w\").close()\n"
                       "    while not os.path.exists(\"DIR/told\"): time.sleep(0.01)\n"
                       "    os.setpgid(0, 0)\n"
                       "    os.execvp(\"sh\", [\"sh\", \"-c\", \"sleep 0.3; echo whole > DIR/helper\"])\n"
                       "os.wait()' &\n"
                       "p=$!; while kill -0 $p 2> /dev/null; do wait $p; done\n" +
                       record("end exit 0"),
                   dir));
        sysio::StopSignal stop;
        SpawnOptions options = run_wait_options(kNeverReached, 300ms);
        mains.name_in(options);
        options.forward_stop = &stop;
        Driver recorder(dir, &stop);
        const sysio::SpawnResult r = spawn({"sh", "-c", with_module(script, dir)}, options);
        recorder.stop();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "told"), "told\n");
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "helper"), "whole\n") << "the stop reached the helper";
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
        SpawnOptions options = run_wait_options(kNeverReached, kNeverReached);
        options.document_ready = [&] { return zpkg_test::exists(dir / "doc"); };
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", in_dir(std::string("sh -c '") + c.module + "' & exit 0", dir)}, options);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LT(elapsed, kNeverReached / 2);
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "doc"), c.document);
        // Its end steps, once its document was there, had their grace.
        EXPECT_TRUE(zpkg_test::exists(dir / "ended"));
        EXPECT_EQ(r.leftovers_asked, c.asked);
        EXPECT_FALSE(r.leftovers_killed);
    }
}

// Once the run's work is over, what a leftover writes is not the child's: it is neither in the captured output nor in
// the copy, and does not count against the copy's bound. The leftover writes only once it is asked to end (the run's
// work judged over), and the child ends only once the leftover is there: it writes within the grace, every time.
TEST(SpawnRunWait, WhatALeftoverWritesAfterTheWorkIsOverIsNotTheChilds) {
    zpkg_test::ScratchDir dir;
    sysio::UniqueFd copy(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(copy);
    SpawnOptions options = run_wait_options(kNeverReached, kNeverReached);
    options.stdout_copy_fd = copy.get();
    options.stdout_copy_limit = 1000;
    auto r = spawn({"sh", "-c",
                    in_dir("sh -c 'trap \"asked=1\" TERM; : > DIR/ready; while [ -z \"$asked\" ]; do sleep 0.02; done; "
                           "echo LEFTOVER; head -c 3000 /dev/zero; echo LEFTOVER >&2; : > DIR/wrote' & "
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

// The time-out kills every process of the run, in whatever group, also one shielded from stops. It counts once the
// process in the other group is there.
TEST(SpawnRunWait, TheTimeOutKillsTheWholeRun) {
    zpkg_test::ScratchDir dir;
    own_group_runner(dir);
    SpawnOptions options = run_wait_options(500ms, 0ms);
    options.on_start = [&](int) { within(dir / "other"); };
    auto r = spawn({"sh", "-c",
                    in_dir("trap 'echo told' TERM; DIR/own_group sh -c 'echo $$ > DIR/other.tmp; mv DIR/other.tmp "
                           "DIR/other; exec sleep 30' & sleep 30",
                           dir)},
                   options);
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(reaped(pid_in(dir / "other")));
}

// The module's own end is the end of its run's work, however its start script runs it (exec'd, as a child, under
// timeout, in the background of a script that exits, under setsid with or without exec) and whether or not a stop
// came: not its document's arrival (its end steps come after it), nor the end of the script. Its end steps run whole,
// longer than the grace a leftover gets, and a stop reaches it in a session of its own.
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
        SpawnOptions options = run_wait_options(kNeverReached, 300ms);
        mains.name_in(options);
        options.forward_stop = &stop;
        options.main_process_wait = kNeverReached;
        if (!c.document_as_output) options.document_ready = [&] { return zpkg_test::exists(dir / "doc"); };
        Driver driver(dir, c.stopped ? &stop : nullptr);
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", with_module(c.script, dir)}, options);
        driver.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kNeverReached / 2);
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
        // A background job of a script: SIGINT ignored (once it runs: it notes itself then).
        {"a leftover that ignores the stop", "sh -c 'echo $$ > DIR/left; exec sleep 1000' &", false},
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
        SpawnOptions options = run_wait_options(kNeverReached, 500ms);
        mains.name_in(options);
        options.forward_stop = &stop;
        options.document_ready = [&] { return zpkg_test::exists(dir / "doc"); };
        std::thread driver([&] {
            within(dir / "ready");
            within(dir / "left");
            stop.record(SIGINT);
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", in_dir(std::string(c.leftover) + "\n" + as_main() + "sh DIR/module.sh; exit $?", dir)},
                       options);
        driver.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kNeverReached / 2);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.leftovers_asked);
        EXPECT_EQ(r.leftovers_killed, c.killed);
        EXPECT_TRUE(reaped(pid_in(dir / "left")));
    }
}

// What is left once the work is over is asked to end also when a stop was passed on already: a start script's
// background job ignores SIGINT, and must not hold the run for its whole grace.
TEST(SpawnRunWait, LeftoversAreAskedToEndAlsoAfterAStopWasPassedOn) {
    zpkg_test::ScratchDir dir;
    sysio::StopSignal stop;
    SpawnOptions options = run_wait_options(kNeverReached, kNeverReached);
    options.forward_stop = &stop;
    std::thread driver([&] {
        within(dir / "ready");
        stop.record(SIGINT);
    });
    // The job notes itself once it runs what it was started for: a shell ignores SIGINT in its background job only
    // after the fork, and a stop in between would end the job through the script's trap.
    auto r = spawn({"sh", "-c",
                    in_dir("trap 'exit 0' INT; sh -c 'echo $$ > DIR/left; exec sleep 1000' & "
                           "while [ ! -s DIR/left ]; do sleep 0.01; done; : > DIR/ready; wait",
                           dir)},
                   options);
    driver.join();
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(r.leftovers_asked);
    // Not held until the grace: it ended when asked.
    EXPECT_FALSE(r.leftovers_killed);
    EXPECT_TRUE(reaped(pid_in(dir / "left")));
}

// Orphans the caller adopts while the first process still runs are reaped as they end, not left as zombies until the
// run is over: the first process makes one after the other and goes on only once each is gone for good, which it never
// is unless the caller reaps it meanwhile (the run would then end at its time-out).
TEST(SpawnRunWait, OrphansAdoptedWhileTheFirstProcessRunsAreReapedAsTheyEnd) {
    zpkg_test::ScratchDir dir;
    auto r = spawn({"sh", "-c",
                    in_dir("for i in 1 2 3 4 5; do (sleep 0 & echo $! > DIR/orphan); p=$(cat DIR/orphan); "
                           "while [ -e /proc/$p ]; do sleep 0.01; done; echo $i > DIR/reaped; done",
                           dir)},
                   run_wait_options(kNeverReached, 0ms));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "reaped"), "5\n");
}

// A leftover that forks its successor and exits, again and again, does not outlive the run: a look at the table that
// finds it only as a zombie does not end the run, and the last kill reaches its process group. Once the run is over,
// no link of the chain is left (had one been, it would have started the next before it ended).
TEST(SpawnRunWait, AFastForkingLeftoverDoesNotOutliveTheRun) {
    zpkg_test::ScratchDir dir;
    // Each one notes itself and starts the next; DIR/stop ends the chain, should the run leave it.
    zpkg_test::write_file(dir / "chain.sh",
                          in_dir("[ -e DIR/stop ] && exit 0\necho $$ >> DIR/chain\nsh DIR/chain.sh &\n", dir));
    auto r = spawn({"sh", "-c", in_dir("trap '' TERM; sh DIR/chain.sh & sleep 0.3; exit 0", dir)},
                   run_wait_options(kNeverReached, 300ms));
    const auto links_alive = [&] {
        std::vector<pid_t> alive;
        for (const pid_t pid : sysio::list_process_ids()) {
            const std::string command = zpkg_test::read_file_or_empty("/proc/" + std::to_string(pid) + "/cmdline");
            const auto stat = sysio::read_process_stat(pid);
            if (command == "sh" + std::string(1, '\0') + dir / "chain.sh" + std::string(1, '\0') && stat &&
                stat->state != 'Z')
                alive.push_back(pid);
        }
        return alive;
    };
    const std::vector<pid_t> left = links_alive();
    zpkg_test::write_file(dir / "stop", "");
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(r.leftovers_killed);
    EXPECT_FALSE(zpkg_test::read_file_or_empty(dir / "chain").empty());
    EXPECT_TRUE(left.empty()) << "the chain went on after the run";
}

// Only a process of the run is taken for its main process: an announcement in the run's folder that names another
// process is neither waited for nor signalled. Each row forges one: a process started before the run, a process started
// after the first process that does not descend from it, and a process of the run whose start time is not the one
// /proc shows.
TEST(SpawnRunWait, OnlyAProcessOfTheRunIsTakenForItsMainProcess) {
    enum class Forged { AProcessStartedBeforeTheRun, AnOutsideProcessStartedSince, AProcessOfTheRunWithAnotherStartTime };
    const std::pair<const char*, Forged> cases[] = {
        {"a process started before the run", Forged::AProcessStartedBeforeTheRun},
        {"a process outside the run, started after its first process", Forged::AnOutsideProcessStartedSince},
        {"a process of the run, with another start time", Forged::AProcessOfTheRunWithAnotherStartTime},
    };
    for (const auto& [name, forged] : cases) {
        SCOPED_TRACE(name);
        zpkg_test::ScratchDir dir;
        MainFolder mains(dir);
        ASSERT_TRUE(mains.ready());
        // Started before the run, by the caller: once the run's first process lets it go, it starts another that the
        // run never started.
        const sysio::DetachedStart outside = sysio::spawn_no_wait(
            {"sh", "-c",
             in_dir("while [ ! -e DIR/go ]; do sleep 0.01; done; sleep 30 & echo $! > DIR/outside.tmp; "
                    "mv DIR/outside.tmp DIR/outside; wait",
                    dir)});
        ASSERT_TRUE(outside.started);
        // The script names the process, with /proc's start time (and one more where the row says so), as a module
        // would name itself.
        std::string named;
        switch (forged) {
        case Forged::AProcessStartedBeforeTheRun:
            named = "p=" + std::to_string(outside.pid) + "; extra=0";
            break;
        case Forged::AnOutsideProcessStartedSince:
            named = "touch DIR/go; while [ ! -e DIR/outside ]; do sleep 0.01; done; p=$(cat DIR/outside); extra=0";
            break;
        case Forged::AProcessOfTheRunWithAnotherStartTime:
            named = "sleep 30 & p=$!; echo $p > DIR/own; extra=1";
            break;
        }
        SpawnOptions options = run_wait_options(kNeverReached, kNeverReached);
        mains.name_in(options);
        const std::string folder = mains.path();
        auto r = spawn({"sh", "-c",
                        in_dir(named + "; set -- $(cat /proc/$p/stat); echo \"$p $((${22} + extra)) $6\" > " + folder +
                                   "/.$p.new; mv " + folder + "/.$p.new " + folder + "/$p",
                               dir)},
                       options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.main_process_known);
        EXPECT_EQ(r.exit_code(), 0);
        if (forged == Forged::AnOutsideProcessStartedSince) {
            const std::string pid = pid_in(dir / "outside");
            ASSERT_FALSE(pid.empty());
            EXPECT_EQ(::kill(std::stoi(pid), 0), 0) << "the process outside the run was signalled";
            ::kill(std::stoi(pid), SIGKILL);
        }
        if (forged == Forged::AProcessStartedBeforeTheRun) {
            const auto stat = sysio::read_process_stat(outside.pid);
            EXPECT_TRUE(stat && stat->state != 'Z') << "the process outside the run was signalled";
        }
        if (forged != Forged::AnOutsideProcessStartedSince) zpkg_test::write_file(dir / "go", "");
        ::kill(outside.pid, SIGKILL);
        sysio::wait_for_detached(outside.pid);
    }
}

// What the caller learns of each module that did the run's work comes from the module's own record and, where the
// caller read it, its status: a module gone without its normal end crashed, whoever reaped it (its start script, which
// says nothing of it), and a crash is kept though another call of the module ends after it. A helper the crashed
// module recorded (its uninstall script) is its end step: it runs to its end, neither asked to end nor cut at the
// grace.
TEST(SpawnRunWait, EachWorkModulesEndIsKeptAndACrashIsOneWhoeverReapedIt) {
    struct Case {
        const char* name;
        // UPDATE: runs the rest as a main process doing the update; INVENTORY: as one doing an inventory; REC: adds a
        // fact to the record of the script that runs it; DIR: the folder.
        const char* script;
        int exit_code;                  // the first process's
        bool crashed;
        std::optional<int> read;        // the crashed or ended module's status, where the caller read it
        std::optional<int> recorded;    // its recorded end
        size_t drives;
        size_t others;
        const char* helper_done = "";   // what its helper wrote once it finished
    };
    const Case cases[] = {
        {"exec'd, ending normally", "exec UPDATE sh -c 'REC end exit 0'", 0, false, 0, 0, 0, 0},
        {"exec'd, crashing after a drive", "exec UPDATE sh -c 'REC drive none d a 2.0; kill -SEGV $$'", -1, true,
         SIGSEGV, std::nullopt, 1, 0},
        {"crashing after its document, its script reaping it", "UPDATE sh -c 'REC drive reboot d a 2.0; kill -SEGV $$'; "
         "exit 0", 0, true, std::nullopt, std::nullopt, 1, 0},
        {"crashing in the background, its script waiting for it", "UPDATE sh -c 'kill -SEGV $$' & wait; exit 0", 0, true,
         std::nullopt, std::nullopt, 0, 0},
        {"ending with 4, its script reaping it", "UPDATE sh -c 'REC end exit 4; exit 4'; exit 0", 0, false,
         std::nullopt, 4 << 8, 0, 0},
        // Both the caller's to reap once their script has gone: the update crashes once the inventory called after
        // it runs, which ends last.
        {"the update crashing, a later inventory ending last",
         "(UPDATE sh -c 'echo $$ > DIR/update; while [ ! -e DIR/go ]; do sleep 0.01; done; kill -SEGV $$' &); "
         "while [ ! -s DIR/update ]; do sleep 0.01; done; "
         "(INVENTORY sh -c 'touch DIR/go; while [ -e /proc/$(cat DIR/update) ]; do sleep 0.01; done; REC end exit 0' &); "
         "exit 0",
         0, true, SIGSEGV, std::nullopt, 0, 1},
        {"crashing in its uninstall, the helper finishing",
         "UPDATE sh -c 'DIR/own_group sh -c \"echo \\$\\$ > DIR/helper.tmp; mv DIR/helper.tmp DIR/helper; sleep 0.8; "
         "echo finished > DIR/helper.done\" & while [ ! -s DIR/helper ]; do sleep 0.01; done; REC helper $(cat DIR/helper); "
         "kill -SEGV $$' & exit 0",
         0, true, SIGSEGV, std::nullopt, 0, 0, "finished\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        own_group_runner(dir);
        MainFolder mains(dir);
        ASSERT_TRUE(mains.ready());
        SpawnOptions options = run_wait_options(kNeverReached, 300ms);
        mains.name_in(options);
        options.main_process_wait = kNeverReached;
        options.main_work.mode = "update";
        std::string script = "ulimit -c 0; " + std::string(c.script);
        const std::pair<const char*, std::string> words[] = {
            {"UPDATE ", "env ZPKG_MAIN_MODE=update " + as_main()},
            {"INVENTORY ", "env ZPKG_MAIN_MODE=inventory " + as_main()},
            {"REC ", std::string(zpkg_test::kBinDir) + "/zpkg-main-record "},
        };
        for (const auto& [word, text] : words) {
            for (size_t at; (at = script.find(word)) != std::string::npos;) script.replace(at, std::strlen(word), text);
        }
        const auto start = std::chrono::steady_clock::now();
        const sysio::SpawnResult r = spawn({"sh", "-c", in_dir(script, dir)}, options);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kNeverReached / 2);
        EXPECT_FALSE(r.timed_out);
        if (c.exit_code >= 0) {
            EXPECT_EQ(r.exit_code(), c.exit_code) << r.err;
        }
        ASSERT_EQ(r.work_mains.size(), 1u) << r.err;
        const sysio::MainOutcome& module = r.work_mains.front();
        EXPECT_TRUE(module.ended);
        EXPECT_EQ(module.crashed(), c.crashed);
        if (c.read && WIFSIGNALED(*c.read)) {
            // Read where the caller was its reaper; its start script may have been, in a background job.
            if (module.wait_status) {
                EXPECT_TRUE(WIFSIGNALED(*module.wait_status) && WTERMSIG(*module.wait_status) == WTERMSIG(*c.read));
            }
        } else {
            EXPECT_EQ(module.wait_status, c.read);
        }
        EXPECT_EQ(module.record.end_status, c.recorded);
        EXPECT_EQ(module.record.drives.size(), c.drives);
        EXPECT_EQ(r.other_mains.size(), c.others);
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "helper.done"), c.helper_done);
        if (*c.helper_done) {
            EXPECT_FALSE(r.leftovers_asked) << "the module's helper was asked to end as a leftover";
        }
    }
}

// A module that makes itself known only after the stop was passed on to the run is told too. It starts in a session of
// its own (where the stop does not reach it as a process of the run), and only once the stop has reached a process of
// the run that a pass over the table tells, which comes after the pass has looked for main processes. The stop may
// reach it before it has a handler of its own (a real module has one before it makes itself known): it ends on it.
TEST(SpawnRunWait, AModuleThatMakesItselfKnownAfterTheStopIsTold) {
    zpkg_test::ScratchDir dir;
    own_group_runner(dir);
    MainFolder mains(dir);
    ASSERT_TRUE(mains.ready());
    zpkg_test::write_file(dir / "module.sh", "while :; do sleep 0.02; done\n");
    sysio::StopSignal stop;
    SpawnOptions options = run_wait_options(kNeverReached, 0ms);
    mains.name_in(options);
    options.forward_stop = &stop;
    Driver recorder(dir, &stop);
    auto r = spawn({"sh", "-c",
                    with_module("DIR/own_group sh -c 'trap \": > DIR/passed; exit 0\" TERM; : > DIR/ready; "
                                "while :; do sleep 0.02; done' &\n"
                                "setsid sh -c 'while [ ! -e DIR/passed ]; do sleep 0.02; done; MAIN sh DIR/module.sh; "
                                "echo $? > DIR/module.status' < /dev/null &\n"
                                // Handled, not ignored: what it started before takes the stop as it likes.
                                "trap 'stopped=1' TERM\n"
                                "while [ ! -e DIR/module.status ]; do sleep 0.02; done\n",
                                dir)},
                   options);
    recorder.stop();
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.main_process_known);
    EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "module.status"), std::to_string(128 + SIGTERM) + "\n");
}

// Where /proc is another PID namespace's, its numbers name other processes: the run is followed through the child and
// its main processes alone (the module waited for through its descriptor, and killed through it at the time-out), and
// nothing /proc lists is signalled. Run in such a namespace by the test below; elsewhere it has nothing to show.
TEST(SpawnRunWaitWhereProcIsNotOurs, TheRunGoesByItsOwnProcesses) {
    if (sysio::process_table_is_ours()) GTEST_SKIP() << "/proc is this namespace's own";
    struct Case {
        const char* name;
        const char* module;  // its command; DIR/done: its work is done
        std::chrono::milliseconds timeout;
        bool timed_out;
    };
    const Case cases[] = {
        {"a module that ends", "sh -c 'sleep 0.5; echo done > DIR/done'", kNeverReached, false},
        {"a module killed at the time-out", "sh -c 'trap \"\" TERM; echo $$ > DIR/module; while :; do sleep 0.05; done'",
         500ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        MainFolder mains(dir);
        ASSERT_TRUE(mains.ready());
        SpawnOptions options = run_wait_options(c.timeout, 300ms);
        mains.name_in(options);
        options.main_process_wait = kNeverReached;
        // The time-out counts once the module has made itself known.
        if (c.timed_out) options.on_start = [&](int) { within(dir / "module"); };
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", in_dir(as_main() + c.module + " & sleep 30 & echo $! > DIR/left; exit 0", dir)},
                       options);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kNeverReached / 2);
        EXPECT_TRUE(r.process_table_unusable);
        EXPECT_TRUE(r.main_process_known);
        EXPECT_EQ(r.timed_out, c.timed_out);
        if (c.timed_out) {
            // Its number is this namespace's, which /proc does not list: whether it lives, kill tells.
            const pid_t module = std::stoi(pid_in(dir / "module"));
            EXPECT_TRUE(until([&] { return ::kill(module, 0) != 0; })) << "the module outlived the time-out's kill";
            ::kill(module, SIGKILL);
        } else {
            EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "done"), "done\n");
        }
        if (const std::string pid = pid_in(dir / "left"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
}

// With no /proc at all, no announcement can be judged: the first process's end stands for the run, and the caller is
// told so. Run by the test below, which asks for /proc to be hidden; elsewhere it has nothing to show.
TEST(SpawnRunWaitWhereProcIsNotOurs, WithoutAProcessTableTheFirstProcesssEndStands) {
    if (std::getenv("ZPKG_TEST_HIDE_PROC") == nullptr) GTEST_SKIP() << "/proc is not to be hidden here";
    // Hidden once the process has started and shown again before it ends: a sanitizer's runtime reads /proc then.
    if (const auto why = zpkg_test::EnterPrivateMountNamespace()) GTEST_SKIP() << *why;
    ASSERT_EQ(::mount("none", "/proc", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    zpkg_test::ScratchDir dir;
    SpawnOptions options = run_wait_options(kNeverReached, 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn({"sh", "-c", "sleep 0.2; exit 4"}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    const bool shown_again = ::umount("/proc") == 0;
    ASSERT_TRUE(shown_again) << std::strerror(errno);
    EXPECT_LT(took, kNeverReached / 2);
    EXPECT_TRUE(r.process_table_unusable);
    EXPECT_EQ(r.exit_code(), 4);
}

TEST(SpawnRunWait, WhereProcIsAnotherNamespacesTheRunGoesByItsOwnProcesses) {
    if (without_process_descriptors()) GTEST_SKIP() << "without process descriptors nothing tells the module there";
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

// On a kernel without process descriptors (before 5.3, or a filter that refuses them), the run wait takes the same
// transitions, on process numbers judged by their start time: a stop reaches the module in its own group and in its own
// session, one that makes itself known after the stop included, the announced module is watched through its /proc
// entry, and every kill reaches the whole run.
TEST(SpawnRunWait, WithoutProcessDescriptorsTheRunWaitTakesTheSameTransitions) {
    if (without_process_descriptors()) GTEST_SKIP() << "run from within the run without them";
    const char* const cases = "SpawnRunWait.Transitions:SpawnRunWait.TheModulesOwnEndEndsItsRunWhateverRunsIt:"
                              "SpawnRunWait.StopReachesTheRunInEveryGroupAndTheRunEndsWithItsDocument:"
                              "SpawnRunWait.AModuleThatMakesItselfKnownAfterTheStopIsTold:"
                              "SpawnRunWait.OnlyAProcessOfTheRunIsTakenForItsMainProcess:"
                              "SpawnRunWait.TheTimeOutKillsTheWholeRun";
    const zpkg_test::CasesRun run = zpkg_test::RunCasesWithoutProcessDescriptors(cases);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 6 tests."), std::string::npos) << run.output;
}
