#include "yrsa_YrsaBaseUtils/sysio/run_processes.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/process_handle.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sysio {

namespace {

bool ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

// Walks the run's processes (see run_processes), each with whether a process above it that takes the signal put it
// in a group other than its own.
template <typename Visit>
void walk_run(const std::vector<ProcessEntry>& table, const RunScope& scope, const RunJudge& judge,
              const std::function<bool(pid_t)>* takes, Visit visit) {
    std::unordered_map<pid_t, std::vector<size_t>> children;
    for (size_t i = 0; i < table.size(); ++i) children[table[i].stat.parent].push_back(i);
    const auto is_main = [&](pid_t pid) {
        return std::find(scope.mains.begin(), scope.mains.end(), pid) != scope.mains.end();
    };
    const auto runs_in = [&](const ProcessEntry& entry, pid_t session) {
        return entry.stat.session == session || is_main(entry.pid) ||
               std::find(scope.sessions.begin(), scope.sessions.end(), entry.stat.session) != scope.sessions.end();
    };
    struct Step {
        size_t index;
        // The session the run goes on in below it: the caller's, or a main process's own.
        pid_t session;
        // The process groups of the processes above that take the signal.
        std::vector<pid_t> deciders;
        // A main process above takes it: everything below is its to decide for, in its group too (what it starts goes
        // into a group of its own, and is still in the module's for the instant between its fork and its exec).
        bool under_main = false;
    };
    std::vector<Step> pending;
    // A process placed by its start time: after the first process's tick, or in it and carrying the run's mark.
    const auto adopted_of_the_run = [&](const ProcessEntry& child) {
        if (judge.started_elsewhere && judge.started_elsewhere(child.pid)) return false;
        if (child.stat.start_time != scope.first_start) return child.stat.start_time > scope.first_start;
        return !judge.carries_mark || judge.carries_mark(child.pid);
    };
    for (const size_t i : children[scope.reaper]) {
        const ProcessEntry& child = table[i];
        const bool of_the_run = child.pid == scope.first || adopted_of_the_run(child);
        if (of_the_run && runs_in(child, scope.session)) pending.push_back({i, child.stat.session, {}, false});
    }
    // Each process is visited once, however the table came out (a parent's number given to another meanwhile).
    std::vector<bool> visited(table.size(), false);
    while (!pending.empty()) {
        Step step = std::move(pending.back());
        pending.pop_back();
        if (visited[step.index]) continue;
        visited[step.index] = true;
        const ProcessEntry& entry = table[step.index];
        const bool shielded = step.under_main || std::any_of(step.deciders.begin(), step.deciders.end(),
                                                             [&](pid_t group) { return group != entry.stat.group; });
        visit(entry, shielded);
        if (ended(entry.stat)) continue;
        if (takes && (*takes)(entry.pid)) {
            step.deciders.push_back(entry.stat.group);
            if (is_main(entry.pid)) step.under_main = true;
        }
        for (const size_t i : children[entry.pid]) {
            const ProcessEntry& child = table[i];
            if (runs_in(child, step.session))
                pending.push_back({i, child.stat.session, step.deciders, step.under_main});
        }
    }
}

}  // namespace

std::vector<ProcessEntry> read_process_table() {
    std::vector<ProcessEntry> table;
    for (const pid_t pid : list_process_ids()) {
        if (const auto stat = read_process_stat(pid)) table.push_back({pid, *stat});
    }
    return table;
}

RunProcesses run_processes(const std::vector<ProcessEntry>& table, const RunScope& scope, const RunJudge& judge) {
    RunProcesses found;
    std::unordered_set<pid_t> of_the_run;
    walk_run(table, scope, judge, nullptr, [&](const ProcessEntry& entry, bool) {
        of_the_run.insert(entry.pid);
        if (!ended(entry.stat)) {
            found.live.push_back(entry.pid);
        } else if (entry.stat.parent == scope.reaper && entry.pid != scope.first) {
            found.ended_children.push_back(entry.pid);
        }
    });
    // A group is the run's alone when no process outside the run is in it; the caller's own never is. A process whose
    // parent the table does not list is on its way to a new parent (its own ended meanwhile: in the run, that is the
    // caller, whose orphans are the run's), and tells nothing of its group.
    std::unordered_set<pid_t> listed;
    for (const ProcessEntry& entry : table) listed.insert(entry.pid);
    std::unordered_set<pid_t> shared;
    for (const ProcessEntry& entry : table) {
        const bool outside = !of_the_run.contains(entry.pid) && !ended(entry.stat) && listed.contains(entry.stat.parent);
        if (entry.pid == scope.reaper || outside) shared.insert(entry.stat.group);
    }
    // An ended process of the run counts too: one the caller has still to reap keeps its group's number taken, and a
    // chain that forks faster than the table is read may show nothing else.
    std::unordered_set<pid_t> groups;
    for (const ProcessEntry& entry : table) {
        if (of_the_run.contains(entry.pid) && entry.stat.group > 0 && !shared.contains(entry.stat.group) &&
            groups.insert(entry.stat.group).second)
            found.groups.push_back(entry.stat.group);
    }
    return found;
}

std::vector<pid_t> stop_recipients(const std::vector<ProcessEntry>& table, const RunScope& scope,
                                   const RunJudge& judge, const std::function<bool(pid_t)>& takes) {
    std::vector<pid_t> recipients;
    walk_run(table, scope, judge, &takes, [&](const ProcessEntry& entry, bool shielded) {
        if (!ended(entry.stat) && !shielded) recipients.push_back(entry.pid);
    });
    return recipients;
}

bool signal_listed(const ProcessEntry& listed, int signal) {
    const ProcessHandle process = ProcessHandle::open(listed.pid, listed.stat.start_time, true);
    if (!process.valid()) return false;
    // Read once the process is named: it is the one at that number now (or one that has ended since, which no signal
    // reaches), and in the session it was listed in.
    const std::optional<ProcessStat> now = read_process_stat(listed.pid);
    if (!now || now->session != listed.stat.session) return false;
    return process.signal(signal);
}

bool signal_listed_group(const std::vector<ProcessEntry>& table, pid_t group, int signal) {
    if (group <= 1) return false;
    for (const ProcessEntry& listed : table) {
        if (listed.stat.group != group) continue;
        const std::optional<ProcessStat> now = read_process_stat(listed.pid);
        if (now && now->start_time == listed.stat.start_time && now->group == group) return ::kill(-group, signal) == 0;
    }
    return false;
}

namespace {

// One signal mask line of /proc/<pid>/status ("SigCgt:", "SigIgn:"); nullopt when it cannot be read.
std::optional<uint64_t> status_mask(const std::string& status, std::string_view name) {
    const std::string key = "\n" + std::string(name);
    const size_t at = status.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(status).substr(at + key.size());
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    uint64_t mask = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), mask, 16);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    return mask;
}

uint64_t bit_of(int signal) { return uint64_t{1} << (signal - 1); }

}  // namespace

bool takes_signal(pid_t pid, int signal) {
    if (signal < 1 || signal > 64) return false;
    std::string status;
    if (read_file("/proc/" + std::to_string(pid) + "/status", status) != 0) return false;
    const auto caught = status_mask(status, "SigCgt:");
    return caught && (*caught & bit_of(signal)) != 0;
}

bool decides_stop(pid_t pid, int signal) {
    if (signal < 1 || signal > 64) return false;
    std::string status;
    if (read_file("/proc/" + std::to_string(pid) + "/status", status) != 0) return false;
    const auto caught = status_mask(status, "SigCgt:");
    const auto ignored = status_mask(status, "SigIgn:");
    if (!caught || !ignored || (*caught & bit_of(signal)) == 0) return false;
    for (const int stop : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        if (((*caught | *ignored) & bit_of(stop)) == 0) return false;
    }
    return true;
}

}  // namespace sysio
