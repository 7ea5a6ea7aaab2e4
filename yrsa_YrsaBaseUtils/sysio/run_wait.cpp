#include "yrsa_YrsaBaseUtils/sysio/run_wait.h"

#include "yrsa_YrsaBaseUtils/sysio/child_output.h"
#include "yrsa_YrsaBaseUtils/sysio/child_status.h"
#include "yrsa_YrsaBaseUtils/sysio/process_handle.h"
#include "yrsa_YrsaBaseUtils/sysio/run_watch.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace sysio {

namespace {

using Clock = std::chrono::steady_clock;

// How often the run is looked at: for adopted orphans that ended (reaped then), main processes that made themselves
// known (and, without process descriptors, those that ended), and, where the state needs it, the run's processes.
constexpr std::chrono::milliseconds kLookInterval{100};
// Without a process descriptor to wake on, how often the first process's end is looked for.
constexpr std::chrono::milliseconds kFirstEndInterval{10};
// Without a descriptor to wake on, how often a stop is looked for.
constexpr std::chrono::milliseconds kStopInterval{200};
// How long the first process, killed, has to be reaped: a process stuck in the kernel may not die at once.
constexpr std::chrono::seconds kKilledReapBound{2};

enum class RunState { FirstRunning, ModulesRunning, AwaitingModule, LeftoversAsked, Over };

class RunWait {
public:
    RunWait(pid_t first, const SpawnOptions& options, ChildOutput& output, SpawnResult& result)
        : first_(first),
          options_(options),
          output_(output),
          result_(result),
          exit_fd_(process_descriptors_available() ? open_process_descriptor(first) : -1),
          watch_(first, exit_fd_.get(), options.main_process_folder, options.run_mark, options.main_work),
          deadline_(options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max()),
          state_deadline_(deadline_),
          next_look_(Clock::now() + kLookInterval) {
        result_.process_table_unusable = !watch_.table_usable();
        result_.process_descriptors_unavailable = !exit_fd_.valid();
    }

    void run();

private:
    // The events, each one transition with its judgement.
    void on_first_ended();
    void on_main_ended();
    void on_look();
    void on_stop();
    void on_deadline();
    // What the transitions share.
    void await_module();
    void judge_awaiting();
    void work_over();
    void kill_run();
    void enter(RunState state, Clock::time_point deadline = Clock::time_point::max());

    int poll_timeout() const;
    void finish();

    const pid_t first_;
    const SpawnOptions& options_;
    ChildOutput& output_;
    SpawnResult& result_;
    const UniqueFd exit_fd_;  // the first process's descriptor; -1 without process descriptors
    RunWatch watch_;
    const Clock::time_point deadline_;  // the time-out's
    RunState state_ = RunState::FirstRunning;
    Clock::time_point state_deadline_;
    Clock::time_point next_look_;
    bool first_reaped_ = false;
    bool killed_ = false;
    bool stop_passed_ = false;
    int passed_as_ = 0;  // the signal the stop went to the run as
    // In AwaitingModule: how many main processes doing the run's work were known when it began, and whether its
    // deadline is the bound on the wait for one (main_process_wait) rather than the time-out.
    size_t work_at_await_ = 0;
    bool await_bounded_ = false;
};

void RunWait::enter(RunState state, Clock::time_point deadline) {
    state_ = state;
    state_deadline_ = std::min(deadline, deadline_);
}

int RunWait::poll_timeout() const {
    const auto now = Clock::now();
    auto until = std::min(state_deadline_, next_look_);
    if (state_ == RunState::FirstRunning && !exit_fd_) until = std::min(until, now + kFirstEndInterval);
    if (!stop_passed_ && options_.forward_stop != nullptr && options_.forward_stop->wake_fd() < 0)
        until = std::min(until, now + kStopInterval);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // One poll waits an hour at most; a longer time-out (a firmware update may take hours) goes on waiting.
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
}

void RunWait::run() {
    on_stop();  // A stop recorded before the child started reaches it now.
    std::vector<pollfd> pfds;
    while (state_ != RunState::Over) {
        pfds.clear();
        const size_t output_at = output_.add_fds(pfds);
        const bool watch_stop = !stop_passed_ && options_.forward_stop != nullptr && options_.forward_stop->wake_fd() >= 0;
        if (watch_stop) pfds.push_back({options_.forward_stop->wake_fd(), POLLIN, 0});
        const size_t exit_at = pfds.size();
        if (state_ == RunState::FirstRunning && exit_fd_) pfds.push_back({exit_fd_.get(), POLLIN, 0});
        const size_t mains_at = state_ == RunState::ModulesRunning ? watch_.add_work_fds(pfds) : pfds.size();
        const int n = ::poll(pfds.data(), pfds.size(), poll_timeout());
        if (n < 0 && errno != EINTR) std::this_thread::sleep_for(kFirstEndInterval);
        if (n > 0) output_.read_ready(pfds, output_at);
        // Past the bound the run is ended as at the time-out.
        if (output_.over_copy_limit() && state_ != RunState::LeftoversAsked) {
            kill_run();
            break;
        }
        on_stop();
        const bool first_woke = !exit_fd_ || (exit_at < pfds.size() && n > 0 && pfds[exit_at].revents != 0);
        const bool main_woke = n > 0 && std::any_of(pfds.begin() + static_cast<long>(mains_at), pfds.end(),
                                                    [](const pollfd& p) { return p.revents != 0; });
        if (state_ == RunState::FirstRunning && first_woke && reap_child(first_, WNOHANG, result_)) {
            first_reaped_ = true;
            on_first_ended();
        } else if (state_ == RunState::ModulesRunning && main_woke) {
            on_main_ended();
        }
        if (state_ != RunState::Over && Clock::now() >= next_look_) on_look();
        if (state_ != RunState::Over && Clock::now() >= state_deadline_) on_deadline();
    }
    finish();
}

// FirstRunning -> ModulesRunning, AwaitingModule or (the work is over) LeftoversAsked or Over.
void RunWait::on_first_ended() {
    // What it started is the caller's now; one that made itself known meanwhile is taken first.
    watch_.look_for_mains(passed_as_);
    if (watch_.work_running()) return enter(RunState::ModulesRunning);
    // The first process was the module itself (a start script's exec), or modules doing the work made themselves
    // known and ended, and nothing of the run that started after the last of them lives (what is left is a start
    // script's leftover from before, not a module yet to come): the work is over. A main process of another mode (an
    // earlier version check or inventory) tells nothing of the work's end.
    if (watch_.work_was_first() ||
        (watch_.work_known() > 0 && !watch_.may_become_main(watch_.latest_ended_work_start())))
        return work_over();
    await_module();
}

// ModulesRunning -> (once no module doing the work, nor a helper one recorded, runs) LeftoversAsked or Over.
void RunWait::on_main_ended() {
    watch_.look_for_mains(passed_as_);
    if (!watch_.work_running()) work_over();
}

void RunWait::await_module() {
    work_at_await_ = watch_.work_known();
    // Once a module doing the work has come and gone (a start script that calls it twice), the next is given
    // main_process_wait to make itself known; so is the first where no main process made itself known at all and no
    // document tells the end (the module's output is its document). Otherwise (a document at a path to wait for, or
    // after an earlier call of another mode, which shows the script runs a module that makes itself known) the wait
    // lasts as long as a process of the run that may still start the module lives, within the time-out.
    await_bounded_ = work_at_await_ > 0 || (!options_.document_ready && !watch_.any_known());
    enter(RunState::AwaitingModule,
          await_bounded_ ? Clock::now() + options_.main_process_wait : Clock::time_point::max());
    judge_awaiting();
}

// AwaitingModule -> ModulesRunning, or (the work is over) LeftoversAsked or Over, or stays.
void RunWait::judge_awaiting() {
    watch_.look_for_mains(passed_as_);
    if (watch_.work_running()) return enter(RunState::ModulesRunning);
    // One doing the work made itself known and ended between two looks.
    if (watch_.work_known() > work_at_await_) return work_over();
    if (options_.document_ready && options_.document_ready()) return work_over();
    if (!watch_.goes_on() && !watch_.may_become_main(0)) return work_over();
}

void RunWait::on_look() {
    next_look_ = Clock::now() + kLookInterval;
    switch (state_) {
    case RunState::FirstRunning:
        // Before any orphan is reaped: a main process that ended is reaped as such, its status read. One that makes
        // itself known after the stop was passed on is told too.
        watch_.look_for_mains(passed_as_);
        watch_.reap_adopted();
        return;
    case RunState::ModulesRunning:
        watch_.reap_adopted();
        return on_main_ended();
    case RunState::AwaitingModule:
        watch_.reap_adopted();
        return judge_awaiting();
    case RunState::LeftoversAsked:
        watch_.reap_adopted();
        if (!watch_.goes_on()) enter(RunState::Over);
        return;
    case RunState::Over:
        return;
    }
}

// Any state but Over: the stop is passed on to the run, once.
void RunWait::on_stop() {
    if (stop_passed_ || state_ == RunState::Over || options_.forward_stop == nullptr) return;
    const int signal = options_.forward_stop->signal();
    if (signal == 0) return;
    passed_as_ = options_.forward_as != 0 ? options_.forward_as : signal;
    // The run one by one, main processes that made themselves known by now among it: a module that takes the stop
    // decides for what it starts, and a helper it has just forked is in its group (its start script's, or its own as
    // the first process) until its exec, where a signal to the group would end it as soon as it runs. One that makes
    // itself known later is told at its look. Where the table cannot tell the run, the first process's group at once,
    // while it is there to name it.
    if (state_ != RunState::LeftoversAsked) watch_.look_for_mains(0);
    const bool group_told = !first_reaped_ && !watch_.table_usable();
    if (group_told) ::kill(-first_, passed_as_);
    watch_.signal(passed_as_, group_told);
    stop_passed_ = true;
}

void RunWait::on_deadline() {
    switch (state_) {
    case RunState::FirstRunning:
    case RunState::ModulesRunning:
        result_.timed_out = true;
        return kill_run();
    case RunState::AwaitingModule:
        if (Clock::now() < deadline_) {
            // A set-up in a session of its own (a `setsid` wrapper) that has yet to start the module is waited for
            // within the time-out, as long as it lives: it is no leftover of the script's.
            if (await_bounded_ && work_at_await_ == 0 && watch_.detached_setup_lives()) {
                await_bounded_ = false;
                return enter(RunState::AwaitingModule);
            }
            // The wait for a module to make itself known has passed: the first process's end stands for the module's.
            return work_over();
        }
        result_.timed_out = true;
        return kill_run();
    case RunState::LeftoversAsked:
        // The work was over in time: leftovers past their grace are no time-out of the child's.
        result_.leftovers_killed = true;
        killed_ = true;
        return enter(RunState::Over);
    case RunState::Over:
        return;
    }
}

// The work is over -> LeftoversAsked or Over; back to ModulesRunning when a module made itself known just before the
// folder closed.
void RunWait::work_over() {
    watch_.close_folder(passed_as_);
    if (watch_.work_running()) return enter(RunState::ModulesRunning);
    // What the child wrote up to now is its own; what comes later is a leftover's.
    output_.close_to_child();
    if (!watch_.goes_on()) return enter(RunState::Over);
    result_.leftovers_asked = true;
    // Asked as any program is asked to end, also where a stop was passed on already: a leftover may ignore that stop
    // (a start script's background job ignores SIGINT and SIGQUIT).
    watch_.signal(SIGTERM, false);
    enter(RunState::LeftoversAsked, Clock::now() + options_.leftover_grace);
}

// -> Over, the run to be killed.
void RunWait::kill_run() {
    watch_.close_folder(0);
    killed_ = true;
    enter(RunState::Over);
}

void RunWait::finish() {
    if (!first_reaped_) {
        ::kill(-first_, SIGKILL);
        ::kill(first_, SIGKILL);
    }
    if (killed_) watch_.kill_all();
    // Killed, the first process is reaped as soon as it has died, within a bound: one stuck in the kernel leaves its
    // status unread, which is never a success.
    for (const auto until = Clock::now() + kKilledReapBound; !first_reaped_;) {
        if (reap_child(first_, WNOHANG, result_)) {
            first_reaped_ = true;
        } else if (Clock::now() >= until) {
            result_.wait_error = ETIMEDOUT;
            result_.wait_status = kUnreadWaitStatus;
            break;
        } else if (exit_fd_) {
            pollfd ended{exit_fd_.get(), POLLIN, 0};
            (void)::poll(&ended, 1, 10);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const std::optional<int> first_status =
        first_reaped_ && result_.wait_error == 0 ? std::optional<int>(result_.wait_status) : std::nullopt;
    result_.work_mains = watch_.outcomes(first_status, result_.other_mains);
    result_.main_process_known = !result_.work_mains.empty();
}

}  // namespace

void wait_for_run(pid_t first, const SpawnOptions& options, ChildOutput& output, SpawnResult& result) {
    RunWait(first, options, output, result).run();
}

}  // namespace sysio
