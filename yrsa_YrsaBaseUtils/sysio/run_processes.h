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
// adopted since (a child of the caller's that started after the first process, or in its clock tick carrying the
// run's mark where the run has one, and that no other starter of the caller's waits for), as long as they stay in the
// caller's session: what detached into a session of its own is a daemon, no longer the run's, and so is everything
// below it. A main process of the run (the device module, main_process.h) is the run's in whatever session it is, and
// so is what runs in a session that held one, also once the main process has ended (its uninstall script, orphaned
// when the module was killed).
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
    // The run's main processes that made themselves known and run now.
    std::vector<pid_t> mains;
    // The sessions that held a main process of the run, other than the caller's.
    std::vector<pid_t> sessions;
};

// What the process table cannot tell of the caller's children.
struct RunJudge {
    // A child of the caller's that another starter of the caller's (another thread's spawn) waits for itself.
    std::function<bool(pid_t)> started_elsewhere;
    // Whether the process carries the run's mark in its environment. Asked only of an orphan the caller adopted that
    // started in the first process's clock tick, which its start time cannot place before or after it (a start
    // script's first background job most often does); empty, such an orphan is the run's. An orphan of a child another thread started (which nobody but that thread's caller can
    // tell from the run's) is the run's once it started after the first process: hence one run wait at a time in a
    // process, and no other child started meanwhile that leaves something running (spawn.h).
    std::function<bool(pid_t)> carries_mark;
};

struct RunProcesses {
    // Those that have not ended: while there is one, the run is not over.
    std::vector<pid_t> live;
    // Ended orphans of the run's that the caller adopted and must reap (never the first process, which its starter
    // reaps). A process that ended has handed what it started to the caller already, but a look at the table may
    // have come too early to list it: while there is one, the run is not known to be over either.
    std::vector<pid_t> ended_children;
    // The process groups of the run's processes, those that ended included, that hold no other live process (nor are
    // the caller's own): a kill of the group also reaches a child forked in the same instant, which no look at the
    // table can list yet. Killed before the caller reaps its ended children, whose groups' numbers they keep taken.
    std::vector<pid_t> groups;
};

RunProcesses run_processes(const std::vector<ProcessEntry>& table, const RunScope& scope, const RunJudge& judge);

// The live processes of the run that a stop passes on to. A process of the run that has a handler of its own for the
// signal (`takes`) decides for the processes it put in process groups other than its own: the device module shields
// its helpers (an install or uninstall script) from a stop, which it records and acts on once they are done, and a
// wrapper such as timeout passes the stop on to its command, which shares its group. A main process (RunScope::mains)
// that takes it decides for everything below it, in its own group too: a helper it starts is in the module's group
// for the instant between its fork and its exec, and a stop then would end it as soon as it runs. Every other process
// of the run gets the signal, whatever group it is in.
std::vector<pid_t> stop_recipients(const std::vector<ProcessEntry>& table, const RunScope& scope,
                                   const RunJudge& judge, const std::function<bool(pid_t)>& takes);

// Sends the signal to the process the table listed, and only when the process now at that number is the one listed
// (its start time) and still in the session it was listed in: a number given to another process since, or a process
// that left the session meanwhile, gets nothing. Through a process descriptor taken now, or without them by its number
// judged again right before the signal (process_handle.h). True when sent.
bool signal_listed(const ProcessEntry& listed, int signal);

// Sends the signal to a process group the table listed (RunProcesses::groups), and only while a process the table
// listed in it is still there, with the start time it was listed with, and still in that group (one that has ended and
// waits to be reaped counts: it keeps the group's number taken). Once every process of a group has gone, its number may
// name a new group (a process that took the number over and leads a group of its own), which gets nothing. Judged right
// before the signal, as signal_listed judges a process: a number may pass to another group in the few system calls
// between, unless the process judged is a child of the caller's that has ended, which keeps the number until the caller
// reaps it. The group is signalled as a whole, so that what one of its processes forks in that instant is reached too.
// True when sent.
bool signal_listed_group(const std::vector<ProcessEntry>& table, pid_t group, int signal);

// Whether the process has a handler of its own for the signal right now (/proc/<pid>/status, SigCgt).
bool takes_signal(pid_t pid, int signal);

// Whether the process takes the stop itself, and so decides for what it put in other groups (stop_recipients): it
// has a handler of its own for the signal, and none of the stops (SIGHUP, SIGINT, SIGQUIT, SIGTERM) is at its default
// there. The device module and a wrapper such as timeout handle every stop (the module keeps one it was started with
// ignored so); a shell catches SIGINT only to wait for its command, and decides nothing for it.
bool decides_stop(pid_t pid, int signal);

}  // namespace sysio
