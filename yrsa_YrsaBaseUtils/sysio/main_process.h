#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The main processes of a run: the programs that do the run's work (the device module) and make themselves known to
// the one who waits for the run, as a service tells its manager its main process. A start script may run the module
// as a child, under a wrapper such as coreutils' timeout, in the background of a script that exits, or in a session
// of its own: which process ended first, or which group or session a process is in, tells nothing of the module's
// work. Its own end does: its document is then whole and its end steps (the hardware-access uninstall) are done.
//
// The waiter makes a folder of its own (mode 0700, make_main_process_folder) and names it in the run's environment; the
// module, first thing, writes one file there, named by its pid, that holds its pid, its start time and its session
// (main_process_text). The waiter judges what it reads (a regular file of a few bytes naming a process of its run
// whose start time is the one the process table shows) and then watches that process itself, wherever it runs
// (process_handle.h).
//
// The announcement is also the process's record of its run, a journal the waiter reads rather than guessing from which
// process ended when or who reaped whom: after the first line, one line per fact, each written whole (one write)
// before the process moves on, so that a crash loses nothing already done: what it was asked to do (its mode, placed
// with the announcement), each helper it starts (its end steps: a crashed module's uninstall is waited for, not cut),
// each drive as it takes its image (named in the report when no document came), and its own normal end with its
// status (a main process gone without it crashed, whoever reaped it).
//
// Once the waiter judges the run over it closes the folder (close_main_process_folder): a module that makes itself
// known later learns so and touches nothing, as no run waits for it any more. The module looks whether the folder is
// still open after its announcement is in place, and the waiter reads the folder once more after closing it, so
// that one of the two always knows of the other: an announcement the module saw taken in an open folder is one the
// waiter reads.
namespace sysio {

// The environment entry that names the folder: "PARCELON_RUN_MODULES=<absolute path>".
inline constexpr const char* kMainProcessFolderName = "PARCELON_RUN_MODULES";

// The most an announcement holds; anything longer is not one.
inline constexpr size_t kMainProcessTextLimit = 64;

// The most a record holds: far past any run's (a line per helper and per drive). A fact that would pass it is not
// written, and the writer learns so (EFBIG); a reader reads no further than the bound.
inline constexpr size_t kMainRecordLimit = size_t{1} << 20;

struct MainProcess {
    pid_t pid = 0;
    uint64_t start_time = 0;  // clock ticks after boot, as ProcessStat has it
    // Its session when it made itself known (0: a session whose leader lives outside the PID namespace): what it
    // starts there stays the run's once it has ended (a module under setsid and its uninstall script).
    pid_t session = 0;
    bool operator==(const MainProcess&) const = default;
};

// "<pid> <start time> <session>\n".
std::string main_process_text(const MainProcess& process);
std::optional<MainProcess> parse_main_process(std::string_view text);

// A drive that took its image, as the module's update document names it.
struct RecordedDrive {
    enum class Reset { None, Reboot, PowerCycle };
    std::string device;       // the Device's display
    std::string application;  // the Application's display
    std::string version;      // the version it took
    Reset reset = Reset::None;  // what it needs before the image runs
    bool operator==(const RecordedDrive&) const = default;
};

// A helper the process started (an install or uninstall script), named for good by its pid and start time.
struct RecordedHelper {
    pid_t pid = 0;
    uint64_t start_time = 0;
    bool operator==(const RecordedHelper&) const = default;
};

// What makes a main process one doing the run's work: its mode holds the word and, where the output matters, its
// document goes where the step asked (the path as its command line gives it; nullopt: its standard output). An empty
// word: every main process does the run's work.
struct MainWork {
    std::string mode;
    bool output_matters = false;
    std::optional<std::string> output;
};

// A main process's record as read back: its announcement and the facts after it, in the order written.
struct MainRecord {
    MainProcess process;
    // The words of its mode ("update", "inventory"; none for a version check, help, or a rejected command line).
    std::vector<std::string> mode;
    // Where it writes its document, as its command line gives the path (nullopt: its standard output); placed with
    // the mode. A record without it matches no step that asks for an output.
    bool output_recorded = false;
    std::optional<std::string> output;
    std::vector<RecordedHelper> helpers;
    std::vector<RecordedDrive> drives;
    // Its own normal end, as a wait status: an exit code, or the stop it ends on once its work is done.
    std::optional<int> end_status;
    // The record was longer than kMainRecordLimit; what is past the bound was not read. A line that is not one of
    // the facts above (a fact of a later kind) is passed over.
    bool over_limit = false;
    // Whether its mode holds the word (the step's work: "update", "inventory").
    bool does(std::string_view work) const;
    // Whether it does the step's work as `work` names it.
    bool does(const MainWork& work) const;
    bool operator==(const MainRecord&) const = default;
};

// The record's text as a writer puts it, line by line; parse_main_record reads it back. The first line is the
// announcement (main_process_text), the second the mode ("mode update", "mode" alone for none), the third where it
// writes its document ("output <path>", "output" alone for its standard output); then "helper <pid>
// <start time>", "drive <none|reboot|powercycle>\t<device>\t<application>\t<version>" (backslash, tab, carriage
// return and line feed in a field written as \\, \t, \r, \n) and "end exit <code>" or "end signal <number>".
std::string main_mode_line(const std::vector<std::string>& mode);
std::string main_output_line(const std::optional<std::string>& output);
std::string main_helper_line(const RecordedHelper& helper);
std::string main_drive_line(const RecordedDrive& drive);
std::string main_end_line(int wait_status);
// A record's text: nothing when its first line is no announcement; a last line without its line feed (being
// written) is not read.
std::optional<MainRecord> parse_main_record(std::string_view text);
// The record of `pid` in the folder (by its descriptor), judged as read_main_processes judges an announcement; nothing
// when there is none.
std::optional<MainRecord> read_main_record(int folder_fd, pid_t pid);

// Makes the calling process known as a main process of its run, when its environment names the folder: its pid, start
// time and session, put in place whole (written under a temporary name and renamed), in a folder that must be a
// folder of this process's user that nobody else may write to, never through a link. 0 when done or when no folder is
// named; ECANCELED when the folder was closed (the run is over: nobody waits for the process); otherwise the errno of
// what failed (nothing is left behind then). A process that could not make itself known where a folder is named is
// no main process of a run that goes on, and does none of its work.
// `mode` and `output` are the record's second and third lines, placed with the announcement, so that no reader sees
// one without the others.
int announce_main_process(const std::vector<std::string>& mode, const std::optional<std::string>& output);

// Appends one line (main_helper_line, main_drive_line, main_end_line) to the record of `pid` (0: the calling process)
// in the folder the environment names, in one write, never through a link. 0 when written or when no folder is
// named; ENOENT when the process made no announcement there (nothing is written); EFBIG when the line would take the
// record past kMainRecordLimit; otherwise the errno of what failed. A closed folder is still written to: the waiter
// may read the record after it closed the folder.
int record_main_fact(std::string_view line, pid_t pid = 0);

// Makes the folder for one run in `parent` (an absolute path): ".run-modules.XXXXXX", mode 0700, open for
// announcements. Its descriptor (close-on-exec) with its path in `path`, or -1 with errno set (nothing is left).
int make_main_process_folder(const std::string& parent, std::string& path);

// Closes the folder (by its descriptor) for announcements: a process that makes itself known there from now on is
// told so (ECANCELED). 0, or the errno of what failed.
int close_main_process_folder(int folder_fd);

// Opens the folder as announcements may be read from it or written to it: a folder itself (not a link to one), owned
// by this process's user, that neither its group nor others may write to. The descriptor (close-on-exec), or -1 with
// errno set (ENOTDIR, EPERM for a folder of the wrong owner or mode, or the open's own).
int open_main_process_folder(const std::string& path);

// Every announcement in the folder (by its descriptor): a regular file named by a pid, not a link, at most
// kMainRecordLimit bytes, whose first line names that same pid. Anything else there is no announcement, and is
// left out. Every entry is looked at: a bound on their number would lose an announcement past it, and only the run's
// own processes may write there.
std::vector<MainProcess> read_main_processes(int folder_fd);

}  // namespace sysio
