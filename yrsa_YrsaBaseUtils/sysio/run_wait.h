#pragma once

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <sys/types.h>

// The wait for a child's whole run (SpawnOptions::wait_for_run), as one state machine, as a service manager keeps a
// service's: the run's main processes (the device module, main_process.h) apart from the run's processes
// (run_processes.h). Used by spawn.cpp only.
//
//   FirstRunning    the first process (the child spawn started) runs. Announcements are taken as they come, adopted
//                   orphans reaped as they end; nothing of that ends the state.
//   ModulesRunning  the first process has ended, and a main process doing the run's work (SpawnOptions::main_work: its
//                   record's mode holds the word) runs, or a helper a main process recorded: its own end, and then its
//                   helpers', not its document's, is the end of the work (its end steps come after its document). A
//                   main process of another mode (an earlier version check) ends nothing.
//   AwaitingModule  the first process has ended and no main process doing the work runs, while one may still make
//                   itself known: none was known, or every one ended before a process of the run that started after
//                   it. One that makes itself known takes the run to ModulesRunning; its end, its document, or nothing
//                   of the run left that could still become one ends the work. The wait for one
//                   (SpawnOptions::main_process_wait) bounds the state once one has come and gone, and where no main
//                   process of any mode was known and no document tells the end, unless a set-up the caller adopted in
//                   a session of its own (a `setsid` wrapper) lives then; otherwise the time-out does.
//   LeftoversAsked  the work is over: the folder of announcements is closed (a main process that makes itself known
//                   from now on learns that its run is over), the output is the child's no longer, and what is left
//                   of the run was asked to end; it has until its grace (SpawnOptions::leftover_grace).
//   Over            nothing of the run is left, or it was killed.
//
// One transition function per event, each with the judgement that takes it: the first process's end, a main process's
// end, a look at the run (every 100 ms, or at once when a process descriptor wakes the wait), a stop, the output past
// its bound, and the state's deadline. One deadline bounds every state: the time-out for the first three (the wait
// for a module that has yet to make itself known ends sooner), the grace (within the time-out) for LeftoversAsked;
// the output is read without ever blocking. Where the kernel has no process descriptors, the same states run on
// process numbers judged by their start time (process_handle.h), the first process's end is looked for every 10 ms,
// and SpawnResult::process_descriptors_unavailable says so.
namespace sysio {

class ChildOutput;

// Waits for the run of `first` (started in a process group of its own) until it is over, and reaps the first process.
// The time-out counts from now.
void wait_for_run(pid_t first, const SpawnOptions& options, ChildOutput& output, SpawnResult& result);

}  // namespace sysio
