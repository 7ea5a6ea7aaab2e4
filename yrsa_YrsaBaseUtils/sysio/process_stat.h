#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sysio {

// What the kernel says of one process in /proc/<pid>/stat.
struct ProcessStat {
    char state = '?';         // 'R', 'S', 'D', 'Z' (ended, not yet reaped), ...
    pid_t parent = 0;
    pid_t group = 0;          // its process group
    pid_t session = 0;
    uint64_t start_time = 0;  // clock ticks after boot: with the pid, it names one process for good
};

// Reads the text of a stat file; nothing when it is not one. The command name may hold blanks and parentheses:
// the fields are read after its last closing parenthesis.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The process as it stands now; nothing when there is no such process (or /proc is not there).
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Every process id /proc lists right now.
std::vector<pid_t> list_process_ids();

// One process group named for good: a pid (and so a group id) is used again once its process has gone, but never
// with the start time of the process that had it first, and a group lives only in its session.
struct GroupRecord {
    pid_t group = 0;          // the group's id, its leader's pid
    uint64_t start_time = 0;  // the leader's
    pid_t session = 0;
    bool operator==(const GroupRecord&) const = default;
};

// The group the process leads, as it stands now; nothing when there is no such process.
std::optional<GroupRecord> record_group_of(pid_t leader);

// One line: the group, the start time and the session in decimal, blank-separated.
std::string group_record_text(const GroupRecord& record);
std::optional<GroupRecord> parse_group_record(std::string_view text);

// A process of the recorded group that is still running (started no earlier than its leader, in its session; a
// process that has ended and waits to be reaped does not count): its pid, or nothing.
std::optional<pid_t> live_member(const GroupRecord& record);

}  // namespace sysio
