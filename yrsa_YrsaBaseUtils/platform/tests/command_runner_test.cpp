#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using zpkg_test::RecordingCommandRunner;
using zpkg_test::ScopedCommandRunner;
using zpkg_test::ScratchDir;

namespace {

TEST(SystemCommandRunner, ChildSharesTheCallersOutputInAProcessGroupOfItsOwn) {
    ScratchDir dir;
    CSystemCommandRunner runner;
    ::testing::internal::CaptureStdout();
    int status = runner.RunShell("echo to-our-stdout; ps -o pgid= -p $$ | tr -d ' ' > '" + dir / "pgid" + "'; echo $$ > '" +
                                 dir / "pid" + "'");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "to-our-stdout\n");
    // The command leads a group of its own: a stop or a Ctrl-C aimed at the caller's group does not reach it.
    EXPECT_EQ(zpkg_test::read_file(dir / "pgid"), zpkg_test::read_file(dir / "pid"));
    EXPECT_NE(zpkg_test::read_file(dir / "pgid"), std::to_string(::getpgrp()) + "\n");
}

// A stop sent to the caller's whole process group while a command runs (as the package passes a stop to the
// device module's group, or a terminal sends Ctrl-C to its foreground group, once or twice) leaves the command to
// finish what it does; the caller, which records the stop, waits for it. Each case runs in a child that leads a
// process group of its own, so that the group signal reaches neither the test nor its runner.
struct GroupStopCase {
    const char* name;
    int signal;
    int times;
    bool asSystem = false;  // through RunShellAsSystemDoes, as a library's system() call reaches it
};

void PrintTo(const GroupStopCase& c, std::ostream* os) { *os << c.name; }

class CommandUnderAGroupStop : public ::testing::TestWithParam<GroupStopCase> {};

volatile sig_atomic_t g_recorded = 0;

[[noreturn]] void RunCommandThatStopsItsCallersGroup(const std::string& finished, int signal, int times,
                                                     bool asSystem) {
    ::setpgid(0, 0);
    struct sigaction record {};
    record.sa_handler = [](int s) { g_recorded = s; };
    sigemptyset(&record.sa_mask);
    record.sa_flags = SA_RESTART;
    ::sigaction(signal, &record, nullptr);
    const std::string group = std::to_string(::getpgrp());
    std::string kills;
    for (int i = 0; i < times; ++i) kills += "kill -" + std::to_string(signal) + " -" + group + "; ";
    const std::string command = kills + "sleep 0.2; echo finished > '" + finished + "'";
    CSystemCommandRunner runner;
    const int status = asSystem ? RunShellAsSystemDoes(command.c_str()) : runner.RunShell(command);
    std::fprintf(stderr, "status %d, recorded %d\n", status, static_cast<int>(g_recorded));
    ::_exit(0);
}

TEST_P(CommandUnderAGroupStop, FinishesWhatItDoesWhileTheCallerWaits) {
    ScratchDir dir;
    const GroupStopCase& c = GetParam();
    EXPECT_EXIT(RunCommandThatStopsItsCallersGroup(dir / "finished", c.signal, c.times, c.asSystem),
                ::testing::ExitedWithCode(0), "^status 0, recorded " + std::to_string(c.signal) + "\n$");
    EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "finished"), "finished\n");
}

INSTANTIATE_TEST_SUITE_P(Stops, CommandUnderAGroupStop,
                         ::testing::Values(GroupStopCase{"Terminate", SIGTERM, 1}, GroupStopCase{"HangUp", SIGHUP, 1},
                                           GroupStopCase{"CtrlCTypedTwice", SIGINT, 2},
                                           // The C library's system() would ignore these two in the caller.
                                           GroupStopCase{"CtrlCDuringASystemCall", SIGINT, 1, true},
                                           GroupStopCase{"QuitDuringASystemCall", SIGQUIT, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// From outside the terminal's foreground group a command that reads the terminal would be stopped (SIGTTIN) and
// hang its caller: with a terminal as standard input the command reads /dev/null instead; any other input (a pipe,
// a file) is still its own.
[[noreturn]] void RunCommandsOverATerminal(const std::string& dir) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
        std::fputs("no pseudo-terminal\n", stderr);
        ::_exit(2);
    }
    const int follower = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
    ::dup2(follower, STDIN_FILENO);
    CSystemCommandRunner runner;
    std::string output;
    runner.RunShell("readlink /proc/self/fd/0 > '" + dir + "/shell'");
    runner.RunProgram({"sh", "-c", "readlink /proc/self/fd/0 > '" + dir + "/program'"});
    runner.RunShellOutput("readlink /proc/self/fd/0", output);
    std::fprintf(stderr, "query %s", output.c_str());
    ::_exit(0);
}

TEST(SystemCommandRunner, ACommandReadsNullInsteadOfTheCallersTerminal) {
    ScratchDir dir;
    EXPECT_EXIT(RunCommandsOverATerminal(dir.path()), ::testing::ExitedWithCode(0), "^query /dev/null\n$");
    EXPECT_EQ(zpkg_test::read_file(dir / "shell"), "/dev/null\n");
    EXPECT_EQ(zpkg_test::read_file(dir / "program"), "/dev/null\n");
}

TEST(SystemCommandRunner, ACommandReadsTheCallersInputWhenItIsNoTerminal) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "input", "from the caller\n");
    EXPECT_EXIT(
        {
            ::dup2(::open((dir / "input").c_str(), O_RDONLY), STDIN_FILENO);
            CSystemCommandRunner runner;
            std::fprintf(stderr, "status %d\n", runner.RunShell("cat > '" + dir / "read" + "'"));
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "^status 0\n$");
    EXPECT_EQ(zpkg_test::read_file(dir / "read"), "from the caller\n");
}

TEST(SystemCommandRunner, ProgramRunsWithoutAShell) {
    CSystemCommandRunner runner;
    ::testing::internal::CaptureStdout();
    int status = runner.RunProgram({"printf", "%s|", "a b", "$HOME", "*"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a b|$HOME|*|");
    EXPECT_EQ(status, 0);
}

TEST(SystemCommandRunner, ProgramOutputIsCapturedWhileErrorsReachTheCallersStream) {
    CSystemCommandRunner runner;
    std::string output = "stale";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = runner.RunProgramOutput({"sh", "-c", "printf 'a b\\n'; echo oops >&2; exit 3", "$HOME"}, output);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "oops\n");
    EXPECT_EQ(output, "a b\n");
    EXPECT_EQ(status, RecordingCommandRunner::exited(3));

    // A program that cannot be started is told apart from one that ran, and leaves no output behind.
    output = "stale";
    EXPECT_EQ(runner.RunProgramOutput({"/nonexistent/zpkg-no-such-program"}, output), kCommandNotStartedStatus);
    EXPECT_EQ(output, "");
}

TEST(SystemCommandRunner, ScriptWithoutInterpreterLineRunsUnderTheShell) {
    // The kernel refuses a script without "#!" (ENOEXEC); a shell runs it, with its path and arguments kept apart.
    ScratchDir dir;
    const std::string folder = dir.mkdir("pkg $(touch PWNED);x");
    zpkg_test::write_file(folder + "/plain.sh", "printf '%s|' \"$0\" \"$@\"\nexit 3\n", 0755);
    zpkg_test::write_file(folder + "/not-runnable.sh", "exit 0\n", 0644);
    CSystemCommandRunner runner;
    ::testing::internal::CaptureStdout();
    int status = runner.RunProgram({folder + "/plain.sh", "install", "a b"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), folder + "/plain.sh|install|a b|");
    EXPECT_EQ(status, RecordingCommandRunner::exited(3));
    // Not executable at all stays a program that could not be started.
    EXPECT_EQ(runner.RunProgram({folder + "/not-runnable.sh", "install"}), kCommandNotStartedStatus);
    EXPECT_EQ(runner.RunProgram({folder + "/missing.sh"}), kCommandNotStartedStatus);
    EXPECT_FALSE(zpkg_test::exists(dir / "PWNED"));
    EXPECT_FALSE(zpkg_test::exists(folder + "/PWNED"));
}

// system(3)'s answers, for the libraries whose system() calls come here.
TEST(SystemCommandRunner, RunShellAsSystemDoesAnswersAsSystemDoes) {
    EXPECT_NE(RunShellAsSystemDoes(nullptr), 0) << "a shell is there";
    EXPECT_EQ(RunShellAsSystemDoes("exit 3"), RecordingCommandRunner::exited(3));
    const int killed = RunShellAsSystemDoes("kill -TERM $$");
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGTERM) << killed;
    EXPECT_EQ(RunShellAsSystemDoes("/nonexistent/zpkg-no-such-program 2>/dev/null"),
              RecordingCommandRunner::exited(127));
}

// The caller's runner killed outright leaves the caller's standard output and error without a reader. A command
// writing there would die of SIGPIPE half-way (an uninstall script among them): it is handed /dev/null instead. The
// caller itself takes SIGPIPE as a write error, as the device module does.
[[noreturn]] void RunCommandsWhoseCallersStreamsLostTheirReader(const std::string& dir) {
    struct sigaction ignore {};
    ignore.sa_handler = [](int) {};
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(2);
    const int err = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    CSystemCommandRunner runner;
    std::string output;
    const int statuses[] = {
        runner.RunShell("echo out; echo err >&2; echo shell > '" + dir + "/shell'"),
        runner.RunProgram({"sh", "-c", "echo out; echo err >&2; echo program > '" + dir + "/program'"}),
        runner.RunProgramOutput({"sh", "-c", "echo err >&2; echo query"}, output),
        RunShellAsSystemDoes(("echo out; echo err >&2; echo system > '" + dir + "/system'").c_str()),
    };
    ::dup2(err, STDERR_FILENO);
    for (int status : statuses) std::fprintf(stderr, "%d ", status);
    std::fprintf(stderr, "%s", output.c_str());
    ::_exit(0);
}

TEST(SystemCommandRunner, ACommandWhoseCallersStreamsLostTheirReaderStillFinishes) {
    ScratchDir dir;
    EXPECT_EXIT(RunCommandsWhoseCallersStreamsLostTheirReader(dir.path()), ::testing::ExitedWithCode(0),
                "^0 0 0 0 query\n$");
    for (const std::string name : {"shell", "program", "system"})
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / name), name + "\n");
}

// The reader may also go while a command runs (the package killed outright during an uninstall script). The command
// still runs whole, its further output dropped, on either stream, and the caller lives on even with SIGPIPE at its
// default. Each command says it started, waits until the caller has closed the reader, then writes on both streams.
struct GoneReaderCase {
    const char* name;
    int (*run)(const std::string& command, std::string& output);
};

void PrintTo(const GoneReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderGoneWhileTheCommandRuns : public ::testing::TestWithParam<GoneReaderCase> {};

[[noreturn]] void RunACommandWhoseReaderGoesMidWay(const GoneReaderCase& c, const std::string& dir) {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(2);
    const int err = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    // The reader: takes the first line, then goes.
    std::thread reader([&] {
        char first[64];
        (void)!::read(ends[0], first, sizeof first);
        ::close(ends[0]);
        zpkg_test::write_file(dir + "/gone", "");
    });
    const std::string command = "echo started; while [ ! -e '" + dir + "/gone' ]; do sleep 0.02; done; " +
                                "for i in 1 2 3; do echo out $i; echo err $i >&2; done; echo finished > '" + dir +
                                "/finished'";
    std::string output;
    const int status = c.run(command, output);
    reader.join();
    ::dup2(err, STDERR_FILENO);
    std::fprintf(stderr, "status %d\n", status);
    ::_exit(0);
}

TEST_P(ReaderGoneWhileTheCommandRuns, TheCommandRunsWholeAndTheCallerLivesOn) {
    ScratchDir dir;
    EXPECT_EXIT(RunACommandWhoseReaderGoesMidWay(GetParam(), dir.path()), ::testing::ExitedWithCode(0),
                "^status 0\n$");
    EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "finished"), "finished\n");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReaderGoneWhileTheCommandRuns,
    ::testing::Values(
        GoneReaderCase{"Shell", [](const std::string& command, std::string&) {
                           return CSystemCommandRunner().RunShell(command);
                       }},
        GoneReaderCase{"Program", [](const std::string& command, std::string&) {
                           return CSystemCommandRunner().RunProgram({"sh", "-c", command});
                       }},
        // Its standard output is captured; its errors reach the caller's stream.
        GoneReaderCase{"Query", [](const std::string& command, std::string& output) {
                           return CSystemCommandRunner().RunShellOutput("exec >&2; " + command, output);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// In a main process of a package's run (the device module, which made itself known in the folder its environment
// names), every command the runner starts is added to the caller's record as a helper as it starts, before it is
// waited for: should the caller die meanwhile, the package waits for it as an end step rather than cutting it. Outside
// a package nothing is written, and a record that cannot be written (the caller never made itself known) fails no
// command. Each command notes its own pid; a script without "#!" counts once, as the shell that ran it.
struct RecordedHelpersCase {
    const char* name;
    bool folderNamed;
    bool madeKnown;
};

void PrintTo(const RecordedHelpersCase& c, std::ostream* os) { *os << c.name; }

class CommandsOfAMainProcess : public ::testing::TestWithParam<RecordedHelpersCase> {};

[[noreturn]] void RunCommandsAsAMainProcess(const std::string& dir, const std::string& folder, bool named,
                                            bool madeKnown) {
    if (named) ::setenv(sysio::kMainProcessFolderName, folder.c_str(), 1);
    else ::unsetenv(sysio::kMainProcessFolderName);
    if (madeKnown && sysio::announce_main_process({"update"}, std::nullopt) != 0) {
        std::fputs("could not make itself known\n", stderr);
        ::_exit(2);
    }
    zpkg_test::write_file(dir + "/self", std::to_string(::getpid()));
    CSystemCommandRunner runner;
    std::string query, program;
    const std::string note = "echo $$ >> '" + dir + "/pids'";
    zpkg_test::write_file(dir + "/plain.sh", note + "\nexit 4\n", 0755);
    const int statuses[] = {
        runner.RunShell(note),
        runner.RunProgram({"sh", "-c", note + "; exit 3"}),
        runner.RunShellOutput(note + "; echo query", query),
        runner.RunProgramOutput({"sh", "-c", note + "; echo program"}, program),
        RunShellAsSystemDoes(note.c_str()),
        runner.RunProgram({dir + "/plain.sh"}),
    };
    for (int status : statuses) std::fprintf(stderr, "%d ", status);
    std::fprintf(stderr, "%s%s", query.c_str(), program.c_str());
    ::_exit(0);
}

// The record of a run of RunCommandsAsAMainProcess, whose commands all ran.
std::optional<sysio::MainRecord> record_of_commands(const RecordedHelpersCase& c, const ScratchDir& dir,
                                                    std::vector<pid_t>& started) {
    std::string folder;
    const sysio::UniqueFd made(sysio::make_main_process_folder(dir.path(), folder));
    EXPECT_TRUE(made);
    EXPECT_EXIT(RunCommandsAsAMainProcess(dir.path(), folder, c.folderNamed, c.madeKnown),
                ::testing::ExitedWithCode(0),
                "^0 " + std::to_string(3 << 8) + " 0 0 0 " + std::to_string(4 << 8) + " query\nprogram\n$");
    for (const std::string& line : zpkg_test::lines_of(zpkg_test::read_file_or_empty(dir / "pids")))
        started.push_back(static_cast<pid_t>(std::stol(line)));
    EXPECT_EQ(started.size(), 6u);
    const pid_t caller = static_cast<pid_t>(std::stol(zpkg_test::read_file(dir / "self")));
    if (!c.madeKnown) {
        EXPECT_THAT(sysio::read_main_processes(made.get()), ::testing::IsEmpty());
    }
    return sysio::read_main_record(made.get(), caller);
}

// Where /proc is another PID namespace's, a command's number there names another process: no helper is recorded, and
// the commands run as ever. Run in such a namespace by the test below; elsewhere it has nothing to show.
TEST(CommandsOfAMainProcessWhereProcIsNotOurs, AreNotRecorded) {
    if (sysio::process_table_is_ours()) GTEST_SKIP() << "/proc is this namespace's own";
    ScratchDir dir;
    std::vector<pid_t> started;
    const std::optional<sysio::MainRecord> record =
        record_of_commands({"AMainProcessOfAPackage", true, true}, dir, started);
    ASSERT_TRUE(record.has_value());
    EXPECT_THAT(record->helpers, ::testing::IsEmpty());
}

TEST(CommandsOfAMainProcessElsewhere, WhereProcIsAnotherNamespacesNoneIsRecorded) {
    const zpkg_test::CasesRun run =
        zpkg_test::RunCasesWithAForeignProc("CommandsOfAMainProcessWhereProcIsNotOurs.AreNotRecorded");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

TEST_P(CommandsOfAMainProcess, AreRecordedAsTheyStartWithinAPackageOnly) {
    const RecordedHelpersCase& c = GetParam();
    ScratchDir dir;
    std::vector<pid_t> started;
    const std::optional<sysio::MainRecord> record = record_of_commands(c, dir, started);
    ASSERT_EQ(record.has_value(), c.madeKnown);
    if (!record) return;
    EXPECT_THAT(record->mode, ::testing::ElementsAre("update"));
    std::vector<pid_t> recorded;
    for (const sysio::RecordedHelper& helper : record->helpers) {
        EXPECT_NE(helper.start_time, 0u);
        recorded.push_back(helper.pid);
    }
    EXPECT_EQ(recorded, started);
    EXPECT_FALSE(record->end_status.has_value());
}

INSTANTIATE_TEST_SUITE_P(Callers, CommandsOfAMainProcess,
                         ::testing::Values(RecordedHelpersCase{"AMainProcessOfAPackage", true, true},
                                           RecordedHelpersCase{"OneThatNeverMadeItselfKnown", true, false},
                                           RecordedHelpersCase{"OutsideAPackage", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandRunnerInForce, InstallReturnsThePreviousAndNullRestoresTheSystemRunner) {
    ICommandRunner* system = &CurrentCommandRunner();
    EXPECT_NE(dynamic_cast<CSystemCommandRunner*>(system), nullptr);
    RecordingCommandRunner outer, inner;
    {
        ScopedCommandRunner a(outer);
        EXPECT_EQ(&CurrentCommandRunner(), &outer);
        {
            ScopedCommandRunner b(inner);
            EXPECT_EQ(&CurrentCommandRunner(), &inner);
            CurrentCommandRunner().RunShell("inner");
        }
        EXPECT_EQ(&CurrentCommandRunner(), &outer);
        CurrentCommandRunner().RunProgram({"outer", "x"});
    }
    EXPECT_EQ(&CurrentCommandRunner(), system);
    EXPECT_THAT(inner.texts(), ::testing::ElementsAre("inner"));
    EXPECT_THAT(outer.texts(), ::testing::ElementsAre("outer x"));
}

TEST(RecordingCommandRunner, ScriptedAnswersTakePrecedenceOverTheResponder) {
    RecordingCommandRunner runner;
    runner.respond([](const zpkg_test::CommandCall& call) { return call.shell ? 1 : 2; });
    runner.respond_to("fixed", 768);
    EXPECT_EQ(runner.RunShell("fixed"), 768);
    EXPECT_EQ(runner.RunShell("other"), 1);
    EXPECT_EQ(runner.RunProgram({"other"}), 2);
    EXPECT_EQ(runner.calls().size(), 3u);
}

TEST(RecordingCommandRunner, CapturingCallsAreRecordedAndAnsweredByTheOutputResponder) {
    RecordingCommandRunner runner;
    std::string output = "stale";
    // Without an output responder: the ordinary answer, no output.
    runner.respond_to("lsmod", 256);
    EXPECT_EQ(runner.RunProgramOutput({"lsmod"}, output), 256);
    EXPECT_EQ(output, "");
    runner.respond_output([](const zpkg_test::CommandCall& call, std::string& out) {
        out = "answer to " + call.text;
        return 0;
    });
    EXPECT_EQ(runner.RunProgramOutput({"ps", "aux"}, output), 0);
    EXPECT_EQ(output, "answer to ps aux");
    EXPECT_EQ(runner.calls(), (std::vector<zpkg_test::CommandCall>{RecordingCommandRunner::program({"lsmod"}),
                                                                    RecordingCommandRunner::program({"ps", "aux"})}));
}

}  // namespace

namespace {

TEST(SystemCommandRunner, OutputOfAStatusQueryIsCapturedWithItsExitStatus) {
    CSystemCommandRunner runner;
    std::string output = "stale";
    ::testing::internal::CaptureStdout();
    const int status = runner.RunShellOutput("echo 'daemon is not running'; exit 3", output);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(output, "daemon is not running\n");
    EXPECT_EQ(status, RecordingCommandRunner::exited(3));
}

TEST(RecordingCommandRunner, OutputQueriesAreRecordedAsShellCalls) {
    RecordingCommandRunner runner;
    runner.respond_to("status", RecordingCommandRunner::exited(1));
    std::string output = "stale";
    EXPECT_EQ(runner.RunShellOutput("status", output), RecordingCommandRunner::exited(1));
    EXPECT_EQ(output, "");

    runner.respond_output([](const zpkg_test::CommandCall& call, std::string& out) {
        out = "answer to " + call.text;
        return 0;
    });
    EXPECT_EQ(runner.RunShellOutput("status", output), 0);
    EXPECT_EQ(output, "answer to status");
    EXPECT_THAT(runner.calls(), ::testing::ElementsAre(RecordingCommandRunner::shell("status"),
                                                       RecordingCommandRunner::shell("status")));
}

// A runner written before output queries existed cannot answer them: it reports the command as not started.
TEST(CommandRunnerInterface, RunnerWithoutCaptureReportsNotStarted) {
    struct Minimal : ICommandRunner {
        int RunShell(const std::string&) override { return 0; }
        int RunProgram(const std::vector<std::string>&) override { return 0; }
    } runner;
    std::string output = "stale";
    EXPECT_EQ(runner.RunShellOutput("anything", output), kCommandNotStartedStatus);
    EXPECT_EQ(output, "");
}

}  // namespace
