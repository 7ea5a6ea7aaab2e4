#pragma once

#include "yrsa_YrsaBaseUtils/sysio/process_handle.h"
#include "yrsa_YrsaBaseUtils/sysio/run_processes.h"

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a run wait (run_wait.h) watches of the run: its main processes, which make themselves known in a folder, each
// watched through a process handle wherever it runs; and the rest of its processes through the process table. The
// run wait's states judge by what this tells; used by run_wait.cpp only.
namespace sysio {

class RunWatch {
public:
    // `first` and its process descriptor (-1: none); `main_folder`: the folder its main processes make themselves
    // known in (-1: none; not owned); `mark`: the entry the run's programs carry in their environment (empty: none).
    RunWatch(pid_t first, int first_pidfd, int main_folder, std::string mark);

    // Whether /proc is this process's own process table; without it only the first process and the main processes,
    // through their descriptors, are seen of the run.
    bool table_usable() const { return table_ours_; }

    // Reads the folder and takes each announcement not seen yet that names a process of the run, as the process
    // table shows it. A main process taken now that still runs is sent `stop` (0: nothing): it started after the
    // stop was passed on.
    void look_for_mains(int stop);
    // How many main processes made themselves known, whether or not they still run.
    size_t mains_known() const { return mains_.size(); }
    // Whether the first process made itself known as a main process (a start script that exec'd the module).
    bool main_was_first() const { return is_main(first_); }
    // Whether a main process that made itself known still runs; those that ended and were the caller's children
    // (adopted) are reaped here, their status kept.
    bool mains_running();
    // The start time of the latest-started main process that made itself known and has ended; 0 when none has.
    uint64_t latest_ended_main_start() const;
    // The process descriptors of the main processes that run, readable once they end, from the returned index on
    // (none without process descriptors: their ends are seen at the next look).
    size_t add_main_fds(std::vector<pollfd>& pfds) const;
    // The wait status of the main process that ended last, when it ended as the caller's child (never the first
    // process).
    std::optional<int> main_status() const { return main_status_; }
    // Closes the folder for announcements (main_process.h) and reads it once more, so that an announcement put in
    // place before the close is taken (sent `stop` as at any look). Once closed, nothing more is read there.
    void close_folder(int stop);

    // Reaps the run's processes the caller adopted that have ended, without reading the whole process table.
    void reap_adopted();
    // True while a process of the run has not ended, or one that ended was the caller's to reap (what it started is
    // the caller's now, and a look may have come before it was listed). False when the table cannot tell.
    bool goes_on();
    // Whether a process that may still become a main process of the run lives, started no earlier than `since` (a
    // start time; 0: whenever): a process of the run, or a process the caller adopted since the run began in whatever
    // session (a start script's `setsid` wrapper, whose module has yet to start), other than a main process that
    // made itself known. Without a process table, whether the caller has any child left.
    bool may_become_main(uint64_t since);
    // A stop, or the ask to end: to every process of the run that is not shielded by another that takes the stop
    // itself (decides_stop), and to every main process the table does not show. `first_group_told`: the signal went
    // to the first process's group already.
    void signal(int signal, bool first_group_told);
    // Kills every process of the run and every group that is the run's alone, once more for any started meanwhile,
    // until none is left (bounded: a process stuck in the kernel may take its time to die); reaps those it adopted.
    // True when nothing of the run is left.
    bool kill_all();

private:
    struct Main {
        ProcessHandle process;
        pid_t session = 0;  // as /proc showed it when it was taken (0: not known)
        bool ended = false;
    };

    RunScope scope() const;
    RunJudge judge() const;
    bool child_of_the_run(const ProcessStat& child, pid_t child_pid) const;
    enum class Judged { OfTheRun, NotOfTheRun, NotKnownYet };
    Judged judge_announced(const ProcessHandle& process) const;
    void take_main(ProcessHandle process, pid_t announced_session, int stop);
    bool is_main(pid_t pid) const;
    // Whether the folder holds an announcement named by the pid that no look has taken or refused yet.
    bool announced_unread(pid_t pid) const;
    void reap_main(Main& main);

    pid_t first_;
    bool table_ours_;
    int main_folder_;
    bool folder_closed_ = false;
    std::string mark_;
    pid_t self_in_table_ = 0;   // this process, in /proc's numbers
    pid_t first_in_table_ = 0;  // the first process, in /proc's numbers
    pid_t session_ = 0;
    uint64_t first_start_ = 0;
    std::vector<Main> mains_;
    // Announcements judged not to name a process of the run: not judged again.
    std::vector<std::pair<pid_t, uint64_t>> refused_;
    std::optional<int> main_status_;
};

}  // namespace sysio
