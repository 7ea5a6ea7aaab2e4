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

// The calling process itself, through /proc/self: right also where /proc is another PID namespace's, in which this
// process has another number (its start time is its own; its parent, group and session are in that namespace's
// numbers).
std::optional<ProcessStat> read_own_process_stat();

// Whether /proc is the process table of this process's own PID namespace (/proc/self names this process's pid): only
// then do the numbers it lists name the processes this process can signal or wait for. A /proc mounted for another
// namespace (`unshare --pid --fork` without a /proc of its own) lists other processes under those numbers, and none
// at all may be mounted.
bool process_table_is_ours();

// The number /proc gives the process a process descriptor stands for (the "Pid:" of its fdinfo, in the numbers of
// the namespace /proc was mounted for): nothing when the process has been reaped, or is not in that namespace.
std::optional<pid_t> process_table_pid(int pidfd);

// Every process id /proc lists right now.
std::vector<pid_t> list_process_ids();

// The calling process's children as /proc lists them, thread by thread (a child is its starting thread's, an adopted
// orphan its new parent thread's); nothing where /proc is not this process's own (process_table_is_ours).
std::vector<pid_t> list_own_children();

// The mark every program of a run carries in its environment, as "PARCELON_RUN=<token>": inherited by whatever
// the program starts, through any fork, new process group or wrapper, it names the run's processes once the run's
// own process is gone (a package killed outright). Only a program that empties its environment on purpose drops it.
inline constexpr const char* kRunMarkName = "PARCELON_RUN";

// A run named for good: its processes carry the mark (the whole "NAME=VALUE" entry), live in the session, and started
// no earlier than the run itself (so a pid used again by a process outside the run cannot pass for one of it). Its
// main processes (the device module, main_process.h) are the run's in whatever session they are: those that made
// themselves known in `main_folder` (empty: none named) and still run as announced.
struct RunRecord {
    std::string mark;
    pid_t session = 0;
    uint64_t not_before = 0;  // a start time as ProcessStat has it
    std::string main_folder;  // an absolute path, or empty
    bool operator==(const RunRecord&) const = default;
};

// One line: the session and the start time in decimal, then the mark, blank-separated, then the main processes'
// folder when there is one (the rest of the line: a path may hold blanks). The session may be 0: that is how a PID
// namespace shows a session whose leader lives outside it.
std::string run_record_text(const RunRecord& record);
std::optional<RunRecord> parse_run_record(std::string_view text);

// Whether the process's environment (as it was started) holds the entry, the whole "NAME=VALUE". A process caught in
// the middle of an exec (its environment and command line read empty then) is read again; one that stays there counts
// as carrying it.
bool process_carries(pid_t pid, std::string_view entry);

// A process of the recorded run that is still running (a process that has ended and waits to be reaped does not
// count): its pid, or nothing. What left the run's session (a daemon in a session of its own) is no longer the
// run's, unless it is one of the run's main processes (the module that a start script ran under `setsid`), or in the
// session one of them was in when it made itself known: what the module started there (its uninstall script) may
// outlive it.
std::optional<pid_t> live_run_process(const RunRecord& record);

}  // namespace sysio
