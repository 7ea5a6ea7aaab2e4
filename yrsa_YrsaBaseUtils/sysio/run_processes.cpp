#include "yrsa_YrsaBaseUtils/sysio/run_processes.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sysio {

namespace {

bool ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

// Walks the run's processes (see run_processes), each with whether a process above it that takes the signal put it
// in a group other than its own.
template <typename Visit>
void walk_run(const std::vector<ProcessEntry>& table, const RunScope& scope,
              const std::function<bool(pid_t)>& started_elsewhere, const std::function<bool(pid_t)>* takes,
              Visit visit) {
    std::unordered_map<pid_t, std::vector<size_t>> children;
    for (size_t i = 0; i < table.size(); ++i) children[table[i].stat.parent].push_back(i);
    struct Step {
        size_t index;
        // The process groups of the processes above that take the signal.
        std::vector<pid_t> deciders;
    };
    std::vector<Step> pending;
    for (const size_t i : children[scope.reaper]) {
        const ProcessEntry& child = table[i];
        const bool of_the_run = child.pid == scope.first ||
                                (child.stat.start_time >= scope.first_start && !started_elsewhere(child.pid));
        if (of_the_run && child.stat.session == scope.session) pending.push_back({i, {}});
    }
    while (!pending.empty()) {
        Step step = std::move(pending.back());
        pending.pop_back();
        const ProcessEntry& entry = table[step.index];
        const bool shielded = std::any_of(step.deciders.begin(), step.deciders.end(),
                                          [&](pid_t group) { return group != entry.stat.group; });
        visit(entry, shielded);
        if (ended(entry.stat)) continue;
        if (takes && (*takes)(entry.pid)) step.deciders.push_back(entry.stat.group);
        for (const size_t i : children[entry.pid]) {
            if (table[i].stat.session == scope.session) pending.push_back({i, step.deciders});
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

RunProcesses run_processes(const std::vector<ProcessEntry>& table, const RunScope& scope,
                           const std::function<bool(pid_t)>& started_elsewhere) {
    RunProcesses found;
    walk_run(table, scope, started_elsewhere, nullptr, [&](const ProcessEntry& entry, bool) {
        if (!ended(entry.stat)) {
            found.live.push_back(entry.pid);
        } else if (entry.stat.parent == scope.reaper && entry.pid != scope.first) {
            found.ended_children.push_back(entry.pid);
        }
    });
    return found;
}

std::vector<pid_t> stop_recipients(const std::vector<ProcessEntry>& table, const RunScope& scope,
                                   const std::function<bool(pid_t)>& started_elsewhere,
                                   const std::function<bool(pid_t)>& takes) {
    std::vector<pid_t> recipients;
    walk_run(table, scope, started_elsewhere, &takes, [&](const ProcessEntry& entry, bool shielded) {
        if (!ended(entry.stat) && !shielded) recipients.push_back(entry.pid);
    });
    return recipients;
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
