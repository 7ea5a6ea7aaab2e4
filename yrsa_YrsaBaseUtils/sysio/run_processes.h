#pragma once

#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

// Which processes belong to a run that a caller started and waits for as a child subreaper (spawn's wait_for_run).
// Not a process group: a program may leave its group (coreutils' timeout puts itself and its command in one of their
// own, a library's helper runs in another), but it never leaves the caller's subtree, as every orphan on the way comes
// to the subreaper. The run's processes are the caller's descendants through its first process, or through an orphan
// adopted since (a child of the caller's that started no earlier than the first process, and that no other starter
// of the caller's waits for), as long as they stay in the caller's session: what detached into a session of its own
// is a daemon, no longer the run's, and so is everything below it.
namespace sysio {

struct ProcessEntry {
    pid_t pid = 0;
    ProcessStat stat;
};

// Every process /proc lists right now, with its stat (one that ended meanwhile is left out).
std::vector<ProcessEntry> read_process_table();

struct RunScope {
    pid_t reaper = 0;          // the caller, which started the run's first process
    pid_t session = 0;         // the caller's session
    pid_t first = 0;           // the run's first process, the caller's child
    uint64_t first_start = 0;  // its start time
};

struct RunProcesses {
    // Those that have not ended: while there is one, the run is not over.
    std::vector<pid_t> live;
    // Ended orphans of the run's that the caller adopted and must reap (never the first process, which its starter
    // reaps).
    std::vector<pid_t> ended_children;
};

// `started_elsewhere`: a child of the caller's that another starter of the caller's (another thread's spawn) waits
// for itself.
RunProcesses run_processes(const std::vector<ProcessEntry>& table, const RunScope& scope,
                           const std::function<bool(pid_t)>& started_elsewhere);

// The live processes of the run that a stop passes on to. A process of the run that has a handler of its own for the
// signal (`takes`) decides for the processes it put in process groups other than its own: the device module shields
// its helpers (an install or uninstall script) from a stop, which it records and acts on once they are done, and a
// wrapper such as timeout passes the stop on to its command, which shares its group. Every other process of the run
// gets the signal, whatever group it is in.
std::vector<pid_t> stop_recipients(const std::vector<ProcessEntry>& table, const RunScope& scope,
                                   const std::function<bool(pid_t)>& started_elsewhere,
                                   const std::function<bool(pid_t)>& takes);

// Whether the process has a handler of its own for the signal right now (/proc/<pid>/status, SigCgt).
bool takes_signal(pid_t pid, int signal);

// Whether the process takes the stop itself, and so decides for what it put in other groups (stop_recipients): it
// has a handler of its own for the signal, and none of the stops (SIGHUP, SIGINT, SIGQUIT, SIGTERM) is at its default
// there. The device module and a wrapper such as timeout handle every stop (the module keeps one it was started with
// ignored so); a shell catches SIGINT only to wait for its command, and decides nothing for it.
bool decides_stop(pid_t pid, int signal);

}  // namespace sysio
