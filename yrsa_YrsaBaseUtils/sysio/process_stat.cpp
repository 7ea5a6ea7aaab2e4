#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"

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

std::optional<GroupRecord> record_group_of(pid_t leader) {
    const auto stat = read_process_stat(leader);
    if (!stat) return std::nullopt;
    return GroupRecord{stat->group, stat->start_time, stat->session};
}

std::string group_record_text(const GroupRecord& record) {
    return std::to_string(record.group) + " " + std::to_string(record.start_time) + " " +
           std::to_string(record.session) + "\n";
}

std::optional<GroupRecord> parse_group_record(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    GroupRecord record;
    if (!parse_number(next_field(text), record.group) || !parse_number(next_field(text), record.start_time) ||
        !parse_number(next_field(text), record.session) || !text.empty() || record.group <= 0)
        return std::nullopt;
    return record;
}

std::optional<pid_t> live_member(const GroupRecord& record) {
    for (const pid_t pid : list_process_ids()) {
        const auto stat = read_process_stat(pid);
        if (stat && stat->group == record.group && stat->session == record.session &&
            stat->start_time >= record.start_time && stat->state != 'Z')
            return pid;
    }
    return std::nullopt;
}

}  // namespace sysio
