#include "yrsa_YrsaBaseUtils/sysio/run_watch.h"

#include "yrsa_YrsaBaseUtils/sysio/child_reaping.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace sysio {

namespace {

using Clock = std::chrono::steady_clock;

// Through the system calls themselves: the C library's declarations lack C linkage in C++ here.
int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool send_through(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

bool has_ended(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1 && ended.revents != 0;
}

std::optional<pid_t> number_in(const std::string& text) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The raw wait status of what waitid reported.
int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return info.si_status & 0x7f;
    }
}

}  // namespace

RunWatch::RunWatch(pid_t first, int first_pidfd, int main_folder, std::string mark)
    : first_(first), table_ours_(process_table_is_ours()), main_folder_(main_folder), mark_(std::move(mark)) {
    session_ = ::getsid(0);
    std::string self;
    if (read_link("/proc/self", self)) self_in_table_ = number_in(self).value_or(0);
    // Read while the child cannot have been reaped yet (at worst it is a zombie).
    first_in_table_ = table_ours_ ? first : process_table_pid(first_pidfd).value_or(0);
    if (first_in_table_ > 0) {
        if (const auto stat = read_process_stat(first_in_table_)) first_start_ = stat->start_time;
    }
}

RunScope RunWatch::scope() const {
    RunScope scope{.reaper = ::getpid(), .session = session_, .first = first_, .first_start = first_start_, .mains = {}};
    for (const Main& main : mains_) {
        if (!main.ended && main.fd) scope.mains.push_back(main.pid);
    }
    return scope;
}

RunJudge RunWatch::judge() const {
    RunJudge judge;
    judge.started_elsewhere = [first = first_](pid_t pid) { return pid != first && reaping::is_owned(pid); };
    if (!mark_.empty()) judge.carries_mark = [mark = mark_](pid_t pid) { return process_carries(pid, mark); };
    return judge;
}

// A child of the caller's (in /proc's numbers) through which a process belongs to the run: the first process, or an
// orphan adopted since that no other starter waits for.
bool RunWatch::child_of_the_run(const ProcessStat& child, pid_t child_pid) const {
    if (child_pid == first_in_table_) return true;
    // Another starter's child is known by the caller's own numbers only.
    if (table_ours_ && reaping::is_owned(child_pid)) return false;
    if (child.start_time != first_start_) return child.start_time > first_start_;
    return mark_.empty() || (table_ours_ && process_carries(child_pid, mark_));
}

// Whether the process a descriptor stands for is a process of the run: /proc shows it with the start time it
// announced, and as a descendant of the caller through a child of the run. Not known yet when an ancestor ended while
// its line was read (the process is handed to the caller or another ancestor then): it is judged again at the next look.
RunWatch::Judged RunWatch::judge_announced(int pidfd, uint64_t start_time) const {
    const std::optional<pid_t> in_table = process_table_pid(pidfd);
    if (!in_table || self_in_table_ <= 0 || first_start_ == 0 || start_time < first_start_) return Judged::NotOfTheRun;
    std::optional<ProcessStat> stat = read_process_stat(*in_table);
    if (!stat || stat->start_time != start_time) return Judged::NotOfTheRun;
    // Up its ancestors to the caller, within a bound (a loop in a table read while it changed must not hold us).
    pid_t pid = *in_table;
    for (int step = 0; step < 4096; ++step) {
        if (stat->parent == self_in_table_) return child_of_the_run(*stat, pid) ? Judged::OfTheRun : Judged::NotOfTheRun;
        if (stat->parent <= 0 || stat->parent == pid) return Judged::NotOfTheRun;
        pid = stat->parent;
        stat = read_process_stat(pid);
        if (!stat) return Judged::NotKnownYet;
    }
    return Judged::NotKnownYet;
}

void RunWatch::look_for_mains(int stop) {
    if (main_folder_ < 0) return;
    for (const MainProcess& announced : read_main_processes(main_folder_)) {
        const auto same = [&](pid_t pid, uint64_t start) { return pid == announced.pid && start == announced.start_time; };
        if (std::any_of(mains_.begin(), mains_.end(), [&](const Main& m) { return same(m.pid, m.start_time); }) ||
            std::any_of(refused_.begin(), refused_.end(), [&](const auto& r) { return same(r.first, r.second); }))
            continue;
        // Started before the run: no process of it, whatever it is now.
        if (announced.start_time < first_start_) {
            refused_.emplace_back(announced.pid, announced.start_time);
            continue;
        }
        UniqueFd process(open_process(announced.pid));
        if (!process && errno == ESRCH) {
            // It has ended and been reaped: it made itself known, and nothing of it is left to wait for.
            main_known_ = true;
            mains_.push_back({announced.pid, announced.start_time, UniqueFd(), true});
            continue;
        }
        // Ended, it is reaped (should it be the caller's) and its status read once it is looked at.
        if (process && has_ended(process.get())) {
            main_known_ = true;
            mains_.push_back({announced.pid, announced.start_time, std::move(process), false});
            continue;
        }
        const Judged judged = process ? judge_announced(process.get(), announced.start_time) : Judged::NotOfTheRun;
        if (judged != Judged::OfTheRun) {
            // Ended meanwhile, or not a process of the run (or no process table to tell), or to be judged again.
            if (process && has_ended(process.get())) {
                main_known_ = true;
                mains_.push_back({announced.pid, announced.start_time, std::move(process), false});
            } else if (judged == Judged::NotOfTheRun) {
                refused_.emplace_back(announced.pid, announced.start_time);
            }
            continue;
        }
        main_known_ = true;
        if (stop != 0) send_through(process.get(), stop);
        mains_.push_back({announced.pid, announced.start_time, std::move(process), false});
    }
}

void RunWatch::reap_main(Main& main) {
    main.ended = true;
    // The first process is its starter's to reap; a main the caller did not adopt is its parent's.
    if (main.pid == first_ || !main.fd) return;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(main.fd.get()), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0)
        main_status_ = wait_status_of(info);
}

bool RunWatch::mains_running() {
    bool running = false;
    for (Main& main : mains_) {
        if (main.ended) continue;
        if (!main.fd || has_ended(main.fd.get())) reap_main(main);
        else running = true;
    }
    return running;
}

size_t RunWatch::add_main_fds(std::vector<pollfd>& pfds) const {
    const size_t from = pfds.size();
    for (const Main& main : mains_) {
        if (!main.ended && main.fd) pfds.push_back({main.fd.get(), POLLIN, 0});
    }
    return from;
}

void RunWatch::reap_adopted() {
    const auto is_main = [&](pid_t pid) {
        return std::any_of(mains_.begin(), mains_.end(), [&](const Main& m) { return m.pid == pid; });
    };
    // The caller's children that ended, one at a time, left waitable until judged: never one another starter reaps.
    for (int reaped = 0; reaped < 4096; ++reaped) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        const pid_t pid = info.si_pid;
        if (pid == first_ || reaping::is_owned(pid)) break;
        if (is_main(pid)) {
            (void)mains_running();
            // Not reaped there (it made itself known with another start time): an orphan as any other.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                ::waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        ::waitpid(pid, nullptr, WNOHANG);
    }
    // Behind a child its starter has still to reap: the others are looked for among the caller's children.
    if (!table_ours_) return;
    (void)mains_running();
    for (const pid_t pid : list_own_children()) {
        if (pid != first_ && !reaping::is_owned(pid) && !is_main(pid)) ::waitpid(pid, nullptr, WNOHANG);
    }
}

bool RunWatch::goes_on() {
    if (!table_ours_) return false;
    // Ended main processes first, so that their status is read rather than lost to a reap as orphans.
    (void)mains_running();
    const RunProcesses found = run_processes(read_process_table(), scope(), judge());
    for (const pid_t pid : found.ended_children) ::waitpid(pid, nullptr, WNOHANG);
    return !found.live.empty() || !found.ended_children.empty();
}

bool RunWatch::adopted_alive() const {
    if (!table_ours_) {
        siginfo_t info{};
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    }
    for (const pid_t pid : list_own_children()) {
        if (pid == first_ || reaping::is_owned(pid)) continue;
        const std::optional<ProcessStat> stat = read_process_stat(pid);
        if (stat && stat->state != 'Z' && stat->state != 'X' && stat->start_time >= first_start_) return true;
    }
    return false;
}

void RunWatch::signal(int signal, bool first_group_told) {
    std::unordered_set<pid_t> walked;
    if (table_ours_) {
        const std::vector<ProcessEntry> table = read_process_table();
        std::unordered_map<pid_t, size_t> at;
        for (size_t i = 0; i < table.size(); ++i) at.emplace(table[i].pid, i);
        const RunScope run = scope();
        const RunJudge judged = judge();
        for (const pid_t pid : run_processes(table, run, judged).live) walked.insert(pid);
        const auto takes = [signal](pid_t pid) { return decides_stop(pid, signal); };
        for (const pid_t pid : stop_recipients(table, run, judged, takes)) {
            const ProcessEntry& entry = table[at.at(pid)];
            // Every member of that group has it already.
            if (first_group_told && entry.stat.group == first_) continue;
            signal_listed(entry, signal);
        }
    }
    // A main process the table does not show (no table of this namespace's) is told through its descriptor.
    for (Main& main : mains_) {
        if (main.ended || !main.fd || walked.contains(main.pid)) continue;
        if (first_group_told && ::getpgid(main.pid) == first_) continue;
        send_through(main.fd.get(), signal);
    }
}

bool RunWatch::kill_all() {
    const auto until = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        for (Main& main : mains_) {
            if (!main.ended && main.fd) send_through(main.fd.get(), SIGKILL);
        }
        bool left = mains_running();
        if (table_ours_) {
            const std::vector<ProcessEntry> table = read_process_table();
            std::unordered_map<pid_t, size_t> at;
            for (size_t i = 0; i < table.size(); ++i) at.emplace(table[i].pid, i);
            const RunProcesses found = run_processes(table, scope(), judge());
            for (const pid_t pid : found.live) signal_listed(table[at.at(pid)], SIGKILL);
            // A group that is the run's alone: what one of its processes forks in this very instant is reached too.
            for (const pid_t group : found.groups) ::kill(-group, SIGKILL);
            for (const pid_t pid : found.ended_children) ::waitpid(pid, nullptr, WNOHANG);
            left = left || !found.live.empty() || !found.ended_children.empty();
        }
        if (!left) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace sysio
