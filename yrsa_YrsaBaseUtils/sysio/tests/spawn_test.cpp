#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using sysio::spawn;
using sysio::SpawnOptions;

TEST(Spawn, PassesArgumentsVerbatimWithoutAShell) {
    auto r = spawn({"printf", "%s|", "a b", "$(touch PWNED)", ";", ""});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "a b|$(touch PWNED)|;||");
    EXPECT_FALSE(zpkg_test::exists("PWNED"));
}

TEST(Spawn, ReportsExitStatusAndBothStreams) {
    auto r = spawn({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_code(), 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Spawn, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
    auto r = spawn({"sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"}, {.timeout = 30s});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.err.size(), 1048576u);
}

TEST(Spawn, TimeOutKillsTheWholeGroupAndReaps) {
    zpkg_test::ScratchDir dir;
    auto start = std::chrono::steady_clock::now();
    auto r = spawn({"sh", "-c", "sleep 30 & echo $! > " + dir / "pid" + "; wait"}, {.timeout = 1s});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code(), -1);
    EXPECT_LT(elapsed, 5s);
    pid_t grandchild = std::stoi(zpkg_test::read_file(dir / "pid"));
    // The grandchild was in the killed group; give the kernel a moment to deliver.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0 || zpkg_test::read_file_or_empty("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") != std::string::npos;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
}

// A child that never stops writing, on both streams, still ends at its time-out, and what is kept of its output
// stays within the limit. A watchdog ends the writers should the time-out never come, so the test itself ends.
TEST(Spawn, TimeOutEndsAChildThatNeverStopsWritingAndKeepsItsOutputBounded) {
    zpkg_test::ScratchDir dir;
    constexpr size_t kLimit = 1 << 20;
    std::atomic<bool> done{false};
    std::atomic<bool> watchdog_fired{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(100ms);
        if (done) return;
        watchdog_fired = true;
        if (int group = std::atoi(zpkg_test::read_file_or_empty(dir / "pid").c_str()); group > 1)
            ::kill(-group, SIGKILL);
    });
    auto r = spawn({"sh", "-c", "echo $$ > " + dir / "pid" + "; yes & yes & yes >&2 & yes >&2 & wait"},
                   {.timeout = 2s, .capture_limit = kLimit});
    done = true;
    watchdog.join();

    // Not how long it took (a busy machine decides that), but who ended it: the time-out, not the watchdog.
    EXPECT_FALSE(watchdog_fired);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal(), SIGKILL);
    for (const std::string* stream : {&r.out, &r.err}) {
        ASSERT_GT(stream->size(), 2 * kLimit);
        EXPECT_LT(stream->size(), 2 * kLimit + 100);
        EXPECT_EQ(stream->substr(0, 4), "y\ny\n");
        const size_t line = stream->find("\n[... ");
        ASSERT_NE(line, std::string::npos);
        EXPECT_EQ(line, kLimit);  // right after the first kLimit bytes
        EXPECT_NE(stream->find(" bytes left out ...]\n", line), std::string::npos);
    }
}

struct CaptureLimitCase {
    const char* name;
    size_t limit;
    int lines;  // the child prints 1 to lines, one number per line, on both streams
};

class CaptureLimitTest : public testing::TestWithParam<CaptureLimitCase> {};

// What the stream holds is the whole output when it fits in twice the limit; otherwise its first and its last
// `limit` bytes, with the line that counts what lies between.
TEST_P(CaptureLimitTest, KeepsTheStartAndTheEndOfEachStream) {
    const CaptureLimitCase& c = GetParam();
    std::string whole;
    for (int i = 1; i <= c.lines; ++i) whole += std::to_string(i) + "\n";
    std::string expected = whole;
    if (c.limit != 0 && whole.size() > 2 * c.limit) {
        expected = whole.substr(0, c.limit) + sysio::left_out_line(whole.size() - 2 * c.limit) +
                   whole.substr(whole.size() - c.limit);
    }
    const std::string count = std::to_string(c.lines);
    auto r = spawn({"sh", "-c", "seq 1 " + count + "; seq 1 " + count + " >&2"},
                   {.timeout = 30s, .capture_limit = c.limit});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureLimitTest,
    testing::Values(CaptureLimitCase{"NoLimitKeepsAll", 0, 200000},
                    CaptureLimitCase{"ShortOutputKeptWhole", 4096, 100},
                    CaptureLimitCase{"TwiceTheLimitKeptWhole", 78, 55},    // 9 lines of 2 bytes, 46 of 3: 156
                    CaptureLimitCase{"OneLineOverLeavesItOut", 78, 56},    // 159 bytes: 3 left out
                    CaptureLimitCase{"LongOutputKeepsBothEnds", 65536, 300000}),  // many reads and trims
    [](const testing::TestParamInfo<CaptureLimitCase>& info) { return info.param.name; });

// The copy descriptor gets every byte of standard output as it comes, while the capture keeps only its start and
// end. A copy that cannot be written is reported, and neither the capture nor the child waits for it.
TEST(Spawn, CopyDescriptorGetsTheWholeStandardOutput) {
    zpkg_test::ScratchDir dir;
    constexpr size_t kLimit = 4096;
    std::string whole;
    for (int i = 1; i <= 200000; ++i) whole += std::to_string(i) + "\n";
    const std::string kept = whole.substr(0, kLimit) + sysio::left_out_line(whole.size() - 2 * kLimit) +
                             whole.substr(whole.size() - kLimit);
    const std::vector<std::string> seq = {"seq", "1", "200000"};

    sysio::UniqueFd copy(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(copy);
    auto r = spawn(seq, {.timeout = 30s, .capture_limit = kLimit, .stdout_copy_fd = copy.get()});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.stdout_copy_error, 0);
    EXPECT_EQ(r.out, kept);
    std::string copied(whole.size() + 1, '\0');
    ASSERT_EQ(::pread(copy.get(), copied.data(), copied.size(), 0), static_cast<ssize_t>(whole.size()));
    copied.resize(whole.size());
    EXPECT_TRUE(copied == whole);  // not printed in full when they differ

    sysio::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    auto f = spawn(seq, {.timeout = 30s, .capture_limit = kLimit, .stdout_copy_fd = full.get()});
    EXPECT_EQ(f.exit_code(), 0);
    EXPECT_EQ(f.stdout_copy_error, ENOSPC);
    EXPECT_EQ(f.out, kept);
}

// A bound on the copy: output up to it is copied whole; a child that writes one byte more is ended with its whole
// group as at the time-out, whether the copy still takes bytes (a full disk does not) or not, and the copy holds
// no more than the bound.
TEST(Spawn, CopyLimitEndsAChildThatWritesPastIt) {
    constexpr size_t kBound = 100000;
    struct Case {
        const char* name;
        std::string script;  // run by sh; "PID" is replaced by a file for the pid of a helper it starts
        bool onto_full_disk;
        bool over;
        size_t copied;  // bytes the copy holds, all of them zero bytes
    };
    const std::string bytes = "head -c ";
    const Case cases[] = {
        {"just under the bound", bytes + std::to_string(kBound - 1) + " /dev/zero", false, false, kBound - 1},
        {"at the bound", bytes + std::to_string(kBound) + " /dev/zero; sleep 0.2", false, false, kBound},
        {"one byte past", bytes + std::to_string(kBound + 1) + " /dev/zero; sleep 30", false, true, kBound},
        {"without end, from a helper", "cat /dev/zero & echo $! > PID; wait", false, true, kBound},
        {"without end, onto a full disk", "cat /dev/zero & echo $! > PID; wait", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        std::string script = c.script;
        if (const size_t at = script.find("PID"); at != std::string::npos) script.replace(at, 3, dir / "pid");
        sysio::UniqueFd copy(c.onto_full_disk ? ::open("/dev/full", O_WRONLY | O_CLOEXEC)
                                              : ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        ASSERT_TRUE(copy);
        const auto start = std::chrono::steady_clock::now();
        auto r = spawn({"sh", "-c", script}, {.timeout = 20s,
                                              .capture_limit = 4096,
                                              .stdout_copy_fd = copy.get(),
                                              .stdout_copy_limit = kBound});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.stdout_copy_over_limit, c.over);
        EXPECT_EQ(r.stdout_copy_error, c.onto_full_disk ? ENOSPC : 0);
        if (c.over) {
            EXPECT_EQ(r.term_signal(), SIGKILL);
        } else {
            EXPECT_EQ(r.exit_code(), 0);
        }
        if (!c.onto_full_disk) {
            std::string copied(kBound + 2, 'x');
            ASSERT_EQ(::pread(copy.get(), copied.data(), copied.size(), 0), static_cast<ssize_t>(c.copied));
            copied.resize(c.copied);
            EXPECT_EQ(copied, std::string(c.copied, '\0'));
        }
        // The helper went with the child's group.
        if (const std::string pid = zpkg_test::read_file_or_empty(dir / "pid"); !pid.empty()) {
            const std::string stat = "/proc/" + std::to_string(std::stoi(pid)) + "/stat";
            bool gone = false;
            for (int i = 0; i < 200 && !gone; ++i) {
                gone = zpkg_test::read_file_or_empty(stat).find(") Z") != std::string::npos ||
                       !zpkg_test::exists(stat);
                if (!gone) usleep(10000);
            }
            EXPECT_TRUE(gone);
        }
    }
}

TEST(Spawn, LeftOutLineSaysHowMuch) { EXPECT_EQ(sysio::left_out_line(12345), "\n[... 12345 bytes left out ...]\n"); }

TEST(Spawn, MissingProgramIsAStartFailure) {
    auto r = spawn({"/nonexistent/program"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, ENOENT);
    auto r2 = spawn({"no-such-program-on-path-xyz"});
    EXPECT_FALSE(r2.started);
}

TEST(Spawn, WorkingFolderAndEnvironment) {
    zpkg_test::ScratchDir dir;
    zpkg_test::write_script(dir / "show", "pwd; echo \"$LD_LIBRARY_PATH|${ZPKG_GONE-unset}\"");
    setenv("ZPKG_GONE", "present", 1);
    auto r = spawn({"./show"}, {.working_dir = dir.path(),
                                .env_set = {"LD_LIBRARY_PATH=" + dir.path()},
                                .env_unset = {"ZPKG_GONE"}});
    unsetenv("ZPKG_GONE");
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.out, dir.path() + "\n" + dir.path() + "|unset\n");
}

TEST(Spawn, ChildInheritsNoDescriptorOfOurs) {
    // A descriptor opened without close-on-exec must still stay out of the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    auto r = spawn({"sh", "-c", "ls /proc/self/fd"});
    ::close(leaky);
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");  // 3 is ls's own listing of /proc/self/fd
}

// A child started without the terminal (by fork and exec, as posix_spawn cannot give the terminal up) is set up as any
// other child: its streams, folder, environment, descriptors (one left open without close-on-exec stays out), signal
// mask and dispositions, process group, exit status and start failure are those posix_spawn gives it. (The C
// library's own internal signals, which its posix_spawn leaves ignored, are left out.)
TEST(Spawn, AChildWithoutTheTerminalIsSetUpAsAnyOther) {
    zpkg_test::ScratchDir dir;
    zpkg_test::write_script(dir / "show", "pwd; echo \"$ZPKG_SET|${ZPKG_GONE-unset}\"; ls /proc/$$/fd | tr '\\n' ' '; "
                                          "echo; blk=$(sed -n 's/^SigBlk:\\t//p' /proc/$$/status); "
                                          "ign=$(sed -n 's/^SigIgn:\\t//p' /proc/$$/status); "
                                          "echo \"blocked $((0x$blk & 0x7fffffff)) ignored $((0x$ign & 0x7fffffff))\"; "
                                          "set -- $(cat /proc/$$/stat); "
                                          "[ \"$5\" = \"$$\" ] && echo a group of its own; read -r line; "
                                          "echo \"read [$line]\"; echo err >&2; exit 3\n");
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
    setenv("ZPKG_GONE", "present", 1);
    std::vector<sysio::SpawnResult> results;
    for (bool without : {false, true}) {
        SpawnOptions options{.working_dir = dir.path(), .env_set = {"ZPKG_SET=set"}, .env_unset = {"ZPKG_GONE"}};
        options.without_terminal = without;
        results.push_back(spawn({"./show"}, options));
        options.search_path = true;
        EXPECT_EQ(spawn({"zpkg-no-such-program-anywhere"}, options).start_error, ENOENT);
    }
    unsetenv("ZPKG_GONE");
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(leaky);
    for (const sysio::SpawnResult& r : results) {
        EXPECT_EQ(r.exit_code(), 3);
        EXPECT_EQ(r.err, "err\n");
        EXPECT_EQ(r.out.rfind(dir.path() + "\nset|unset\n0 1 2 ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find(" " + std::to_string(leaky) + " "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("a group of its own\nread []\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(results[1].out, results[0].out);
}

TEST(Spawn, DescriptorStreamsJoinTwoChildrenByAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnOptions writer;
    writer.stdout_mode = sysio::StreamMode::Fd;
    writer.stdout_fd = fds[1];
    auto start = sysio::spawn_no_wait({"printf", "through the pipe"}, writer);
    ::close(fds[1]);
    ASSERT_TRUE(start.started);

    SpawnOptions reader;
    reader.stdin_mode = sysio::StreamMode::Fd;
    reader.stdin_fd = fds[0];
    auto r = spawn({"cat"}, reader);
    ::close(fds[0]);
    EXPECT_EQ(sysio::wait_for_detached(start.pid), 0);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "through the pipe");

    // Fd mode without a descriptor is refused rather than leaving the stream to chance.
    SpawnOptions missing;
    missing.stdin_mode = sysio::StreamMode::Fd;
    EXPECT_FALSE(spawn({"cat"}, missing).started);
}

// A caller that holds the ending signals while a drive is flashed, or ignores one, must not pass that on: a child
// started meanwhile (an install script, a host tool) still ends on Ctrl-C, a hang-up or a stop.
TEST(Spawn, ChildStartsWithNoSignalHeldOrIgnored) {
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, signal);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &ending, &before), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
    auto r = spawn({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    ::sigaction(SIGHUP, &previous, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // Masks as the kernel shows them: hexadecimal, bit n-1 for signal n. The C library's own internal signals may
    // show as ignored; only the ending ones are judged.
    unsigned long long held = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &held, &ignored), 2) << r.out;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        EXPECT_EQ((held >> (signal - 1)) & 1, 0u) << "signal " << signal << " held in the child";
        // Unless this test itself was started with it ignored: that is passed on (see the next test).
        if (!sysio::ignored_at_start(signal)) {
            EXPECT_EQ((ignored >> (signal - 1)) & 1, 0u) << "signal " << signal << " ignored in the child";
        }
    }
}

// A program started with a signal ignored (nohup's SIGHUP, the SIGINT and SIGQUIT a shell ignores for a background
// job) was asked to go on whatever that signal says: everything it runs is too.
TEST(Spawn, SignalIgnoredWhenTheCallerStartedStaysIgnoredInTheChild) {
    const std::string probe = std::string(zpkg_test::kBinDir) + "/spawn_signal_probe";
    struct Case {
        const char* name;
        const char* ignored_by_the_starter;  // a signal list of env --ignore-signal
        std::vector<int> ignored_in_the_child;
    };
    const Case cases[] = {
        {"as nohup starts it", "HUP", {SIGHUP}},
        {"as a background job", "INT,QUIT", {SIGINT, SIGQUIT}},
        {"with nothing ignored", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe starts with exactly the case's dispositions, whatever this test's own runner left ignored (a
        // test run under nohup passes SIGHUP ignored to everything it starts, a shell's trap could not undo that):
        // env sets every signal to its default first, then ignores the case's.
        std::vector<std::string> argv = {"env", "--default-signal"};
        if (*c.ignored_by_the_starter) argv.push_back(std::string("--ignore-signal=") + c.ignored_by_the_starter);
        argv.push_back(probe);
        auto r = spawn(argv);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        unsigned long long ignored = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "SigIgn:\t%llx", &ignored), 1) << r.out;
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            const bool expected = std::find(c.ignored_in_the_child.begin(), c.ignored_in_the_child.end(), signal) !=
                                  c.ignored_in_the_child.end();
            EXPECT_EQ(((ignored >> (signal - 1)) & 1) != 0, expected) << "signal " << signal;
        }
    }
}

// A stop can be passed on as another signal than the one recorded, for a child whose answer to that one would not
// end it (a pager takes SIGINT as "stop searching").
TEST(Spawn, StopIsPassedOnAsTheSignalTheCallerChose) {
    sysio::StopSignal stop;
    stop.record(SIGINT);
    SpawnOptions options;
    options.timeout = 20s;
    options.forward_stop = &stop;
    options.forward_as = SIGTERM;
    auto r = spawn({"sh", "-c", "trap '' INT; sleep 10"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal(), SIGTERM);
}

// A stop the caller records is passed on to the running child, once, as the same signal, to its whole group; the
// child decides how it ends and is waited for. The child here traps the signal, finishes what it is doing and says
// how often the signal came.
TEST(Spawn, StopRecordedWhileTheChildRunsIsPassedOnOnceToItsGroup) {
    struct Case {
        const char* name;
        int signal;
        const char* trap;
    };
    // (Not SIGINT: a shell starts its background helper with SIGINT ignored, which no trap there can undo.)
    const Case cases[] = {{"SIGTERM", SIGTERM, "TERM"}, {"SIGHUP", SIGHUP, "HUP"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        sysio::StopSignal stop;
        SpawnOptions options;
        options.timeout = 20s;
        options.forward_stop = &stop;
        // A member of the child's group that is not the child: it must get the signal too.
        const std::string script = std::string("trap 'n=$((n+1))' ") + c.trap +
                                   "; n=0; (trap 'echo helper >> " + dir / "helper" + "; exit 0' " + c.trap +
                                   "; while :; do sleep 0.02; done) & touch " + dir / "ready" +
                                   "; while [ $n -eq 0 ]; do sleep 0.02; done; wait; sleep 0.3; echo \"stops $n\"";
        std::thread recorder([&] {
            for (int i = 0; i < 500 && !zpkg_test::exists(dir / "ready"); ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(50ms);
            stop.record(c.signal);
            stop.record(SIGQUIT);  // a second stop changes nothing
        });
        // The shell starts with every signal at its default whatever this test's runner left ignored: a shell
        // cannot trap a signal it was started with ignored (nohup's SIGHUP), and a forwarded SIGQUIT must end it.
        auto r = spawn({"env", "--default-signal", "sh", "-c", script}, options);
        recorder.join();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, "stops 1\n");
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "helper"), "helper\n");
    }
}

// A stop recorded before the child started (between the caller's last look and the start) reaches it as soon as it
// runs, not only once it has done its work.
TEST(Spawn, StopRecordedBeforeTheStartReachesTheChildAtOnce) {
    sysio::StopSignal stop;
    stop.record(SIGTERM);
    SpawnOptions options;
    options.timeout = 20s;
    options.forward_stop = &stop;
    const auto start = std::chrono::steady_clock::now();
    auto r = spawn({"sleep", "10"}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal(), SIGTERM);
}

// Without a recorded stop nothing is sent, and a child that runs on after its streams are closed is still waited for.
TEST(Spawn, NoStopNoSignal) {
    sysio::StopSignal stop;
    SpawnOptions options;
    options.forward_stop = &stop;
    options.stdout_mode = sysio::StreamMode::Null;
    options.stderr_mode = sysio::StreamMode::Null;
    auto r = spawn({"sh", "-c", "sleep 0.2; exit 4"}, options);
    EXPECT_EQ(r.exit_code(), 4);
}

// The kept descriptor is the child's descriptor 3, and nothing else of ours reaches it.
TEST(Spawn, KeptDescriptorIsTheChildsThird) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    SpawnOptions options;
    options.kept_fd = fds[1];
    auto r = spawn({"sh", "-c", "printf kept >&3; ls /proc/self/fd"}, options);
    ::close(fds[1]);
    ::close(leaky);
    char buffer[16] = {};
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "kept");
    EXPECT_EQ(r.out, "0\n1\n2\n3\n4\n");  // 4 is ls's own listing of /proc/self/fd
}

// With SIGCHLD ignored (a parent's SIG_IGN survives exec) the kernel reaps every child at once and its status is
// lost, whichever way the child is waited for. A status that cannot be read is never a success, nor an end by a
// signal that could pass for a stop.
TEST(Spawn, AStatusThatCannotBeReadIsNoSuccess) {
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        bool end_at_child_exit;
    };
    const Case cases[] = {
        {"until its streams close", 0ms, false},
        {"within a time-out", 30s, false},
        {"until the child's own end", 0ms, true},
    };
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.timeout = c.timeout;
        options.end_at_child_exit = c.end_at_child_exit;
        const auto r = spawn({"sh", "-c", "echo ran; exit 0"}, options);
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.out, "ran\n");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.wait_error, ECHILD);
        EXPECT_EQ(r.wait_status, sysio::kUnreadWaitStatus);
        EXPECT_FALSE(r.exited());
        EXPECT_EQ(r.exit_code(), -1);
        EXPECT_FALSE(r.signaled());
        EXPECT_FALSE(WIFEXITED(r.wait_status) || WIFSIGNALED(r.wait_status)) << r.wait_status;
    }
    ::sigaction(SIGCHLD, &previous, nullptr);
}

// Once a program has set SIGCHLD to its default (as both executables do first thing), the children it starts get it
// at its default too, though the program was started with it ignored: unlike a stop ignored at start, it is not
// passed on, and the program reads their statuses again.
TEST(Spawn, SigchldIgnoredAtStartIsNotPassedOn) {
    const std::string probe = std::string(zpkg_test::kBinDir) + "/spawn_signal_probe";
    auto r = spawn({"env", "--default-signal", "--ignore-signal=CHLD,HUP", probe});
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    unsigned long long ignored = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "SigIgn:\t%llx", &ignored), 1) << r.out;
    EXPECT_EQ((ignored >> (SIGCHLD - 1)) & 1, 0u) << r.out;
    EXPECT_EQ((ignored >> (SIGHUP - 1)) & 1, 1u) << r.out;
    EXPECT_NE(r.out.find("\nSIGCHLD ignored at start: 0\n"), std::string::npos) << r.out;
}

// A relayed stream whose reader is slow (the stream in non-blocking mode, full for a while: EAGAIN) is waited for, as
// a blocking one would be: every byte gets through once the reader reads again, none is dropped. Run in a child of the
// test, whose standard output is that stream.
[[noreturn]] void RelayToASlowNonBlockingReader() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) ::_exit(2);
    const int err = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    size_t received = 0;
    std::thread reader([&] {
        // The pipe fills long before the reader comes back.
        std::this_thread::sleep_for(500ms);
        char buffer[65536];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            received += static_cast<size_t>(n);
        }
    });
    SpawnOptions options;
    options.stdout_mode = sysio::StreamMode::Relay;
    options.stderr_mode = sysio::StreamMode::Null;
    options.end_at_child_exit = true;
    options.timeout = 20s;
    const auto r = spawn({"head", "-c", "1000000", "/dev/zero"}, options);
    // The reader's end of file.
    ::dup2(err, STDOUT_FILENO);
    reader.join();
    std::fprintf(stderr, "status %d, %zu bytes\n", r.exit_code(), received);
    ::_exit(0);
}

TEST(Spawn, ARelayedStreamWhoseReaderIsSlowLosesNothing) {
    EXPECT_EXIT(RelayToASlowNonBlockingReader(), ::testing::ExitedWithCode(0), "^status 0, 1000000 bytes\n$");
}
