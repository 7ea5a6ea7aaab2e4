#include "yrsa_YrsaBaseUtils/sysio/run_watch.h"

#include "yrsa_YrsaBaseUtils/sysio/child_reaping.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

std::optional<pid_t> number_in(const std::string& text) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

bool alive(const ProcessStat& stat) { return stat.state != 'Z' && stat.state != 'X'; }

}  // namespace

RunWatch::RunWatch(pid_t first, int first_pidfd, int main_folder, std::string mark, MainWork main_work)
    : first_(first),
      table_ours_(process_table_is_ours()),
      main_folder_(main_folder),
      mark_(std::move(mark)),
      main_work_(std::move(main_work)) {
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
    RunScope scope{.reaper = ::getpid(), .session = session_, .first = first_, .first_start = first_start_};
    for (const Main& main : mains_) {
        if (!main.ended && main.process.valid()) scope.mains.push_back(main.process.pid());
        // A session that held a main process stays the run's once the process has ended: what it started there (an
        // uninstall script) is orphaned to the caller when it is killed, and is asked to end and killed as the run's.
        if (main.session > 0 && main.session != session_ &&
            std::find(scope.sessions.begin(), scope.sessions.end(), main.session) == scope.sessions.end())
            scope.sessions.push_back(main.session);
    }
    return scope;
}

RunJudge RunWatch::judge() const {
    RunJudge judge;
    judge.started_elsewhere = [first = first_](pid_t pid) { return pid != first && reaping::is_owned(pid); };
    if (!mark_.empty()) judge.carries_mark = [mark = mark_](pid_t pid) { return process_carries(pid, mark); };
    return judge;
}

bool RunWatch::is_main(pid_t pid) const {
    return std::any_of(mains_.begin(), mains_.end(), [&](const Main& m) { return m.process.pid() == pid; });
}

bool RunWatch::does_work(const Main& main) const { return main.record.does(main_work_); }

bool RunWatch::is_work_main(pid_t pid) const {
    return std::any_of(mains_.begin(), mains_.end(),
                       [&](const Main& m) { return m.process.pid() == pid && does_work(m); });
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

// Whether the process is a process of the run: /proc shows it with the start time it was named with, and as a
// descendant of the caller through a child of the run. Not known yet when an ancestor ended while its line was read
// (the process is handed to the caller or another ancestor then): it is judged again at the next look.
RunWatch::Judged RunWatch::judge_of_the_run(const ProcessHandle& process) const {
    const std::optional<pid_t> in_table =
        process.by_descriptor() ? process_table_pid(process.fd()) : std::optional<pid_t>(process.pid());
    if (!in_table || self_in_table_ <= 0 || first_start_ == 0 || process.start_time() < first_start_)
        return Judged::NotOfTheRun;
    std::optional<ProcessStat> stat = read_process_stat(*in_table);
    if (!stat || stat->start_time != process.start_time()) return Judged::NotOfTheRun;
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

void RunWatch::read_record(Main& main) {
    if (main_folder_ < 0) return;
    // The same number announced again by another process (one started later) is not this one's record.
    if (std::optional<MainRecord> record = read_main_record(main_folder_, main.process.pid());
        record && record->process.start_time == main.process.start_time())
        main.record = std::move(*record);
    // Its helpers are its end steps: each judged once, as a process of the run, and then watched until it ends. One
    // whose ancestors cannot be told yet is judged again at the next read, and those after it with it.
    while (main.helpers_judged < main.record.helpers.size()) {
        const RecordedHelper& helper = main.record.helpers[main.helpers_judged];
        ProcessHandle handle = ProcessHandle::open(helper.pid, helper.start_time, table_ours_);
        if (handle.valid() && !handle.ended()) {
            const Judged judged = judge_of_the_run(handle);
            if (judged == Judged::NotKnownYet) return;
            if (judged == Judged::OfTheRun) main.helpers.push_back(std::move(handle));
        }
        ++main.helpers_judged;
    }
}

void RunWatch::take_main(ProcessHandle process, const MainProcess& announced, int stop) {
    Main main;
    if (stop != 0 && !process.ended()) process.signal(stop);
    // Its session as /proc shows it (a zombie's too), else as it announced it.
    const std::optional<pid_t> in_table =
        process.by_descriptor() ? process_table_pid(process.fd()) : std::optional<pid_t>(process.pid());
    const auto stat = in_table ? read_process_stat(*in_table) : std::nullopt;
    main.session = stat && stat->start_time == process.start_time() ? stat->session : announced.session;
    main.process = std::move(process);
    main.record.process = announced;
    read_record(main);
    mains_.push_back(std::move(main));
}

void RunWatch::look_for_mains(int stop) {
    if (main_folder_ < 0) return;
    for (Main& main : mains_) {
        if (!main.ended) read_record(main);
    }
    if (folder_closed_) return;
    for (const MainProcess& announced : read_main_processes(main_folder_)) {
        const auto same = [&](pid_t pid, uint64_t start) { return pid == announced.pid && start == announced.start_time; };
        if (std::any_of(mains_.begin(), mains_.end(),
                        [&](const Main& m) { return same(m.process.pid(), m.process.start_time()); }) ||
            std::any_of(refused_.begin(), refused_.end(), [&](const auto& r) { return same(r.first, r.second); }))
            continue;
        // Started before the run: no process of it, whatever it is now.
        if (announced.start_time < first_start_) {
            refused_.emplace_back(announced.pid, announced.start_time);
            continue;
        }
        ProcessHandle process = ProcessHandle::open(announced.pid, announced.start_time, table_ours_);
        if (!process.valid()) {
            // Reaped already (by its start script): it made itself known, and nothing of it is left to wait for; its
            // record tells how it ended. Its number shown with another start time, or nothing to tell: refused.
            const auto gone_from_the_table = [&] {
                if (table_ours_) return !read_process_stat(announced.pid);
                UniqueFd probe(open_process_descriptor(announced.pid));
                return !probe && errno == ESRCH;
            };
            if (gone_from_the_table()) {
                Main main;
                main.process = ProcessHandle::gone(announced.pid, announced.start_time);
                main.session = announced.session;
                main.ended = true;
                main.record.process = announced;
                read_record(main);
                mains_.push_back(std::move(main));
            } else {
                refused_.emplace_back(announced.pid, announced.start_time);
            }
            continue;
        }
        // Ended, it is reaped (should it be the caller's) and its status read once it is looked at.
        if (process.ended()) {
            take_main(std::move(process), announced, 0);
            continue;
        }
        const Judged judged = judge_of_the_run(process);
        if (judged == Judged::OfTheRun || process.ended()) {
            take_main(std::move(process), announced, judged == Judged::OfTheRun ? stop : 0);
        } else if (judged == Judged::NotOfTheRun) {
            refused_.emplace_back(announced.pid, announced.start_time);
        }
        // Not known yet: judged again at the next look.
    }
}

void RunWatch::close_folder(int stop) {
    if (main_folder_ < 0 || folder_closed_) return;
    (void)close_main_process_folder(main_folder_);
    look_for_mains(stop);
    folder_closed_ = true;
}

void RunWatch::reap_main(Main& main) {
    main.ended = true;
    // Every main process's own status is kept, where the caller can read it: the first process's is its starter's
    // (finish() hands it in), another's child's is its parent's (its record tells how it ended).
    if (main.process.pid() != first_) main.status = main.process.reap_if_child();
    // What it wrote before its end is all it wrote.
    read_record(main);
}

void RunWatch::update_mains() {
    for (Main& main : mains_) {
        if (!main.ended && main.process.ended()) reap_main(main);
        // A helper left to the caller by a module that crashed is reaped as it ends: a zombie of it is nothing left
        // of the run.
        for (const ProcessHandle& helper : main.helpers) {
            if (helper.ended()) (void)helper.reap_if_child();
        }
    }
}

bool RunWatch::helpers_running(bool of_work_only) const {
    for (const Main& main : mains_) {
        if (of_work_only && !does_work(main)) continue;
        for (const ProcessHandle& helper : main.helpers) {
            if (!helper.ended()) return true;
        }
    }
    return false;
}

bool RunWatch::in_a_helper_group(const ProcessEntry& entry) const {
    for (const Main& main : mains_) {
        for (const ProcessHandle& helper : main.helpers) {
            // By its number in the table: a helper is the leader of the group the module started it in.
            if (helper.ended()) continue;
            const pid_t helper_pid = helper.by_descriptor() ? process_table_pid(helper.fd()).value_or(0) : helper.pid();
            if (helper_pid > 0 && (entry.pid == helper_pid || entry.stat.group == helper_pid)) return true;
        }
    }
    return false;
}

size_t RunWatch::work_known() const {
    return static_cast<size_t>(std::count_if(mains_.begin(), mains_.end(), [&](const Main& m) { return does_work(m); }));
}

bool RunWatch::work_was_first() const { return is_work_main(first_); }

bool RunWatch::work_running() {
    update_mains();
    for (Main& main : mains_) {
        if (!main.ended && does_work(main)) return true;
    }
    // Those of a call of another mode are processes of the run as any other: their end says nothing of the work's.
    return helpers_running(true);
}

uint64_t RunWatch::latest_ended_work_start() const {
    uint64_t latest = 0;
    for (const Main& main : mains_) {
        if (main.ended && does_work(main)) latest = std::max(latest, main.process.start_time());
    }
    return latest;
}

size_t RunWatch::add_work_fds(std::vector<pollfd>& pfds) const {
    const size_t from = pfds.size();
    for (const Main& main : mains_) {
        if (!main.ended && does_work(main) && main.process.by_descriptor())
            pfds.push_back({main.process.fd(), POLLIN, 0});
        if (!does_work(main)) continue;
        for (const ProcessHandle& helper : main.helpers) {
            if (helper.by_descriptor() && !helper.ended()) pfds.push_back({helper.fd(), POLLIN, 0});
        }
    }
    return from;
}

std::vector<MainOutcome> RunWatch::outcomes(std::optional<int> first_status, std::vector<MainRecord>& others) {
    update_mains();
    std::vector<MainOutcome> found;
    others.clear();
    for (Main& main : mains_) {
        if (!does_work(main)) {
            others.push_back(main.record);
            continue;
        }
        MainOutcome outcome;
        outcome.record = main.record;
        outcome.ended = main.ended;
        outcome.wait_status = main.process.pid() == first_ ? first_status : main.status;
        found.push_back(std::move(outcome));
    }
    return found;
}

bool RunWatch::announced_unread(pid_t pid) const {
    if (main_folder_ < 0 || folder_closed_ || is_main(pid) ||
        std::any_of(refused_.begin(), refused_.end(), [&](const auto& r) { return r.first == pid; }))
        return false;
    struct stat st;
    return ::fstatat(main_folder_, std::to_string(pid).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void RunWatch::reap_adopted() {
    // The caller's children that ended, one at a time, left waitable until judged: never one another starter reaps,
    // nor a main process whose announcement is still to be read (at the next look, which reaps it with its status).
    for (int reaped = 0; reaped < 4096; ++reaped) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        const pid_t pid = info.si_pid;
        if (pid == first_ || reaping::is_owned(pid) || announced_unread(pid)) break;
        if (is_main(pid)) {
            update_mains();
            // Not reaped there (it made itself known with another start time): an orphan as any other.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                ::waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        ::waitpid(pid, nullptr, WNOHANG);
    }
    // Behind a child its starter has still to reap: the others are looked for among the caller's children.
    if (!table_ours_) return;
    update_mains();
    for (const pid_t pid : list_own_children()) {
        if (pid != first_ && !reaping::is_owned(pid) && !is_main(pid) && !announced_unread(pid))
            ::waitpid(pid, nullptr, WNOHANG);
    }
}

bool RunWatch::goes_on() {
    if (!table_ours_) return false;
    // Ended main processes first, so that their status is read rather than lost to a reap as orphans.
    update_mains();
    const RunProcesses found = run_processes(read_process_table(), scope(), judge());
    for (const pid_t pid : found.ended_children) ::waitpid(pid, nullptr, WNOHANG);
    return !found.live.empty() || !found.ended_children.empty();
}

bool RunWatch::may_become_main(uint64_t since) {
    if (!table_ours_) {
        siginfo_t info{};
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    }
    update_mains();
    const std::vector<ProcessEntry> table = read_process_table();
    std::unordered_map<pid_t, const ProcessStat*> stat_of;
    for (const ProcessEntry& entry : table) stat_of.emplace(entry.pid, &entry.stat);
    // A main process of another mode that still runs is a process of the run as any other (a start script's earlier
    // call, after which the script goes on to the module).
    const auto candidate = [&](pid_t pid) {
        const auto at = stat_of.find(pid);
        return at != stat_of.end() && alive(*at->second) && at->second->start_time >= since && !is_work_main(pid);
    };
    const RunProcesses found = run_processes(table, scope(), judge());
    if (std::any_of(found.live.begin(), found.live.end(), candidate)) return true;
    // Adopted in whatever session: a process that left the session may still start the module there.
    for (const pid_t pid : list_own_children()) {
        if (pid == first_ || reaping::is_owned(pid)) continue;
        const auto at = stat_of.find(pid);
        if (at != stat_of.end() && at->second->start_time >= first_start_ && candidate(pid)) return true;
    }
    return false;
}

bool RunWatch::detached_setup_lives() {
    if (!table_ours_) return false;
    for (const pid_t pid : list_own_children()) {
        if (pid == first_ || reaping::is_owned(pid) || is_main(pid)) continue;
        const std::optional<ProcessStat> stat = read_process_stat(pid);
        if (stat && alive(*stat) && stat->start_time >= first_start_ && stat->session != session_) return true;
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
            // A module's end steps run whole, also once the module itself has gone.
            if (in_a_helper_group(entry)) continue;
            signal_listed(entry, signal);
        }
    }
    // A main process the table does not show (no table of this namespace's) is told through its handle.
    for (Main& main : mains_) {
        if (main.ended || !main.process.valid() || walked.contains(main.process.pid())) continue;
        if (first_group_told && ::getpgid(main.process.pid()) == first_) continue;
        main.process.signal(signal);
    }
}

bool RunWatch::kill_all() {
    const auto until = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        for (Main& main : mains_) {
            if (!main.ended) main.process.signal(SIGKILL);
            for (const ProcessHandle& helper : main.helpers) helper.signal(SIGKILL);
        }
        update_mains();
        bool left = std::any_of(mains_.begin(), mains_.end(), [](const Main& m) { return !m.ended; }) ||
                    helpers_running(false);
        if (table_ours_) {
            const std::vector<ProcessEntry> table = read_process_table();
            std::unordered_map<pid_t, size_t> at;
            for (size_t i = 0; i < table.size(); ++i) at.emplace(table[i].pid, i);
            const RunProcesses found = run_processes(table, scope(), judge());
            for (const pid_t pid : found.live) signal_listed(table[at.at(pid)], SIGKILL);
            // A group that is the run's alone: what one of its processes forks in this very instant is reached too.
            // Judged as listed: a group whose processes have all gone since may have passed its number to another.
            for (const pid_t group : found.groups) signal_listed_group(table, group, SIGKILL);
            for (const pid_t pid : found.ended_children) ::waitpid(pid, nullptr, WNOHANG);
            left = left || !found.live.empty() || !found.ended_children.empty();
        }
        if (!left) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace sysio
