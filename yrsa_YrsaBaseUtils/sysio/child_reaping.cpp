#include "yrsa_YrsaBaseUtils/sysio/child_reaping.h"

#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sysio::reaping {

namespace {

struct Adopted {
    pid_t pid;
    UniqueFd exit_fd;  // readable once the process has ended
};

// One lock for the record of started children, the windows and the adopted ones: a child started in another thread
// is recorded before any scan can see it. Never destroyed: the reaping thread may still wait when the process exits.
struct State {
    std::mutex mutex;
    std::multiset<pid_t> owned;
    int windows = 0;
    std::vector<Adopted> adopted;
    bool reaper_running = false;
    UniqueFd wake_read, wake_write;
};

State& state() {
    static State* const the_state = new State;
    return *the_state;
}

// Reaps the adopted child if it has ended; true when it is gone.
bool reap_if_ended(pid_t pid) {
    const pid_t w = ::waitpid(pid, nullptr, WNOHANG);
    return w == pid || (w < 0 && errno == ECHILD);
}

// Waits for the adopted children that still run and reaps each as it ends; ends with the last of them.
void reap_adopted() {
    State& st = state();
    for (;;) {
        std::vector<pollfd> fds;
        int wake = -1;
        bool unwatched = false;  // a child without a process descriptor: looked at once a second
        {
            std::lock_guard lock(st.mutex);
            std::erase_if(st.adopted, [](const Adopted& a) { return reap_if_ended(a.pid); });
            if (st.adopted.empty()) {
                st.reaper_running = false;
                return;
            }
            for (const Adopted& a : st.adopted) {
                if (a.exit_fd) fds.push_back({a.exit_fd.get(), POLLIN, 0});
                else unwatched = true;
            }
            wake = st.wake_read.get();
            if (wake >= 0) fds.push_back({wake, POLLIN, 0});
            else unwatched = true;
        }
        const int n = ::poll(fds.data(), fds.size(), unwatched ? 1000 : -1);
        if (n < 0 && errno != EINTR) {
            std::lock_guard lock(st.mutex);
            st.reaper_running = false;
            return;
        }
        if (wake >= 0 && n > 0 && fds.back().revents != 0) {
            char drain[64];
            while (::read(wake, drain, sizeof drain) > 0) {
            }
        }
    }
}

// Called with the lock held: the adopted children still running get a thread that reaps them as they end.
void watch_adopted(State& st) {
    if (st.adopted.empty()) return;
    if (st.reaper_running) {
        if (st.wake_write) (void)!::write(st.wake_write.get(), "", 1);
        return;
    }
    if (!st.wake_read) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            st.wake_read.reset(pipe[0]);
            st.wake_write.reset(pipe[1]);
        }
    }
    try {
        std::thread(reap_adopted).detach();
        st.reaper_running = true;
    } catch (...) {
        // No thread to be had now: they are looked at again when the next window closes.
    }
}

}  // namespace

pid_t start_owned(const std::function<pid_t()>& start) {
    State& st = state();
    std::lock_guard lock(st.mutex);
    const pid_t pid = start();
    if (pid > 0) st.owned.insert(pid);
    return pid;
}

void release_owned(pid_t pid) {
    State& st = state();
    std::lock_guard lock(st.mutex);
    if (auto it = st.owned.find(pid); it != st.owned.end()) st.owned.erase(it);
}

bool is_owned(pid_t pid) {
    State& st = state();
    std::lock_guard lock(st.mutex);
    return st.owned.contains(pid);
}

void open_adoption_window() {
    State& st = state();
    std::lock_guard lock(st.mutex);
    if (st.windows++ == 0) (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

void close_adoption_window() {
    State& st = state();
    std::lock_guard lock(st.mutex);
    if (st.windows == 0 || --st.windows != 0) return;
    // Orphans from now on go where they would without us; those that came meanwhile are ours for good.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    // Where /proc is not this process's own (another PID namespace's), its numbers name other processes: none is
    // taken for a child then, and the ended ones are reaped below all the same.
    for (const pid_t pid : list_own_children()) {
        if (st.owned.contains(pid)) continue;
        if (std::any_of(st.adopted.begin(), st.adopted.end(), [&](const Adopted& a) { return a.pid == pid; }))
            continue;
        if (reap_if_ended(pid)) continue;
        // Without a process descriptor (a kernel before 5.3) the child is looked at once a second.
        st.adopted.push_back({pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
    }
    std::erase_if(st.adopted, [](const Adopted& a) { return reap_if_ended(a.pid); });
    // Those that ended and no starter waits for, however they were found (or not).
    for (int reaped = 0; reaped < 4096; ++reaped) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
            st.owned.contains(info.si_pid))
            break;
        ::waitpid(info.si_pid, nullptr, WNOHANG);
    }
    watch_adopted(st);
}

}  // namespace sysio::reaping
