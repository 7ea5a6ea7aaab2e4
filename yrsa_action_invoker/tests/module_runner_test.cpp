#include "yrsa_action_invoker/module_runner.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/main_process/as_main_process.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True when the process is gone (or a zombie waiting for its new parent to reap it).
bool process_gone(const std::string& pid_text) {
    std::string pid = pid_text.substr(0, pid_text.find('\n'));
    bool found = false;
    std::string stat = read_file_or_empty("/proc/" + pid + "/stat", &found);
    if (!found) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool gone_within(const std::string& pid, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!process_gone(pid)) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string current_dir() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "/";
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Kills a process the test left running on purpose, at the end of the test.
class KillAtEnd {
public:
    explicit KillAtEnd(std::string pid_file) : pid_file_(std::move(pid_file)) {}
    ~KillAtEnd() {
        std::string text = read_file_or_empty(pid_file_);
        if (int pid = std::atoi(text.c_str()); pid > 1) ::kill(pid, SIGKILL);
    }

private:
    std::string pid_file_;
};

// One run of exec_command from module_runner_cli, started on a fresh pseudo-terminal as an administrator's shell
// would start the package: `input` is typed at once, Ctrl-C (or the `key` given) once `interrupt_when` exists. The
// returned screen is what the terminal showed, line ends as "\n".
// After the run the package reads one line itself, unless an interrupt is typed (it drops what was typed ahead).
// `options` go to module_runner_cli (its role and stop set-up).
std::string run_on_terminal(const std::string& command, const std::string& folder, int timeout,
                            const std::string& input, const std::string& interrupt_when = "",
                            const std::vector<std::string>& options = {}, char key = '\x03') {
    std::vector<std::string> argv = {std::string(kBinDir) + "/zpkg-pty-run", "--input", input};
    if (!interrupt_when.empty()) {
        argv.insert(argv.end(), {"--type-when", "file:" + interrupt_when, std::string(1, key)});
    }
    argv.insert(argv.end(), {"--", std::string(kBinDir) + "/module_runner_cli", command, folder,
                             std::to_string(timeout)});
    argv.insert(argv.end(), options.begin(), options.end());
    if (interrupt_when.empty()) argv.push_back("--then-read");
    auto r = sysio::spawn(argv, {.timeout = std::chrono::seconds(60)});
    std::string screen;
    for (char c : r.out)
        if (c != '\r') screen += c;
    EXPECT_EQ(r.exit_code(), 0) << screen << r.err;
    return screen;
}

}  // namespace

TEST(ExecCommand, StartsTheFirstWordFromTheFolderWithItsArgumentsAndLibraryPath) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);  // without close-on-exec, as a careless library might open one
    write_script(folder + "/Drivesmith",
                 "{ echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done; pwd; echo \"$LD_LIBRARY_PATH\";\n"
                 "  [ -e /proc/$$/fd/" + std::to_string(inherited[0]) + " ] && echo leaked || echo closed; } > record.txt\n"
                 "echo to-out; echo to-err >&2; exit 3\n");
    ScopedEnv library_path("LD_LIBRARY_PATH", "/somewhere/else");

    ModuleRunResult r = exec_command("  Drivesmith   -u \t -o update.xml\n", folder, 60);
    ::close(inherited[0]);
    ::close(inherited[1]);
    EXPECT_EQ(r.status, ModuleRunStatus::Completed);
    ASSERT_TRUE(WIFEXITED(r.wait_status));
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 3);
    EXPECT_EQ(r.stdout_bytes, "to-out\n");
    EXPECT_EQ(r.stderr_bytes, "to-err\n");
    EXPECT_EQ(read_file(folder + "/record.txt"),
              "./Drivesmith\n[-u]\n[-o]\n[update.xml]\n" + folder + "\n" + folder + "\nclosed\n");
}

TEST(ExecCommand, TimedOutChildIsKilledWithWhatItStartedAndReaped) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/sleeper", "sleep 30 & echo $! > child.pid; echo $$ > self.pid; echo started; wait\n");
    auto start = Clock::now();
    ModuleRunResult r = exec_command("sleeper", folder, 1);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(r.status, ModuleRunStatus::TimedOut);
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    ASSERT_TRUE(WIFSIGNALED(r.wait_status));
    EXPECT_EQ(WTERMSIG(r.wait_status), SIGKILL);
    EXPECT_EQ(r.stdout_bytes, "started\n");
    // The module itself was reaped by the call; what it started is gone too.
    EXPECT_TRUE(process_gone(read_file(folder + "/self.pid")));
    EXPECT_TRUE(gone_within(read_file(folder + "/child.pid"), std::chrono::milliseconds(2000)));
}

// A module that keeps writing on both streams ends at its time-out as any other, and the run keeps only the start
// and the end of what it wrote.
TEST(ExecCommand, ModuleThatNeverStopsWritingTimesOutWithItsOutputBounded) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/chatty", "echo $$ > self.pid; yes & yes & yes >&2 & yes >&2 & wait\n");
    // Should the time-out never come, the writers are ended here so that the test ends.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (int group = std::atoi(read_file_or_empty(folder + "/self.pid").c_str()); !done && group > 1)
            ::kill(-group, SIGKILL);
    });
    auto start = Clock::now();
    ModuleRunResult r = exec_command("chatty", folder, 3);
    auto elapsed = Clock::now() - start;
    done = true;
    watchdog.join();

    EXPECT_EQ(r.status, ModuleRunStatus::TimedOut);
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
    ASSERT_TRUE(WIFSIGNALED(r.wait_status));
    EXPECT_EQ(WTERMSIG(r.wait_status), SIGKILL);
    for (const std::string* stream : {&r.stdout_bytes, &r.stderr_bytes}) {
        EXPECT_GT(stream->size(), 2 * kModuleOutputKept);
        EXPECT_LT(stream->size(), 2 * kModuleOutputKept + 100);
        EXPECT_NE(stream->find(" bytes left out ...]"), std::string::npos);
    }
    EXPECT_TRUE(gone_within(read_file(folder + "/self.pid"), std::chrono::milliseconds(2000)));
}

TEST(ExecCommand, ZeroTimeOutKillsAChildThatHasNotEnded) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/slow", "sleep 5\n");
    auto start = Clock::now();
    ModuleRunResult r = exec_command("slow", folder, 0);
    EXPECT_EQ(r.status, ModuleRunStatus::TimedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(ExecCommand, ProgramsThatCannotStart) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_file(folder + "/not_executable", "#!/bin/bash\necho hi\n", 0644);
    write_script(scratch / "outside", "echo outside\n");
    struct Case {
        const char* name;
        std::string command;
        std::string folder;
    };
    const Case cases[] = {
        {"missing program", "Drivesmith -u", folder},
        {"no execute permission", "not_executable", folder},
        {"no word at all", " \t ", folder},
        {"folder missing", "outside", scratch / "absent"},
        // The program is looked for in the folder only, never on the search path or in our own folder.
        {"program elsewhere", "outside", folder},
        {"program on the search path only", "true", folder},
    };
    // Our own working folder holds a program of that name, which must not be the one found.
    std::string own = current_dir();
    ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
    for (const auto& c : cases) {
        ModuleRunResult r = exec_command(c.command, c.folder, 10);
        EXPECT_EQ(r.status, ModuleRunStatus::NotStarted) << c.name;
        EXPECT_EQ(r.wait_status, 1) << c.name;
        EXPECT_EQ(r.stdout_bytes + r.stderr_bytes, "") << c.name;
    }
    ASSERT_EQ(::chdir(own.c_str()), 0);
}

TEST(ExecCommand, LargeOutputOnBothStreamsIsCapturedWhole) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    // Standard error first: a runner that read only standard output would leave the child blocked on a full pipe.
    write_script(folder + "/chatty",
                 "head -c 1048576 /dev/zero | tr '\\0' e >&2\nhead -c 1048576 /dev/zero | tr '\\0' o\n");
    ModuleRunResult r = exec_command("chatty", folder, 30);
    EXPECT_EQ(r.status, ModuleRunStatus::Completed);
    EXPECT_EQ(r.stdout_bytes, std::string(1 << 20, 'o'));
    EXPECT_EQ(r.stderr_bytes, std::string(1 << 20, 'e'));
}

// Output that is a result document is kept whole in a file beside the module, however large, while the run result
// keeps its start and end for the logs.
TEST(ExecCommand, OutputThatIsADocumentIsKeptWholeInAFile) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/printer", "seq 1 400000\n");
    std::string whole;
    for (int i = 1; i <= 400000; ++i) whole += std::to_string(i) + "\n";
    ASSERT_GT(whole.size(), 2 * kModuleOutputKept);

    ModuleRunResult r = exec_command("printer", folder, 30, StdoutUse::Document);
    EXPECT_EQ(r.status, ModuleRunStatus::Completed);
    EXPECT_EQ(r.stdout_document_error, 0);
    EXPECT_EQ(r.stdout_bytes, whole.substr(0, kModuleOutputKept) +
                                  sysio::left_out_line(whole.size() - 2 * kModuleOutputKept) +
                                  whole.substr(whole.size() - kModuleOutputKept));
    ASSERT_TRUE(r.stdout_document);
    std::string kept(whole.size() + 1, '\0');
    ASSERT_EQ(::pread(r.stdout_document.get(), kept.data(), kept.size(), 0), static_cast<ssize_t>(whole.size()));
    kept.resize(whole.size());
    EXPECT_TRUE(kept == whole);  // not printed in full when they differ
    // The file has no name: nothing is left in the folder for a later step to take for a payload file.
    EXPECT_EQ(::access((folder + "/printer").c_str(), X_OK), 0);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);

    // Logs only: no file.
    EXPECT_FALSE(exec_command("printer", folder, 30).stdout_document);
}

// The bound on a document at its real size: a document of exactly kModuleDocumentLimit bytes is kept whole, and a
// module that prints one byte more is ended there (long before its time-out) with its document marked as cut.
TEST(ExecCommand, DocumentIsBoundedAtItsLimit) {
    struct Case {
        const char* name;
        size_t printed;
        bool over;
    };
    const Case cases[] = {
        {"at the bound", kModuleDocumentLimit, false},
        {"one byte past, then waiting", kModuleDocumentLimit + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        write_script(folder + "/printer", "head -c " + std::to_string(c.printed) + " /dev/zero\nexec sleep " +
                                              (c.over ? "60" : "0") + "\n");
        const auto start = std::chrono::steady_clock::now();
        ModuleRunResult r = exec_command("printer", folder, 120, StdoutUse::Document);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
        EXPECT_EQ(r.status, ModuleRunStatus::Completed);
        EXPECT_EQ(r.stdout_document_over_limit, c.over);
        EXPECT_EQ(r.stdout_document_error, 0);
        EXPECT_EQ(WIFSIGNALED(r.wait_status) ? WTERMSIG(r.wait_status) : 0, c.over ? SIGKILL : 0);
        struct stat st;
        ASSERT_EQ(::fstat(r.stdout_document.get(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), kModuleDocumentLimit);
    }
}

TEST(ExecCommandRun, StartFailureIsLogged) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_EXEC=Drivesmith -i -o inv.xml", "ZPKG_PROBE_EXEC_FOLDER=" + folder};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("exec: status=35 wait=1 out=\n"), std::string::npos) << r.out;
    auto texts = logged_texts(r);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Failed to create process. Error : No such file or directory"), 1);
}

TEST(ExecCommand, ModuleExitEndsTheRunWhileWhatItStartedKeepsRunning) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    // The helper keeps the module's output pipes open long after the module itself has ended.
    write_script(folder + "/module", "echo started; sleep 20 & echo $! > helper.pid; echo done >&2; exit 0\n");
    KillAtEnd helper(folder + "/helper.pid");
    auto start = Clock::now();
    ModuleRunResult r = exec_command("module", folder, 5);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
    EXPECT_EQ(r.status, ModuleRunStatus::Completed);
    ASSERT_TRUE(WIFEXITED(r.wait_status));
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 0);
    EXPECT_EQ(r.stdout_bytes, "started\n");
    EXPECT_EQ(r.stderr_bytes, "done\n");
    EXPECT_FALSE(process_gone(read_file(folder + "/helper.pid"))) << "what the module started was killed";
}

TEST(ExecCommandOnTerminal, ModuleReadsTheTerminalThePackageWasStartedFrom) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/ask", "printf 'Continue? '; read -r answer; echo \"got [$answer]\"\n");
    std::string screen = run_on_terminal("ask", folder, 5, "yes\nafter\n");
    EXPECT_NE(screen.find("status=30 wait=0\nout=[Continue? got [yes]\n]\n"), std::string::npos) << screen;
    // The package has its terminal back: the line the module left is the package's to read.
    EXPECT_NE(screen.find("read=[after]"), std::string::npos) << screen;
}

TEST(ExecCommandOnTerminal, ModuleThatCannotStartLeavesTheTerminalToThePackage) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    std::string screen = run_on_terminal("absent", folder, 5, "after\n");
    EXPECT_NE(screen.find("status=35 wait=1\nout=[]\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("read=[after]"), std::string::npos) << screen;
}

TEST(ExecCommandOnTerminal, InterruptTypedAtTheTerminalReachesTheModule) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/long", "trap 'echo interrupted; exit 7' INT; : > ready; while :; do sleep 0.1; done\n");
    auto start = Clock::now();
    // The package itself does not see the interrupt: it reports the module's end and goes on to read its line.
    std::string screen = run_on_terminal("long", folder, 20, "", folder + "/ready");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(screen.find("status=30 wait=" + std::to_string(7 << 8) + "\nout=[interrupted\n]\n"), std::string::npos)
        << screen;
}

TEST(ExecCommandOnTerminal, OverrunningModuleIsStillEndedWithWhatItStarted) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/hang", "sleep 30 & echo $! > child.pid; wait\n");
    KillAtEnd child(folder + "/child.pid");
    std::string screen = run_on_terminal("hang", folder, 1, "after\n");
    EXPECT_NE(screen.find("status=31 wait=9\nout=[]\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("read=[after]"), std::string::npos) << screen;
    EXPECT_TRUE(gone_within(read_file(folder + "/child.pid"), std::chrono::milliseconds(2000)));
}

// The two cases above as a package runs them: the module is a payload file of a package built by the project's
// builder, extracted by the package and started in its extraction folder.
TEST(ExecCommandRun, ModuleExitEndsTheRunInAPackage) {
    ScratchDir scratch;
    std::string payload = scratch.mkdir("payload");
    write_file(payload + "/Version.txt", "1.0\n");
    write_script(payload + "/module", "echo started; sleep 20 & echo $! > '" + scratch / "helper.pid" + "'; exit 0\n");
    KillAtEnd helper(scratch / "helper.pid");
    PackageRun run;
    run.payload_dir = payload;
    run.isolation.env = {"ZPKG_PROBE_PREPARE=1", "ZPKG_PROBE_EXEC_EXTRACTED=module", "ZPKG_PROBE_EXEC_TIMEOUT=20"};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Completed, not timed out: the helper's pipes did not hold the run until the time-out.
    EXPECT_NE(r.out.find("exec: status=30 wait=0 out=started\n"), std::string::npos) << r.out;
    EXPECT_FALSE(process_gone(read_file(scratch / "helper.pid")));
}

TEST(ExecCommandRun, ModuleOfAPackageReadsTheTerminalAndGetsItsInterrupt) {
    struct Case {
        const char* name;
        std::string module;                 // script body; READY stands for the marker file
        std::vector<std::string> terminal;  // options of zpkg-pty-run
        std::string expected;
    };
    const Case cases[] = {
        {"answer typed at the terminal", "printf 'Continue? '; read -r answer; echo \"got [$answer]\"\n",
         {"--input", "yes\n"}, "exec: status=30 wait=0 out=Continue? got [yes]\n"},
        {"Ctrl-C typed at the terminal", "trap 'echo interrupted; exit 7' INT; : > READY; while :; do sleep 0.1; done\n",
         {"--interrupt-when", "READY"}, "exec: status=30 wait=" + std::to_string(7 << 8) + " out=interrupted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string ready = scratch / "ready";
        auto with_marker = [&](std::string text) {
            for (size_t at; (at = text.find("READY")) != std::string::npos;) text.replace(at, 5, ready);
            return text;
        };
        std::string payload = scratch.mkdir("payload");
        write_file(payload + "/Version.txt", "1.0\n");
        write_script(payload + "/module", with_marker(c.module));
        PackageRun run;
        run.payload_dir = payload;
        run.launcher = {std::string(kBinDir) + "/zpkg-pty-run"};
        for (const auto& option : c.terminal) run.launcher.push_back(with_marker(option));
        run.launcher.push_back("--");
        run.isolation.env = {"ZPKG_PROBE_PREPARE=1", "ZPKG_PROBE_EXEC_EXTRACTED=module", "ZPKG_PROBE_EXEC_TIMEOUT=20"};
        auto r = run.run(scratch);
        std::string screen;
        for (char ch : r.out)
            if (ch != '\r') screen += ch;
        EXPECT_EQ(r.exit_code, 0) << screen << r.err;
        EXPECT_NE(screen.find(c.expected), std::string::npos) << screen;
    }
}

// From before the device module or the rollback executable starts until its run is over, the run's marker names the
// run (the mark its processes carry, its session), so that a run killed meanwhile keeps later ones out for as long as
// any of it runs; a plug-in is never named nor marked. No program gets a descriptor of the run's (a start script's
// detached agent would keep it, and with it every later run out).
TEST(ExecCommand, TheRunMarkerNamesTheRunOfTheDeviceModuleOrTheRollbackExecutableFromBeforeItStarts) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    const std::string marker = scratch / "marker";
    // The first thing the program does is to read the marker.
    write_script(folder + "/probe", "cat '" + marker + "' > seen.txt 2>/dev/null; echo \"$PARCELON_RUN\" > mark.txt; "
                                    "[ -e /proc/$$/fd/3 ] && echo held || echo free\n");
    set_run_marker_path(marker);
    const std::pair<ChildRole, bool> cases[] = {
        {ChildRole::PlugIn, false}, {ChildRole::DeviceModule, true}, {ChildRole::RollbackExecutable, true}};
    for (const auto& [role, named] : cases) {
        SCOPED_TRACE(static_cast<int>(role));
        std::filesystem::remove(folder + "/seen.txt");
        EXPECT_EQ(exec_command("probe", folder, 10, StdoutUse::Log, role).stdout_bytes, "free\n");
        const std::string seen = read_file_or_empty(folder + "/seen.txt");
        const std::string mark = read_file_or_empty(folder + "/mark.txt");
        if (named) {
            const std::optional<sysio::RunRecord> record = sysio::parse_run_record(seen);
            ASSERT_TRUE(record) << seen;
            EXPECT_EQ(record->mark + "\n", "PARCELON_RUN=" + mark);
            EXPECT_EQ(record->session, ::getsid(0));
        } else {
            EXPECT_EQ(seen, "");
            EXPECT_EQ(mark, "\n");
        }
        EXPECT_FALSE(exists(marker)) << "the marker outlived the program";
    }
    set_run_marker_path("");
}

// The same in a container started without a session of its own, where the run's session reads as 0.
TEST(ExecCommand, TheRunMarkerNamesTheRunWhereTheSessionLeaderIsOutsideThePidNamespace) {
    const zpkg_test::CasesRun run = zpkg_test::RunCasesInANewPidNamespace(
        "ExecCommand.TheRunMarkerNamesTheRunOfTheDeviceModuleOrTheRollbackExecutableFromBeforeItStarts");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

// The device module's (and the rollback executable's) run is the package's to end: the module's own end ends it, and
// what it left (a start script's `sleep 1000 &`, a library's `system("cmd &")`) is asked to end then, rather than
// holding the run until the time-out. A program that did not make itself known as the module stands for it once no
// module has made itself known for kMainProcessWait. A plug-in's helper keeps running.
TEST(ExecCommand, WhatTheModuleLeavesIsEndedWithItsRun) {
    struct Case {
        const char* name;
        ChildRole role;
        bool known;  // the program makes itself known as the device module
        bool ended;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        {"the device module", ChildRole::DeviceModule, true, true, 0ms},
        {"a device module that does not make itself known", ChildRole::DeviceModule, false, true, kMainProcessWait},
        {"the rollback executable", ChildRole::RollbackExecutable, false, true, 0ms},
        {"a plug-in", ChildRole::PlugIn, false, false, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        const std::string body = "sleep 1000 & echo $! > left.pid; echo written > update.xml; exit 0\n";
        write_script(folder + "/start", c.known ? as_the_module(body) : body);
        KillAtEnd left(folder + "/left.pid");
        const auto start = Clock::now();
        ModuleRunResult r = exec_command("start", folder, 600, StdoutUse::Log, c.role);
        EXPECT_GE(Clock::now() - start, c.at_least);
        EXPECT_LT(Clock::now() - start, c.at_least + 3s);
        EXPECT_EQ(r.status, ModuleRunStatus::Completed);
        EXPECT_EQ(r.wait_status, 0);
        EXPECT_EQ(read_file_or_empty(folder + "/update.xml"), "written\n");
        EXPECT_EQ(gone_within(read_file(folder + "/left.pid"), 2000ms), c.ended);
        // The folder the module made itself known in is taken back with the run.
        EXPECT_EQ(tree_of(folder), (std::vector<std::string>{"left.pid", "start", "update.xml"}));
    }
}

// What the device module leaves that takes the ask to end as nothing, holding the module's output without a word, has
// its grace of ten seconds (kLeftoverGrace) and no more: the run ends once the grace has passed (or the time-out, should
// it come first), reported Completed with the module's own output, the leftover killed; neither held until the time-out
// nor ended before its grace.
TEST(ExecCommand, ALeftoverThatIgnoresTheAskHasItsGraceWithinTheTimeOut) {
    struct Case {
        const char* name;
        uint64_t timeout;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    const Case cases[] = {
        {"the grace", 60, 10s, 50s},
        {"a time-out shorter than the grace", 3, 3s, 10s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        write_script(folder + "/start",
                     as_the_module("sh -c 'trap \": > asked\" TERM; echo $$ > left.pid; while :; do sleep 0.05; done' &\n"
                                   "while [ ! -e left.pid ]; do sleep 0.01; done; echo printed; exit 0\n"));
        KillAtEnd left(folder + "/left.pid");
        const auto start = Clock::now();
        ModuleRunResult r = exec_command("start", folder, c.timeout, StdoutUse::Log, ChildRole::DeviceModule);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(r.status, ModuleRunStatus::Completed);
        EXPECT_EQ(r.wait_status, 0);
        EXPECT_EQ(r.stdout_bytes, "printed\n");
        EXPECT_TRUE(exists(folder + "/asked")) << "the leftover was not asked to end";
        EXPECT_TRUE(gone_within(read_file(folder + "/left.pid"), 30s));
    }
}

// The package's log says how the device module's run was followed: through process descriptors, or, on a kernel
// without them (here a filter that refuses them), by process number; and where no module made itself known, that the
// program's own end stood for the module's.
TEST(ExecCommandRun, TheLogSaysHowTheModulesRunWasFollowed) {
    const std::string by_descriptor = "The program's run is followed through process descriptors";
    const std::string by_number =
        "The kernel gives no process descriptors (one before 5.3, or a filter refuses them): the program's run is "
        "followed by process number, each process's start time judged again right before it is signalled, and the "
        "device module through its /proc entry";
    const std::string unknown =
        "No device module made itself known to the package: the program's own end stood for the module's";
    struct Case {
        const char* name;
        bool without_descriptors;
        bool known;
        std::vector<std::string> logged;
        std::vector<std::string> not_logged;
    };
    const Case cases[] = {
        {"with process descriptors", false, true, {by_descriptor}, {by_number, unknown}},
        {"without process descriptors", true, true, {by_number}, {by_descriptor, unknown}},
        {"no module made itself known", false, false, {by_descriptor, unknown}, {by_number}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        write_script(folder + "/start", c.known ? as_the_module("echo done\n") : "echo done\n");
        PackageRun run;
        if (c.without_descriptors) run.launcher = {std::string(kBinDir) + "/zpkg-no-pidfd"};
        run.isolation.env = {"ZPKG_PROBE_EXEC=start", "ZPKG_PROBE_EXEC_FOLDER=" + folder, "ZPKG_PROBE_EXEC_ROLE=module"};
        auto r = run.run(scratch);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("exec: status=30 wait=0 out=done\n"), std::string::npos) << r.out;
        const std::vector<std::string> texts = logged_texts(r);
        for (const std::string& line : c.logged) EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << line;
        for (const std::string& line : c.not_logged) EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 0) << line;
    }
}

// A start script that leaves the module in the background and exits ends nothing: the module's run is over once its
// document is at the path the package reads, new (not one an earlier run left there), with its end steps given the
// grace; never cut by the script's end nor held until the time-out.
TEST(ExecCommand, AModuleLeftInTheBackgroundIsTheRunsUntilItsDocumentIsThere) {
    const std::pair<const char*, bool> cases[] = {{"no document before", false}, {"an earlier run's document", true}};
    for (const auto& [name, earlier] : cases) {
        SCOPED_TRACE(name);
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        if (earlier) write_file(folder + "/update.xml", "earlier\n");
        // Asked to end while it flashes, it flashes no further; its end steps run whole whatever it is asked.
        write_script(folder + "/module",
                     "trap 'told=1' TERM\nsleep 1\n[ -n \"$told\" ] && echo cut short > update.xml.tmp || echo whole > "
                     "update.xml.tmp\nmv update.xml.tmp update.xml\nsleep 0.3\necho uninstalled >> steps\n");
        write_script(folder + "/start", "./module & exit 0\n");
        const auto start = Clock::now();
        ModuleRunResult r =
            exec_command("start", folder, 60, StdoutUse::Log, ChildRole::DeviceModule, "update.xml");
        EXPECT_GE(Clock::now() - start, 1s);
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(r.status, ModuleRunStatus::Completed);
        EXPECT_EQ(r.wait_status, 0);
        EXPECT_EQ(read_file_or_empty(folder + "/update.xml"), "whole\n");
        EXPECT_NE(read_file_or_empty(folder + "/steps").find("uninstalled\n"), std::string::npos);
    }
}

// A start script may run the module in a session of its own (`setsid`, `exec setsid`): it is the run's all the same.
// The run is over only once the module has ended, and meanwhile the run's record covers it, so that a run started
// after the package was killed would be kept out rather than flash the same drive.
TEST(ExecCommand, AModuleUnderSetsidIsTheRunsAndItsRecordCoversIt) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    const std::string marker = scratch / "marker";
    // It notes its pid and its session (the sixth field of its stat line).
    write_script(folder + "/module",
                 as_the_module("echo $$ > module.pid; set -- $(cat /proc/$$/stat); echo $6 > module.session; "
                               ": > ready; while [ ! -e go ]; do sleep 0.02; done; echo whole > update.xml; sleep 0.5; "
                               "echo ended > ended\n"));
    set_run_marker_path(marker);
    const std::pair<const char*, const char*> cases[] = {
        {"exec setsid", "exec setsid ./module \"$@\"\n"},
        {"setsid", "setsid ./module \"$@\"; exit $?\n"},
    };
    for (const auto& [name, start] : cases) {
        SCOPED_TRACE(name);
        for (const char* file : {"module.pid", "module.session", "ready", "go", "update.xml", "ended"})
            std::filesystem::remove(folder + "/" + file);
        write_script(folder + "/start", start);
        std::optional<pid_t> covered;
        std::thread checker([&] {
            for (int i = 0; i < 500 && !exists(folder + "/ready"); ++i) std::this_thread::sleep_for(10ms);
            if (const auto record = sysio::parse_run_record(read_file_or_empty(marker)))
                covered = sysio::live_run_process(*record);
            write_file(folder + "/go", "");
        });
        ModuleRunResult r = exec_command("start", folder, 60, StdoutUse::Log, ChildRole::DeviceModule, "update.xml");
        checker.join();
        EXPECT_EQ(r.status, ModuleRunStatus::Completed);
        const std::string module = read_file_or_empty(folder + "/module.pid");
        ASSERT_FALSE(module.empty());
        EXPECT_EQ(read_file_or_empty(folder + "/module.session"), module) << "the module ran in the package's session";
        EXPECT_EQ(covered, std::stoi(module)) << "the record did not cover the module";
        EXPECT_EQ(read_file_or_empty(folder + "/ended"), "ended\n") << "the run ended before the module";
        EXPECT_FALSE(exists(marker));
    }
    set_run_marker_path("");
}

// Should a process of the run outlive the run's last kill (one stuck in the kernel), the run's record stays and keeps
// later runs out while it runs; the next run that finds nothing of it running removes the record. A process carrying
// the run's mark that the run did not start stands for it here.
TEST(ExecCommand, TheRecordStaysWhileAProcessOfTheRunStillRuns) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    const std::string marker = scratch / "marker";
    write_script(folder + "/module", "exit 0\n");
    const std::optional<sysio::ProcessStat> self = sysio::read_own_process_stat();
    ASSERT_TRUE(self);
    const std::string mark = "PARCELON_RUN=" + std::to_string(::getpid()) + "." + std::to_string(self->start_time);
    const sysio::DetachedStart straggler = sysio::spawn_no_wait({"sleep", "30"}, {.env_set = {mark}});
    ASSERT_TRUE(straggler.started);
    set_run_marker_path(marker);
    exec_command("module", folder, 10, StdoutUse::Log, ChildRole::DeviceModule);
    const std::optional<sysio::RunRecord> record = sysio::parse_run_record(read_file_or_empty(marker));
    ASSERT_TRUE(record) << "the record went while a process of the run ran";
    EXPECT_EQ(record->mark, mark);
    EXPECT_EQ(sysio::live_run_process(*record), straggler.pid);
    ::kill(straggler.pid, SIGKILL);
    sysio::wait_for_detached(straggler.pid);
    exec_command("module", folder, 10, StdoutUse::Log, ChildRole::DeviceModule);
    EXPECT_FALSE(exists(marker));
    set_run_marker_path("");
}

// However a start script runs the device module, its end is judged as that of a module started directly: where the
// package read the module's own status (it adopted the module, left in the background or under setsid), that status
// is the run's, whatever the script's says: a crash after its document is a crash, and one that ended on a stop,
// whoever sent it, was stopped (the run is a stopped one). Where the module is the script's own child (under
// timeout) the script's status carries it; where the script failed and its module exited with 0, the script's
// failure stands.
TEST(ExecCommand, TheModulesOwnEndIsJudgedHoweverAStartScriptRunsIt) {
    struct Case {
        const char* name;
        const char* start;
        std::string module;  // after it made itself known
        int wait;
        int stop;
    };
    // The module ends once the package watches it (the end of one that ended before could only be an orphan's).
    const std::string watched = once_the_package_watches();
    const std::string crashes = watched + "echo whole > update.xml\n" + ending_on("SEGV");
    const char* exec = "exec ./module \"$@\"\n";
    const char* background = "./module \"$@\" & exit 0\n";
    const char* setsid = "exec setsid ./module \"$@\"\n";
    const Case cases[] = {
        {"exec'd, crashing after its document", exec, crashes, SIGSEGV, 0},
        {"in the background, crashing after its document", background, crashes, SIGSEGV, 0},
        {"under setsid, crashing after its document", setsid, crashes, SIGSEGV, 0},
        {"in the background, exiting with 3", background, watched + "exit 3\n", 3 << 8, 0},
        {"in the background, ended on a stop", background, watched + ending_on("TERM"), SIGTERM, SIGTERM},
        {"under setsid, ended on a stop before any document", setsid, watched + ending_on("TERM"), SIGTERM, SIGTERM},
        {"in the background of a script that fails", "./module \"$@\" & exit 4\n", watched + "exit 0\n", 4 << 8, 0},
        // timeout ends on the signal its command ended on, and the script's shell says so as 128 + the signal.
        {"under timeout, crashing after its document", "timeout 60 ./module \"$@\"; exit $?\n", crashes,
         (128 + SIGSEGV) << 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        write_script(folder + "/module", as_the_module(c.module));
        write_script(folder + "/start", c.start);
        auto r = sysio::spawn({std::string(kBinDir) + "/module_runner_cli", "start", folder, "30", "--role", "module"},
                              {.timeout = std::chrono::seconds(60)});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_NE(r.out.find("status=30 wait=" + std::to_string(c.wait) + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("stop=" + std::to_string(c.stop) + "\n"), std::string::npos) << r.out;
    }
}

// A module that overruns its time-out is killed with its whole group; a process that left the group (a daemon in a
// session of its own) is neither waited for nor killed.
TEST(ExecCommand, ModuleGroupOutlivingTheTimeOutIsKilledAndADaemonIsNotWaitedFor) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/hangs", "sleep 30 & echo $! > child.pid; sleep 30\n");
    // It ends once the daemon has its session.
    write_script(folder + "/daemon",
                 as_the_module("setsid sh -c ': > ready; exec sleep 30' & echo $! > daemon.pid; while [ ! -e ready ]; "
                               "do sleep 0.01; done; exit 0\n"));
    KillAtEnd daemon(folder + "/daemon.pid");
    auto start = Clock::now();
    ModuleRunResult hangs = exec_command("hangs", folder, 1, StdoutUse::Log, ChildRole::DeviceModule);
    EXPECT_EQ(hangs.status, ModuleRunStatus::TimedOut);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(gone_within(read_file(folder + "/child.pid"), 2000ms));

    start = Clock::now();
    ModuleRunResult daemonised = exec_command("daemon", folder, 20, StdoutUse::Log, ChildRole::DeviceModule);
    EXPECT_EQ(daemonised.status, ModuleRunStatus::Completed);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(process_gone(read_file(folder + "/daemon.pid")));
}

// A stop passed on to a module behind a start script: the script dies of it at once, the real module takes it,
// finishes its drive and writes its document, and the run is not over before that.
TEST(ExecCommand, StopPassedToAStartScriptWaitsForTheRealModule) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/module",
                 as_the_module("trap 'told=1' TERM; : > ready; while [ -z \"$told\" ]; do sleep 0.05; done; sleep 0.5; "
                               "echo whole > update.xml\n"));
    write_script(folder + "/start", "./module &\nwait\n");
    std::string screen = run_on_terminal("start", folder, 20, "after\n", "",
                                         {"--role", "module", "--stop-when", folder + "/ready", "15"});
    EXPECT_NE(screen.find("status=30 wait=15\n"), std::string::npos) << screen;
    EXPECT_EQ(read_file_or_empty(folder + "/update.xml"), "whole\n");
}

// Ctrl-C (or Ctrl-\) typed while a program holds the terminal reaches that program alone. Where the package takes
// its signal as a stop, a program that it ended stands for the key typed at the package, as a shell takes it for its
// job; elsewhere it is only a program that failed.
TEST(ExecCommandOnTerminal, ProgramEndedByCtrlCStopsTheRunWhereCtrlCIsAStop) {
    struct Case {
        const char* name;
        char key;
        const char* option;  // how the package takes the key's signal; none: as nothing
        int signal;
        bool taken;
    };
    const Case cases[] = {
        {"Ctrl-C taken", '\x03', "--take-interrupt", SIGINT, true},
        {"Ctrl-C not taken", '\x03', nullptr, SIGINT, false},
        {"Ctrl-\\ taken", '\x1c', "--take-quit", SIGQUIT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        // No core dump: the wait status is the signal's alone.
        write_script(folder + "/pre", "ulimit -c 0; : > ready; exec sleep 10\n");
        std::vector<std::string> options;
        if (c.option) options.push_back(c.option);
        std::string screen = run_on_terminal("pre", folder, 20, "", folder + "/ready", options, c.key);
        EXPECT_NE(screen.find("status=30 wait=" + std::to_string(c.signal) + "\n"), std::string::npos) << screen;
        EXPECT_NE(screen.find("stop=" + std::to_string(c.taken ? c.signal : 0) + "\n"), std::string::npos) << screen;
    }
}

// Once the run has its stop, what it still runs (PostInstall, the rollback hand-off) does not get the terminal: a
// further Ctrl-C reaches the package, which has its stop already, and the program runs to its end, reading nothing
// from a terminal it could not read.
TEST(ExecCommandOnTerminal, AfterAStopAProgramRunsToItsEndWithoutTheTerminal) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/post",
                 ": > ready; sleep 1; [ -t 0 ] && echo terminal || echo no-terminal; read -r line; echo \"read "
                 "[$line]\"; echo finished\n");
    std::string screen =
        run_on_terminal("post", folder, 20, "", folder + "/ready", {"--take-interrupt", "--stop-first", "15"});
    EXPECT_NE(screen.find("status=30 wait=0\nout=[no-terminal\nread []\nfinished\n]\nstop=15\n"), std::string::npos)
        << screen;
}

// A step of the update's tail (PostInstall, the rollback hand-off), and a program started once the run has its stop,
// starts without the terminal: a read of it, or a write to it under `stty tostop`, or a change of its settings, meets
// no terminal at once, where a process of a background group that still had the terminal would be stopped until its
// time-out; what was typed stays the package's to read.
TEST(ExecCommandOnTerminal, TheUpdatesTailMeetsNoTerminalThatStopsIt) {
    struct Case {
        const char* name;
        const char* use;  // shell that uses the terminal
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"reading /dev/tty", "read -r line < /dev/tty && echo \"read [$line]\"", {"--kept"}},
        {"writing to /dev/tty under tostop", "echo written > /dev/tty && echo written", {"--kept", "--tostop"}},
        {"changing the terminal's settings", "stty -echo < /dev/tty && echo changed", {"--kept"}},
        {"reading /dev/tty once the run has its stop", "read -r line < /dev/tty && echo \"read [$line]\"",
         {"--stop-first", "15"}},
        {"the rollback hand-off reading /dev/tty", "read -r line < /dev/tty && echo \"read [$line]\"",
         {"--role", "rollback", "--kept"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        write_script(folder + "/post", std::string("{ ") + c.use + "; } 2> /dev/null || echo \"no terminal\"\n");
        std::string screen = run_on_terminal("post", folder, 20, "typed\n", "", c.options);
        EXPECT_NE(screen.find("status=30 wait=0\nout=[no terminal\n]\n"), std::string::npos) << screen;
        EXPECT_NE(screen.find("read=[typed]"), std::string::npos) << screen;
    }
}

// The device module never gets the terminal: it reads nothing from it (its input is /dev/null), and what is typed
// there stays the package's to read. Ctrl-C typed while it runs reaches the package alone: taken as a stop (a silent
// run), it is passed on to the module; not taken (an interactive run, whose interrupt watcher has it), it ends
// nothing, the module's run included.
TEST(ExecCommandOnTerminal, TheDeviceModuleNeverHoldsTheTerminal) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    write_script(folder + "/reader",
                 "[ -t 0 ] && echo terminal || echo no-terminal; read -r line; echo \"read [$line]\"\n");
    std::string screen = run_on_terminal("reader", folder, 10, "typed\n", "", {"--role", "module"});
    EXPECT_NE(screen.find("status=30 wait=0\nout=[no-terminal\nread []\n]\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("read=[typed]"), std::string::npos) << screen;

    struct Case {
        const char* name;
        const char* option;
        char key;
        std::string expected;
    };
    const Case cases[] = {
        {"Ctrl-C taken as a stop", "--take-interrupt", '\x03',
         "status=30 wait=" + std::to_string(7 << 8) + "\nout=[told\n]\nstop=2\n"},
        {"Ctrl-\\ taken as a stop", "--take-quit", '\x1c',
         "status=30 wait=" + std::to_string(7 << 8) + "\nout=[told\n]\nstop=3\n"},
        {"Ctrl-C that ends nothing", "--ignore-interrupt", '\x03', "status=30 wait=0\nout=[finished\n]\nstop=0\n"},
    };
    write_script(folder + "/flashes", "trap 'echo told; exit 7' INT QUIT; : > ready; sleep 1; echo finished\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder + "/ready");
        screen = run_on_terminal("flashes", folder, 20, "", folder + "/ready", {"--role", "module", c.option}, c.key);
        EXPECT_NE(screen.find(c.expected), std::string::npos) << screen;
    }
}

// Nor does anything the module starts: the module starts without the package's controlling terminal, as the update's
// tail does, and so do the payload's scripts it runs through its command runner, each in a process group of its own.
// One that reads /dev/tty, or writes to it under `stty tostop`, meets no terminal at once and runs whole, where in the
// terminal's background with the terminal still theirs it would be stopped until the module's time-out (a short one
// here: such a run ends at it, timed out); what was typed stays the package's to read.
TEST(ExecCommandOnTerminal, WhatTheDeviceModuleStartsMeetsNoTerminalThatStopsIt) {
    struct Case {
        const char* name;
        const char* use;  // shell that uses the terminal
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"writing to /dev/tty under tostop", "echo written > /dev/tty && echo written", {"--tostop"}},
        {"reading /dev/tty", "read -r line < /dev/tty && echo \"read [$line]\"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        write_script(folder + "/module", "exec '" + std::string(kBinDir) + "/module_helper_probe' ./script\n");
        write_script(folder + "/script",
                     std::string("{ ") + c.use + "; } 2> /dev/null || echo \"no terminal\"\necho whole > done.txt\n");
        std::vector<std::string> options = {"--role", "module"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        std::string screen = run_on_terminal("module", folder, 10, "typed\n", "", options);
        EXPECT_NE(screen.find("status=30 wait=0\nout=[no terminal\n]\n"), std::string::npos) << screen;
        EXPECT_EQ(read_file_or_empty(folder + "/done.txt"), "whole\n");
        EXPECT_NE(screen.find("read=[typed]"), std::string::npos) << screen;
    }
}

// A device module that ended on SIGINT, SIGTERM, SIGHUP or SIGQUIT was stopped, whoever sent the signal: that is the
// run's stop from then on. Killed outright it was not stopped; nor is a plug-in's end a stop.
TEST(ExecCommand, DeviceModuleEndedOnAStopSignalStopsTheRun) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    struct Case {
        const char* signal;
        const char* role;
        int recorded;
    };
    const Case cases[] = {{"TERM", "module", SIGTERM}, {"INT", "module", SIGINT}, {"HUP", "module", SIGHUP},
                          {"QUIT", "module", SIGQUIT}, {"KILL", "module", 0},      {"TERM", "plugin", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signal) + " " + c.role);
        // Whatever the test was started with ignored: the module ends on the signal at its default action.
        write_script(folder + "/ends", ending_on(c.signal));
        auto r = sysio::spawn({std::string(kBinDir) + "/module_runner_cli", "ends", folder, "10", "--role", c.role},
                              {.timeout = std::chrono::seconds(30)});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_NE(r.out.find("stop=" + std::to_string(c.recorded) + "\n"), std::string::npos) << r.out;
    }
}
