// What a process number names once its process has gone. In a PID namespace of the test's own, where the test hands
// the number of a process that ended to a new one (ns_last_pid), a signal by number meant for the process, or for its
// process group, reaches nothing that took the number over; a group whose leader has gone while another of its
// processes remains is still reached whole.
#include "yrsa_YrsaBaseUtils/sysio/process_handle.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/run_processes.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr auto kEventBound = 30s;

// The cases below run as the first process of a PID namespace of their own, which the test chooses numbers in.
bool first_of_a_namespace() { return ::getpid() == 1; }

// Makes `pid` the next number the namespace hands out.
bool next_number_is(pid_t pid) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string last = std::to_string(pid - 1);
    const bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    return written;
}

// `sleep 30`, leading a process group of its own (as spawn starts a child), at the number `pid` with a start time
// other than `not_at`, that of the process that had the number before (a process started in the same clock tick would
// share it, and nothing could tell the two apart). Its pid, or -1 when none took the number within the bound.
pid_t sleeper_at(pid_t pid, uint64_t not_at) {
    for (const auto end = std::chrono::steady_clock::now() + kEventBound; std::chrono::steady_clock::now() < end;) {
        if (!next_number_is(pid)) return -1;
        const sysio::DetachedStart started = sysio::spawn_no_wait({"sleep", "30"});
        if (!started.started) return -1;
        const std::optional<sysio::ProcessStat> stat = sysio::read_process_stat(started.pid);
        if (started.pid == pid && stat && stat->start_time != not_at) return pid;
        ::kill(started.pid, SIGKILL);
        sysio::wait_for_detached(started.pid);
    }
    return -1;
}

// The status of a child of the test's (or an orphan it adopted) once the test has killed it: the signal that ended it
// first.
int status_once_killed(pid_t pid) {
    ::kill(pid, SIGKILL);
    return sysio::wait_for_detached(pid);
}

int signal_of(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

}  // namespace

// Without process descriptors a handle names its process by number and start time: a process that took the number
// over once the handle's process was reaped has another start time, and gets nothing.
TEST(NumberReuse, AHandleByNumberSignalsNoProcessThatTookTheNumberOver) {
    if (!first_of_a_namespace() || sysio::process_descriptors_available())
        GTEST_SKIP() << "run by ProcessHandle.ByNumberItSignalsNoProcessThatTookTheNumberOver";
    const sysio::DetachedStart first = sysio::spawn_no_wait({"sleep", "30"});
    ASSERT_TRUE(first.started);
    const std::optional<sysio::ProcessStat> stat = sysio::read_process_stat(first.pid);
    ASSERT_TRUE(stat);
    const sysio::ProcessHandle handle = sysio::ProcessHandle::open(first.pid, stat->start_time, true);
    ASSERT_TRUE(handle.valid());
    ASSERT_FALSE(handle.by_descriptor());
    EXPECT_TRUE(handle.signal(0)) << "the handle reaches its own process";
    EXPECT_EQ(signal_of(status_once_killed(first.pid)), SIGKILL);

    const pid_t taker = sleeper_at(first.pid, stat->start_time);
    ASSERT_EQ(taker, first.pid) << "no process took the number over";
    EXPECT_TRUE(handle.ended());
    EXPECT_FALSE(handle.signal(SIGTERM));
    EXPECT_EQ(signal_of(status_once_killed(taker)), SIGKILL) << "the process that took the number over was signalled";
}

// A process group a look at the process table listed is signalled as a whole while a process listed in it remains,
// its leader gone or not; once every one of them has gone, a new group that took the number over gets nothing.
TEST(NumberReuse, AListedGroupIsSignalledOnlyWhileAProcessListedInItRemains) {
    if (!first_of_a_namespace()) GTEST_SKIP() << "run by RunProcesses.AGroupKillReachesNoGroupThatTookTheNumberOver";
    zpkg_test::ScratchDir dir;
    const std::string member_file = dir / "member";
    // A shell leading a group of its own leaves a process in it; nothing else is in the group (no program of the
    // shell's that may still be ending, which would keep the number taken).
    const sysio::DetachedStart leader =
        sysio::spawn_no_wait({"sh", "-c", "sleep 30 & echo $! > " + member_file + "; wait"});
    ASSERT_TRUE(leader.started);
    const auto written = [&] {
        const std::string text = zpkg_test::read_file_or_empty(member_file);
        return !text.empty() && text.back() == '\n';
    };
    const auto end = std::chrono::steady_clock::now() + kEventBound;
    while (!written() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(written());
    const pid_t member = std::stoi(zpkg_test::read_file(member_file));
    const std::vector<sysio::ProcessEntry> table = sysio::read_process_table();
    const std::optional<sysio::ProcessStat> leader_stat = sysio::read_process_stat(leader.pid);
    ASSERT_TRUE(leader_stat);
    ASSERT_EQ(sysio::read_process_stat(member).value_or(sysio::ProcessStat{}).group, leader.pid);

    // The leader has ended and been reaped; its group's number is the group's while the member is in it.
    EXPECT_EQ(signal_of(status_once_killed(leader.pid)), SIGKILL);
    EXPECT_TRUE(sysio::signal_listed_group(table, leader.pid, SIGTERM));
    // Orphaned to the namespace's first process, the test.
    EXPECT_EQ(signal_of(status_once_killed(member)), SIGTERM);

    const pid_t taker = sleeper_at(leader.pid, leader_stat->start_time);
    ASSERT_EQ(taker, leader.pid) << "no process took the number over";
    ASSERT_EQ(sysio::read_process_stat(taker).value_or(sysio::ProcessStat{}).group, taker);
    EXPECT_FALSE(sysio::signal_listed_group(table, leader.pid, SIGTERM));
    EXPECT_EQ(signal_of(status_once_killed(taker)), SIGKILL) << "the group that took the number over was signalled";
}

TEST(ProcessHandle, ByNumberItSignalsNoProcessThatTookTheNumberOver) {
    if (first_of_a_namespace()) GTEST_SKIP() << "runs the case in a PID namespace of its own";
    const zpkg_test::CasesRun run =
        zpkg_test::RunCasesInANewPidNamespace("NumberReuse.AHandleByNumberSignalsNoProcessThatTookTheNumberOver", true);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

TEST(RunProcesses, AGroupKillReachesNoGroupThatTookTheNumberOver) {
    if (first_of_a_namespace()) GTEST_SKIP() << "runs the case in a PID namespace of its own";
    const zpkg_test::CasesRun run =
        zpkg_test::RunCasesInANewPidNamespace("NumberReuse.AListedGroupIsSignalledOnlyWhileAProcessListedInItRemains");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}
