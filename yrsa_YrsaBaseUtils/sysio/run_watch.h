#pragma once

#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/process_handle.h"
#include "yrsa_YrsaBaseUtils/sysio/run_processes.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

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
    // known in (-1: none; not owned); `mark`: the entry the run's programs carry in their environment (empty: none);
    // `main_work`: what makes a main process one doing the run's work.
    RunWatch(pid_t first, int first_pidfd, int main_folder, std::string mark, MainWork main_work);

    // Whether /proc is this process's own process table; without it only the first process and the main processes,
    // through their descriptors, are seen of the run.
    bool table_usable() const { return table_ours_; }

    // Reads the folder and takes each announcement not seen yet that names a process of the run, as the process
    // table shows it. A main process taken now that still runs is sent `stop` (0: nothing): it started after the
    // stop was passed on. The records of those known are read again (their helpers judged and watched).
    void look_for_mains(int stop);
    // How many main processes doing the run's work made themselves known, whether or not they still run.
    size_t work_known() const;
    // Whether any main process made itself known, of whatever mode.
    bool any_known() const { return !mains_.empty(); }
    // Whether the first process made itself known as a main process doing the run's work (a start script that
    // exec'd the module).
    bool work_was_first() const;
    // Whether the run's work goes on: a main process doing it still runs, or a helper a main process recorded (its
    // end steps: an uninstall script left running by a module that crashed). Main processes that ended are reaped here
    // when they were the caller's children (adopted), their status kept, and their record read once more.
    bool work_running();
    // The start time of the latest-started main process doing the run's work that has ended; 0 when none has.
    uint64_t latest_ended_work_start() const;
    // The process descriptors of the main processes doing the run's work that run, and of the helpers recorded that
    // run, readable once they end, from the returned index on (none without process descriptors: their ends are seen
    // at the next look).
    size_t add_work_fds(std::vector<pollfd>& pfds) const;
    // What is known of each main process that did the run's work, in the order they made themselves known; the first
    // process's status (`first_status`, when it was read) stands for its own where it is one of them. The records of
    // those of another mode go to `others`.
    std::vector<MainOutcome> outcomes(std::optional<int> first_status, std::vector<MainRecord>& others);
    // Closes the folder for announcements (main_process.h) and reads it once more, so that an announcement put in
    // place before the close is taken (sent `stop` as at any look). Once closed, no announcement is taken there; the
    // records of those taken are still read.
    void close_folder(int stop);

    // Reaps the run's processes the caller adopted that have ended, without reading the whole process table.
    void reap_adopted();
    // True while a process of the run has not ended, or one that ended was the caller's to reap (what it started is
    // the caller's now, and a look may have come before it was listed). False when the table cannot tell.
    bool goes_on();
    // Whether a process that may still become a main process doing the run's work lives, started no earlier than
    // `since` (a start time; 0: whenever): a process of the run, or a process the caller adopted since the run began
    // in whatever session (a start script's `setsid` wrapper, whose module has yet to start), other than a main
    // process doing the work that made itself known. Without a process table, whether the caller has any child left.
    bool may_become_main(uint64_t since);
    // Whether a process the caller adopted since the run began lives in a session of its own, other than a main
    // process that made itself known: a set-up in a `setsid` wrapper, whose module has yet to start.
    bool detached_setup_lives();
    // A stop, or the ask to end: to every process of the run that is not shielded by another that takes the stop
    // itself (decides_stop), and to every main process the table does not show. Never to a helper a main process
    // recorded, nor to what runs in its process group: end steps run to their end (the kill at the time-out reaches
    // them). `first_group_told`: the signal went to the first process's group already.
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
        MainRecord record;  // as last read; its announcement only until a read succeeds
        std::optional<int> status;  // its wait status, where the caller read it
        std::vector<ProcessHandle> helpers;  // the helpers it recorded that were judged the run's
        size_t helpers_judged = 0;           // how many of record.helpers were judged
    };

    RunScope scope() const;
    RunJudge judge() const;
    bool child_of_the_run(const ProcessStat& child, pid_t child_pid) const;
    enum class Judged { OfTheRun, NotOfTheRun, NotKnownYet };
    Judged judge_of_the_run(const ProcessHandle& process) const;
    void take_main(ProcessHandle process, const MainProcess& announced, int stop);
    bool is_main(pid_t pid) const;
    bool is_work_main(pid_t pid) const;
    bool does_work(const Main& main) const;
    // Reads the main process's record again, and judges the helpers it added since.
    void read_record(Main& main);
    // Reaps the main processes that ended (their status read where they were the caller's children).
    void update_mains();
    // Whether a helper a main process recorded still runs (of one doing the run's work only, or of any).
    bool helpers_running(bool of_work_only) const;
    // Whether the listed process is a helper a main process recorded that still runs, or in such a helper's group.
    bool in_a_helper_group(const ProcessEntry& entry) const;
    // Whether the folder holds an announcement named by the pid that no look has taken or refused yet.
    bool announced_unread(pid_t pid) const;
    void reap_main(Main& main);

    pid_t first_;
    bool table_ours_;
    int main_folder_;
    bool folder_closed_ = false;
    std::string mark_;
    MainWork main_work_;
    pid_t self_in_table_ = 0;   // this process, in /proc's numbers
    pid_t first_in_table_ = 0;  // the first process, in /proc's numbers
    pid_t session_ = 0;
    uint64_t first_start_ = 0;
    std::vector<Main> mains_;
    // Announcements judged not to name a process of the run: not judged again.
    std::vector<std::pair<pid_t, uint64_t>> refused_;
};

}  // namespace sysio
