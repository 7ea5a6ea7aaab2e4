#pragma once

#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parcelon {

// Outcome of one child run; the actions keep and compare it by number.
enum class ModuleRunStatus : uint32_t {
    Completed = 30,   // the child ended within the time-out, whatever its exit code
    TimedOut = 31,    // the time-out passed and the child was killed
    NotStarted = 35,  // the child could not be started
};

// Bytes kept of the start and of the end of each output stream of a run; what lies between is replaced by one line
// that says how many bytes were left out (sysio::left_out_line).
inline constexpr size_t kModuleOutputKept = 1 << 20;

// The most a module may print as its result document (StdoutUse::Document), far above any real one (the largest
// inventory is a few MiB). A module that prints more is ended with its process group, as at its time-out, and its
// document counts as lost: kept, it would fill the extraction folder's file system (memory, on a tmpfs) until the
// time-out, and cut, it would be taken for the whole.
inline constexpr size_t kModuleDocumentLimit = size_t{64} << 20;

// What the caller makes of the module's standard output.
enum class StdoutUse {
    Log,       // it goes into the logs only: its start and end are enough
    Document,  // it is the run's result document, needed whole (ModuleRunResult::stdout_document)
};

// Who the program is to the run; it decides what the program is handed and how it is waited for.
enum class ChildRole {
    // A plug-in command of the package (PreInstall, PostInstall, UnInstall): run to its end, whatever stop the
    // package records meanwhile (the ending of a stopped run still needs it whole). It holds nothing of the run.
    PlugIn,
    // The device module (inventory, update): told of a stop the package records; everything it starts is the run's.
    // It keeps later runs out for as long as any of that runs.
    DeviceModule,
    // The package's own rollback executable: run to its end like a plug-in; everything it starts is the run's and
    // keeps later runs out like the module's, as it flashes too.
    RollbackExecutable,
};

// Whether a plug-in or the rollback executable may take the package's terminal while it runs.
enum class TerminalUse {
    // It holds the terminal (it may read it, and Ctrl-C typed there reaches it), unless the package has recorded a
    // stop: PreInstall, UnInstall, the rollback executable of the rollback command.
    Shared,
    // The package keeps it, as it does for the device module: the update's tail (PostInstall, the rollback hand-off),
    // which a key typed at the terminal must never cut half-way. A key reaches the package, which takes it as a stop
    // or not as the run has it; the program is not told and runs to its end. It starts without the terminal, which can
    // then never stop it either: a hung one ends only at its time-out.
    KeptByPackage,
};

struct ModuleRunResult {
    std::string stdout_bytes;  // what the child wrote to its standard output (its start and end, kModuleOutputKept)
    std::string stderr_bytes;  // the same of its standard error
    // With StdoutUse::Document, once the child started: an unnamed file in the folder holding every byte of its
    // standard output, written as it came, so that a document of any size costs no memory.
    sysio::UniqueFd stdout_document;
    // The errno of a failed write to stdout_document: the file then holds only the output's start.
    int stdout_document_error = 0;
    // The module printed more than kModuleDocumentLimit and was ended: the file holds only the output's start.
    bool stdout_document_over_limit = false;
    // Termination status as waitpid reports it; 1 (not a normal exit) before a run and when the child did not start.
    // For the device module, its own where the package read it, as the module's end is judged (exec_command).
    int wait_status = 1;
    ModuleRunStatus status = ModuleRunStatus::NotStarted;
    // The device module's own record of its run (sysio/main_process.h), from every module that did the step's work:
    // the drives that took their image, in the order they did, written as each took it (the report's source for them
    // where no document came: a module that crashed or was killed after a flash).
    std::vector<sysio::RecordedDrive> recorded_drives;
    // A module that did the step's work ended without its normal end (it crashed, or was killed), whoever reaped it:
    // how, in words ("signal: 11 (SIGSEGV)"; "its end status could not be read" where its start script reaped it).
    // Empty: none did. Such a run is a failure whatever its document says; wait_status then tells the crash where it
    // was read.
    std::string module_crash;
    // A module that did the step's work made itself known (false: the program's own end stood for the module's).
    bool module_known = false;
};

// What is left of a device module's or rollback executable's run once its work is over (the device module ended) gets
// this long, once asked to end, before it is killed.
inline constexpr std::chrono::milliseconds kLeftoverGrace{10000};

// Where no device module tells the end when the program the package started has ended (none made itself known, or an
// earlier call of it ended before the program), and processes of its run are left that may still start one, how long
// one still may (a start script may exit before the module it left in the background, or under setsid, has started)
// before the program's end stands for the module's: where the module's output is its document, or after an earlier
// call. A module whose document is at a path is otherwise waited for within the time-out.
inline constexpr std::chrono::milliseconds kMainProcessWait{5000};

// Starts a payload program: the command line is split at white space (no quoting), "./" + its first word is started in
// `folder` with the other words as arguments, with LD_LIBRARY_PATH set to the folder, in a process group of its own. A
// plug-in and the rollback executable get the package's standard input: when the package runs in the foreground of a
// terminal, the program holds that terminal while it runs (TerminalUse::Shared), so it can read it and Ctrl-C typed
// there reaches it (not the package); a program that Ctrl-C (or Ctrl-\) ended then counts as Ctrl-C (or Ctrl-\) typed
// at the package (sysio::StopSignal::record_child_end), when the package takes it as a stop. The update's tail
// (TerminalUse::KeptByPackage) never gets the terminal, nor does a program started once the package has recorded a
// stop: a key typed meanwhile reaches the package, and the program runs to its end. It starts without the terminal
// (sysio::SpawnOptions::without_terminal; its input is /dev/null when the package's is a terminal): it meets the end
// of its input, and the terminal never stops it, nor what it starts. The device module never gets the terminal (its
// input is /dev/null when the package's is a terminal): Ctrl-C reaches the package, which passes a stop it takes on to
// the module's run, as it does every stop it records while the module runs. A device module that ended on SIGINT,
// SIGTERM, SIGHUP or SIGQUIT, whoever sent it, makes that signal the run's stop. Both output streams are captured. A
// plug-in's own exit ends its run (status Completed at once): what it wrote is collected, and anything it started
// that still runs is left running.
// The device module's and the rollback executable's run is everything they start that stays in the package's session,
// whatever process group it moves into, and the device module in whatever session it runs
// (sysio::SpawnOptions::wait_for_run): a stop is passed on to all of it. The device module makes itself known at its
// start (sysio/main_process.h, in a folder the package makes for the run and names in its environment, and closes
// once the run's work is over: a module that cannot make itself known touches no drive), and the run's work is over
// once the program the package started and the module have ended: the module's document is whole then and its end
// steps (the hardware-access uninstall) done, however a start script runs it (exec, as a child, under timeout, in the
// background, under setsid, after an earlier call of the module). Where no module made itself known, the program's
// end stands for it with its document at `document` (a path in `folder`, or absolute) when it writes one there, and
// otherwise once kMainProcessWait has passed with processes of its run left. Until then every process of the run is
// waited for within the time-out (sysio/run_wait.h names the states); then what is left is asked to end (SIGTERM) and
// killed past kLeftoverGrace (within the time-out), and what it writes is not the program's output. The package log
// says whether the run was followed through process descriptors or, on a kernel without them, by process number, and
// when no module made itself known. The modules that do the step's work are those whose record (sysio/main_process.h)
// holds the mode the command asks for ("-u" update, else "-i" inventory; a command that asks for neither takes every
// module): an earlier call of another mode in a start script ends nothing. The wait status is judged from them, each
// as a module started directly would be: one gone without its recorded end crashed, whoever reaped it
// (ModuleRunResult::module_crash), and any crash, then any failure, is the run's; the first program's status stands
// where no module made itself known, where it ended on a stop, or where it failed while every module exited with 0.
// The drives the modules recorded as having taken their image are handed back (ModuleRunResult::recorded_drives). Should a process of the run outlive the
// last kill, the run's record (set_run_marker_path) stays and keeps later runs out while it runs. The caller passes the
// time-out it settled on (the larger of the plug-in's and the command line's for the device module); a program still
// running then is killed with its whole run and reaped, however much it keeps writing. A start failure logs "Failed to
// create process. Error : " + the system's text. With StdoutUse::Document, a folder where the file for the whole output
// cannot be made is a start failure too, logged as "Failed to create the file for the module's output. Error : " + the
// system's text; and a module that prints more than kModuleDocumentLimit is ended there.
ModuleRunResult exec_command(const std::string& command_line, const std::string& folder, uint64_t timeout_seconds,
                             StdoutUse stdout_use = StdoutUse::Log, ChildRole role = ChildRole::PlugIn,
                             const std::string& document = {}, TerminalUse terminal = TerminalUse::Shared);

// Whether a child ended on SIGINT, SIGTERM, SIGHUP or SIGQUIT: a device module that did was stopped.
bool ended_on_a_stop(int wait_status);

// The file that keeps later runs out while this run's device module or rollback executable runs, should the package
// itself be killed meanwhile (empty: none). From before the program starts until every process of its run has ended,
// the run is named there (sysio::RunRecord: the mark its processes carry in their environment, the session, the
// package's start time); a later run that finds the file refuses to start while a process of the run still runs
// (acquire_single_instance). What the program's run detached into a session of its own (an agent a start script
// started) keeps nothing out.
void set_run_marker_path(const std::string& path);

}  // namespace parcelon
