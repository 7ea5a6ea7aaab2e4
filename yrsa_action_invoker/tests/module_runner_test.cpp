#include "yrsa_action_invoker/module_runner.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Clock = std::chrono::steady_clock;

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
