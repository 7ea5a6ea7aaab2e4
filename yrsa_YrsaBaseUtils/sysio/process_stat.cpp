#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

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

std::optional<ProcessStat> read_process_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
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

std::string run_record_text(const RunRecord& record) {
    return std::to_string(record.session) + " " + std::to_string(record.not_before) + " " + record.mark + "\n";
}

std::optional<RunRecord> parse_run_record(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    RunRecord record;
    if (!parse_number(next_field(text), record.session) || !parse_number(next_field(text), record.not_before))
        return std::nullopt;
    const std::string_view mark = next_field(text);
    // "NAME=VALUE" with a value: an empty one would match every process that has the name at all. Session 0 is a
    // real one: a run inside a PID namespace whose session leader lives outside it (a container started without a
    // session of its own) sees its session, and every process of it, as 0.
    if (!text.empty() || record.session < 0 || mark.find('=') == std::string_view::npos || mark.back() == '=' ||
        mark.front() == '=' || mark.find('\n') != std::string_view::npos)
        return std::nullopt;
    record.mark = mark;
    return record;
}

std::optional<pid_t> live_run_process(const RunRecord& record) {
    for (const pid_t pid : list_process_ids()) {
        const auto stat = read_process_stat(pid);
        if (!stat || stat->session != record.session || stat->start_time < record.not_before || stat->state == 'Z')
            continue;
        std::string environment;
        if (read_file("/proc/" + std::to_string(pid) + "/environ", environment) != 0) continue;
        for (size_t from = 0; from < environment.size();) {
            size_t end = environment.find('\0', from);
            if (end == std::string::npos) end = environment.size();
            if (std::string_view(environment).substr(from, end - from) == record.mark) return pid;
            from = end + 1;
        }
    }
    return std::nullopt;
}

}  // namespace sysio
