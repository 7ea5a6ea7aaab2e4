#pragma once

#include <sys/types.h>

#include <functional>

// Which children of the process are whose to reap. The spawn helper reaps every child it starts; while it waits for
// a child's whole run the process is a child subreaper, so that the run's processes orphaned on the way (a start
// script's real program, once the script has gone) come to it rather than to an init that may never reap them. On
// the way it also adopts what left the run (a daemon in a session of its own): nobody else will ever reap those, so
// they are reaped here, at once when they have ended already and otherwise as soon as they end. Used by spawn.cpp
// only.
//
// The rule for every caller that starts a process, in the package and in the device module: start it through
// sysio::spawn (or spawn_no_wait), never through fork, posix_spawn, popen or the like directly. A child started
// otherwise is recorded as nobody's: when the last run wait ends it is taken for an adopted one and reaped by the
// reaping thread as soon as it ends, so its starter's waitpid finds nothing (ECHILD) and its exit status is lost; and
// while a run wait lasts, such a child that started after the run's program is taken for one of the run's processes
// (waited for, told of a stop, killed with the run). So is what a child another thread started through spawn leaves
// behind while a run wait lasts (its orphans come to the process as the run's do, and only their start time places
// them): no thread starts a child that leaves something running during a run wait.
namespace sysio::reaping {

// Runs `start`, which starts one child and gives its pid (or -1), with the record of started children locked, and
// records the child as one whose starter reaps it: it is never taken for an adopted one.
pid_t start_owned(const std::function<pid_t()>& start);

// The starter has reaped the child (or will not: it is gone).
void release_owned(pid_t pid);

// Whether a starter has recorded the child as its own and not released it yet.
bool is_owned(pid_t pid);

// From the first open window to the last closed one the process adopts orphans. Closing the last window ends the
// adopting and hands every child the process adopted meanwhile, and still has, to the reaping above.
void open_adoption_window();
void close_adoption_window();

}  // namespace sysio::reaping
