#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace sysio {

namespace {

// The next blank-separated field of `rest`, which loses it.
std::string_view next_field(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = rest.find(' ');
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    ProcessStat stat;
    // Fields 3 on: state, parent, group, session, then 17 more up to the start time (field 22).
    const std::string_view state = next_field(rest);
    if (state.size() != 1) return std::nullopt;
    stat.state = state.front();
    if (!parse_number(next_field(rest), stat.parent) || !parse_number(next_field(rest), stat.group) ||
        !parse_number(next_field(rest), stat.session))
        return std::nullopt;
    for (int field = 7; field < 22; ++field) {
        if (next_field(rest).empty()) return std::nullopt;
    }
    if (!parse_number(next_field(rest), stat.start_time)) return std::nullopt;
    return stat;
}

namespace {

std::optional<ProcessStat> read_stat_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The whole line: a command name of at most 64 bytes and 50 numbers.
    char buffer[2048];
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return parse_process_stat(std::string_view(buffer, static_cast<size_t>(n)));
}

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
    return read_stat_file("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<ProcessStat> read_own_process_stat() { return read_stat_file("/proc/self/stat"); }

bool process_table_is_ours() {
    std::string self;
    pid_t pid = 0;
    return read_link("/proc/self", self) && parse_number(std::string_view(self), pid) && pid == ::getpid();
}

std::optional<pid_t> process_table_pid(int pidfd) {
    std::string info;
    if (pidfd < 0 || read_file("/proc/self/fdinfo/" + std::to_string(pidfd), info) != 0) return std::nullopt;
    const size_t at = info.find("\nPid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(info).substr(at + 5);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find('\n'));
    pid_t pid = 0;
    // -1: reaped; 0: not in the namespace /proc was mounted for.
    if (!parse_number(rest, pid) || pid <= 0) return std::nullopt;
    return pid;
}

std::vector<pid_t> list_process_ids() {
    std::vector<pid_t> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir.get())) {
        pid_t pid = 0;
        const std::string_view name = entry->d_name;
        if (parse_number(name, pid) && pid > 0) pids.push_back(pid);
    }
    return pids;
}

std::vector<pid_t> list_own_children() {
    std::vector<pid_t> children;
    if (!process_table_is_ours()) return children;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    if (!tasks) return children;
    while (const dirent* task = ::readdir(tasks.get())) {
        pid_t tid = 0;
        if (!parse_number(std::string_view(task->d_name), tid)) continue;
        std::string listed;
        if (read_file(std::string("/proc/self/task/") + task->d_name + "/children", listed) != 0) continue;
        std::string_view rest = listed;
        for (std::string_view field = next_field(rest); !field.empty(); field = next_field(rest)) {
            pid_t pid = 0;
            if (parse_number(field, pid) && pid > 0) children.push_back(pid);
        }
    }
    return children;
}

std::string run_record_text(const RunRecord& record) {
    return std::to_string(record.session) + " " + std::to_string(record.not_before) + " " + record.mark +
           (record.main_folder.empty() ? "" : " " + record.main_folder) + "\n";
}

std::optional<RunRecord> parse_run_record(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    RunRecord record;
    if (!parse_number(next_field(text), record.session) || !parse_number(next_field(text), record.not_before))
        return std::nullopt;
    const std::string_view mark = next_field(text);
    // The folder is the rest of the line, after one blank.
    if (!text.empty()) {
        if (text.front() != ' ' || text.size() < 2 || text[1] != '/' || text.find('\n') != std::string_view::npos ||
            text.find('\0') != std::string_view::npos)
            return std::nullopt;
        record.main_folder = text.substr(1);
    }
    // "NAME=VALUE" with a value: an empty one would match every process that has the name at all. Session 0 is a
    // real one: a run inside a PID namespace whose session leader lives outside it (a container started without a
    // session of its own) sees its session, and every process of it, as 0.
    if (record.session < 0 || mark.find('=') == std::string_view::npos || mark.back() == '=' ||
        mark.front() == '=' || mark.find('\n') != std::string_view::npos)
        return std::nullopt;
    record.mark = mark;
    return record;
}

std::optional<pid_t> live_run_process(const RunRecord& record) {
    // The sessions the run holds: its own, and those of its main processes (a module under setsid keeps later runs out
    // while it runs, and so does what it started in its session once it has ended: its uninstall script).
    std::vector<pid_t> sessions = {record.session};
    if (!record.main_folder.empty()) {
        UniqueFd folder(open_main_process_folder(record.main_folder));
        for (const MainProcess& main : folder ? read_main_processes(folder.get()) : std::vector<MainProcess>{}) {
            const auto stat = read_process_stat(main.pid);
            if (stat && stat->start_time == main.start_time && stat->start_time >= record.not_before &&
                stat->state != 'Z' && stat->state != 'X')
                return main.pid;
            if (main.session > 0 && main.start_time >= record.not_before) sessions.push_back(main.session);
        }
    }
    for (const pid_t pid : list_process_ids()) {
        const auto stat = read_process_stat(pid);
        if (!stat || stat->start_time < record.not_before || stat->state == 'Z' ||
            std::find(sessions.begin(), sessions.end(), stat->session) == sessions.end())
            continue;
        if (process_carries(pid, record.mark)) return pid;
    }
    return std::nullopt;
}

namespace {

// While a process exec's, its environment reads empty for an instant (the kernel is putting the new program's in
// place), and so does its command line; a process that simply has no environment still has its command line.
bool in_the_middle_of_an_exec(pid_t pid, const std::string& environment) {
    std::string command;
    return environment.empty() && read_file("/proc/" + std::to_string(pid) + "/cmdline", command) == 0 &&
           command.empty();
}

}  // namespace

bool process_carries(pid_t pid, std::string_view entry) {
    std::string environment;
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    if (read_file(path, environment) != 0) return false;
    // Read again while the process is in the middle of an exec, a bounded number of times; one that seems to stay
    // there counts as carrying the mark (it is asked of processes of the run's sessions, or of the caller's own
    // children): a later run is kept out a while longer rather than let in beside a process of this one.
    for (int again = 0; again < 100 && in_the_middle_of_an_exec(pid, environment); ++again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (read_file(path, environment) != 0) return false;
    }
    if (in_the_middle_of_an_exec(pid, environment)) return true;
    for (size_t from = 0; from < environment.size();) {
        size_t end = environment.find('\0', from);
        if (end == std::string::npos) end = environment.size();
        if (std::string_view(environment).substr(from, end - from) == entry) return true;
        from = end + 1;
    }
    return false;
}

}  // namespace sysio
