#pragma once

#include "yrsa_YrsaBaseUtils/sysio/main_process.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <signal.h>
#include <string>
#include <vector>

namespace sysio {

class StopSignal;

// How a standard stream of the child is connected.
enum class StreamMode {
    Null,     // /dev/null
    Inherit,  // the parent's own stream
    Capture,  // a pipe read into SpawnResult (output streams only)
    Fd,       // a descriptor of the parent's, named in SpawnOptions (stdin_fd, stdout_fd)
    // Output streams only: a pipe whose bytes go on, as they arrive, to the parent's own stream of the same number.
    // Once a write there fails (its reader has gone: a runner killed outright, whose pipe it was) the rest is read
    // and dropped, so the child never meets a closed pipe (it would die of SIGPIPE half-way) nor a full one. Meant
    // with end_at_child_exit: what the child leaves running that still holds the pipe is not waited for, and meets
    // a closed pipe once the child has ended.
    Relay,
};

struct SpawnOptions {
    // Folder the child starts in; empty keeps the parent's.
    std::string working_dir;
    // "NAME=VALUE" entries set in (or added to) the inherited environment.
    std::vector<std::string> env_set;
    // Names removed from the inherited environment.
    std::vector<std::string> env_unset;
    // Zero means no time-out. On expiry the child's process group is killed and reaped, however much it writes. It
    // counts from the child's start, once on_start has returned.
    std::chrono::milliseconds timeout{0};
    // Bytes kept of each captured stream: zero keeps all of it; otherwise at most this many from its start and as
    // many from its end, with a line between them saying how many bytes were left out (see left_out_line).
    size_t capture_limit = 0;
    // With stdout_mode Capture: a descriptor of the parent's (not owned, meant for a regular file) that also gets
    // every byte of the child's standard output as it arrives, whatever capture_limit keeps, for a caller to whom
    // the whole output matters. A failed write ends the copying, not the capture nor the run (stdout_copy_error).
    int stdout_copy_fd = -1;
    // With stdout_copy_fd: the most bytes of standard output the copy takes; zero for no bound. A child that writes
    // more is ended with its process group as at the time-out (stdout_copy_over_limit), whether or not the copy
    // could still be written: a child that writes without end must not run on until its time-out.
    size_t stdout_copy_limit = 0;
    StreamMode stdin_mode = StreamMode::Null;
    StreamMode stdout_mode = StreamMode::Capture;
    StreamMode stderr_mode = StreamMode::Capture;
    // The parent's descriptors that StreamMode::Fd connects (not owned; they stay open in the parent).
    int stdin_fd = -1;
    int stdout_fd = -1;
    // Look the program up on PATH when it holds no slash.
    bool search_path = true;
    // Start the child as the leader of a new process group so a time-out also ends its descendants.
    bool new_process_group = true;
    // The child's own exit ends the wait: what its captured streams already hold is read without blocking, and
    // whatever it started that still holds them keeps running, neither waited for nor killed. Without it the
    // wait lasts until both captured streams are closed, by the child and by everything it started.
    bool end_at_child_exit = false;
    // With end_at_child_exit and a new process group: the child's whole run is the caller's to end, every process the
    // child started that stays in the caller's session, whatever process group it moved into (coreutils' timeout
    // puts itself and its command in one of their own), every main process of the run in whatever session and what
    // runs in a session that held one; see run_processes.h and main_process.h. Two things are kept apart, as a
    // service manager keeps them: the run's main processes (the device module, which makes itself known in
    // main_process_folder, with its record) and the run's processes. The wait is one state machine (run_wait.h names
    // its states): the run's work goes on while the child runs, and then while a main process doing the work
    // (main_work) runs (watched itself, wherever it runs), or a helper it recorded; its own end is the end of the
    // work, whatever the document it wrote before its end steps. Where no main process tells it (none made itself
    // known, or every one that did ended before the child, a process of the run having started since), the child's
    // end stands for the work's, which is over once a main process doing the work makes itself known and has ended,
    // once the result is there (document_ready), once nothing of the run is left that could still start one, or once
    // main_process_wait has passed where it bounds the wait (run_wait.h). Until then every process of the run is
    // waited for within the time-out. Once the work is over the folder is closed (a main process that makes itself
    // known later learns its run is over), the child's output is copied and captured no further (what a leftover
    // writes then is not the child's; the end of its standard error goes to SpawnResult::late_err), and what is left
    // of the run (a start script's `sleep 1000 &`) is
    // asked to end (SIGTERM, also where a stop was passed on already) and killed once leftover_grace has passed; the
    // run is over only when a look at it finds nothing left, not even a process that ended and was the caller's to
    // reap. A stop is passed on to the run's processes (stop_recipients: but those a process of the run that takes
    // it shields, and the helpers main processes recorded) and to every main process, one that makes itself known
    // later included; every kill, at the
    // time-out, past the grace or past the bound on the copied output, reaches all of them, and every process group
    // that is the run's alone. Signals reach only the process judged (process_handle.h: through process
    // descriptors, or without them by number and start time, judged again right before the signal:
    // SpawnResult::process_descriptors_unavailable). Where /proc is not this process's own process table (another
    // PID namespace's, or none), the run is followed through the child and the main processes alone
    // (SpawnResult::process_table_unusable). Processes that left the session (a daemon) are neither asked to end nor
    // killed. Meanwhile the caller is a child subreaper, so that no process of the run leaves its subtree (an orphan
    // would go to the system's init), and every process it adopts on the way is reaped here as it ends. No wait of
    // the run is unbounded: each is within the time-out, and the grace. One such wait at a time in a process, and no
    // other child started meanwhile that leaves a process running: the orphans of either would be taken for the
    // run's.
    bool wait_for_run = false;
    // With wait_for_run: true once the child's result document is there whole (a document is put in place whole, by
    // a rename); asked, where no main process made itself known, at the child's end and at short intervals after it.
    std::function<bool()> document_ready;
    // With wait_for_run: how long what is left of the run has, once asked, before it is killed.
    std::chrono::milliseconds leftover_grace{0};
    // With wait_for_run: a descriptor (not owned) of the folder the run's main processes make themselves known in
    // (main_process.h), which the caller made and names in the child's environment; -1: none.
    int main_process_folder = -1;
    // With wait_for_run: what a main process records (main_process.h) when it does the run's work: the word its mode
    // holds ("update" for the update step) and where it writes its document; an empty word: every main process does.
    // A main process of another mode or output (a version check, or an inventory a start script runs before the real
    // one) is one of the run's processes, but its end neither ends the run's work nor bounds the wait for the module
    // that does it.
    MainWork main_work;
    // With wait_for_run: how long, once the child has ended with processes of the run left and no main process
    // telling the end, one may still make itself known before the child's end stands for the run's (without a
    // document to wait for, or after an earlier main process; otherwise the time-out bounds that wait).
    std::chrono::milliseconds main_process_wait{0};
    // With wait_for_run: the entry ("NAME=VALUE") the run's programs carry in their environment (the caller sets it in
    // env_set), which places an orphan that started in the same clock tick as the child; empty: none.
    std::string run_mark;
    // For a child that shares the caller's terminal (stdin inherited, new process group): when the caller's
    // group is the terminal's foreground group, the child's group takes the foreground while it runs, so the
    // child can read the terminal and the terminal's interrupt (Ctrl-C) reaches it, while a time-out still ends
    // its whole group. The foreground comes back to the caller before spawn returns.
    bool share_terminal = false;
    // The child starts without the caller's controlling terminal, in the caller's session all the same: it cannot
    // open /dev/tty (ENXIO), and the terminal can never stop it, nor what it starts (no SIGTTIN for a read, no
    // SIGTTOU for a write under `stty tostop` or a change of the terminal's settings), as it could a process of a
    // background group that still has the terminal. Not with share_terminal, kept_fd or as_exec_leaves_it.
    bool without_terminal = false;
    // While the child runs, a stop recorded here is passed on to it once, as the same signal, to its process group
    // (to the child alone without a new group): the child decides how it ends, and is waited for as any other. A
    // stop recorded before the child started reaches it as soon as it has started.
    const StopSignal* forward_stop = nullptr;
    // The signal sent in place of the recorded one; 0 sends the same. For a child whose own answer to that signal
    // would not end it (a pager takes SIGINT as "stop searching").
    int forward_as = 0;
    // Called with the child's pid (also its process group's with a new process group) once it has started and
    // before anything else is done for it: a caller that records who runs learns it before the child can end.
    std::function<void(int pid)> on_start;
    // A descriptor of the parent's that the child holds too, as its descriptor 3 (every other stays out of it):
    // whatever the descriptor stands for lasts as long as the child does.
    int kept_fd = -1;
    // The child starts as fork and exec would leave it (the C library's system() does so), not with the clean slate
    // described at spawn(): the parent's descriptors without close-on-exec stay open in it, it starts with the
    // calling thread's signal mask (or *signal_mask), and with the parent's dispositions as exec leaves them (what
    // the parent ignores stays ignored, what it handles is at its default). kept_fd is not taken with it.
    bool as_exec_leaves_it = false;
    // With as_exec_leaves_it: the child's signal mask in place of the calling thread's (not owned).
    const sigset_t* signal_mask = nullptr;
};

// A main process that did the run's work (SpawnOptions::main_work), as the run wait saw it end.
struct MainOutcome {
    // Its record as read once it had ended (or at the end of the run, for one killed then): its announcement, its
    // mode, its helpers, the drives that took their image and, unless it crashed, its own normal end.
    MainRecord record;
    // Its wait status where the caller read it: its child (the first process), or an orphan it adopted and reaped.
    std::optional<int> wait_status;
    // It ended within the run; false for one still running when the run was killed (at the time-out).
    bool ended = false;
    // Gone without its normal end: it crashed, or was killed, whoever reaped it.
    bool crashed() const { return ended && !record.end_status; }
};

struct SpawnResult {
    bool started = false;
    int start_error = 0;     // errno of a failed start
    bool timed_out = false;
    int wait_status = 0;     // raw status from waitpid; kUnreadWaitStatus when wait_error is set
    // errno of a wait that could not read the child's status (ECHILD: SIGCHLD was ignored, so the kernel reaped the
    // child at once, or someone else reaped it). Its end is not known, which is never a success.
    int wait_error = 0;
    std::string out;
    std::string err;
    int stdout_copy_error = 0;  // errno of the write to stdout_copy_fd that failed; 0 when every byte went there
    // The child wrote more than stdout_copy_limit to its standard output: the copy holds only the bytes up to the
    // limit, and the child was ended (unless it had ended by itself already).
    bool stdout_copy_over_limit = false;
    // With wait_for_run: the run's work was over with processes of the run left, which were asked to end; and
    // whether any of them had not ended by the grace and were killed.
    bool leftovers_asked = false;
    bool leftovers_killed = false;
    // With wait_for_run: a main process made itself known; and the wait status of the one that ended last, when it
    // ended as the caller's child (adopted, never the first process).
    bool main_process_known = false;
    // With wait_for_run: every main process that did the run's work, in the order they made themselves known.
    std::vector<MainOutcome> work_mains;
    // With wait_for_run: the records of the main processes of another mode that made themselves known (an earlier
    // call of a start script's), and of none of them is the run's work.
    std::vector<MainRecord> other_mains;
    // With wait_for_run: the end (kLateKept bytes at most) of what the run's processes wrote to standard error once its
    // work was over (a leftover's last words; a module that came too late saying it touched no drive). Not the
    // child's output.
    std::string late_err;
    // With wait_for_run: /proc was not this process's own process table (another PID namespace's, or none), and the
    // run was followed through the child and its main processes alone.
    bool process_table_unusable = false;
    // With wait_for_run: the kernel gave no process descriptors (one before 5.3, or a filter that refuses them), and
    // the run's processes were named by number and start time, judged again right before each signal.
    bool process_descriptors_unavailable = false;

    bool exited() const;
    int exit_code() const;   // -1 unless the child exited normally
    bool signaled() const;
    int term_signal() const; // 0 unless the child was ended by a signal
};

// The most kept of what a run's processes write once its work is over (SpawnResult::late_err).
inline constexpr size_t kLateKept = 4096;

// The raw status of a child whose status could not be read: neither an exit nor an end by a signal, so that no reader
// of raw statuses takes it for a success, nor for a stop.
inline constexpr int kUnreadWaitStatus = 0xffff;

// The line that stands for `count` bytes of a captured stream left out between its start and its end.
std::string left_out_line(size_t count);

// The one way for the program to start a child (child_reaping.h has the rule): one started through fork,
// posix_spawn or popen directly is not recorded as its starter's, and is reaped by another once a run wait ends (its
// status lost), or taken for a process of a run meanwhile.
//
// Starts argv[0] with the arguments argv[1..] (no shell), feeds and collects its streams without deadlock,
// and waits for it, at most for the time-out. Unless as_exec_leaves_it, every descriptor of the parent stays out of
// the child, and the child starts with no signal blocked and every signal at its default action, but for those the
// parent was started with ignored (sysio::ignored_at_start), which stay ignored.
SpawnResult spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct DetachedStart {
    bool started = false;
    int start_error = 0;
    int pid = -1;
};

// Starts the child and returns at once without waiting for it (output streams other than Capture and Relay only;
// those are treated as Null). Used for programs that outlive our interest, such as a reboot command.
DetachedStart spawn_no_wait(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for a child that spawn_no_wait started and reaps it: its wait status, or -1.
int wait_for_detached(int pid);

}  // namespace sysio
