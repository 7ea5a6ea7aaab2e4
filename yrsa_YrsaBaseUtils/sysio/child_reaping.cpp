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
// is recorded before any scan can see it.
std::mutex g_mutex;
std::multiset<pid_t> g_owned;
int g_windows = 0;
std::vector<Adopted> g_adopted;
bool g_reaper_running = false;
UniqueFd g_wake_read, g_wake_write;

// Reaps the adopted child if it has ended; true when it is gone.
bool reap_if_ended(pid_t pid) {
    const pid_t w = ::waitpid(pid, nullptr, WNOHANG);
    return w == pid || (w < 0 && errno == ECHILD);
}

// Waits for the adopted children that still run and reaps each as it ends; ends with the last of them.
void reap_adopted() {
    for (;;) {
        std::vector<pollfd> fds;
        bool unwatched = false;  // a child without a process descriptor: looked at once a second
        {
            std::lock_guard lock(g_mutex);
            std::erase_if(g_adopted, [](const Adopted& a) { return reap_if_ended(a.pid); });
            if (g_adopted.empty()) {
                g_reaper_running = false;
                return;
            }
            for (const Adopted& a : g_adopted) {
                if (a.exit_fd) fds.push_back({a.exit_fd.get(), POLLIN, 0});
                else unwatched = true;
            }
            if (g_wake_read) fds.push_back({g_wake_read.get(), POLLIN, 0});
            else unwatched = true;
        }
        const int n = ::poll(fds.data(), fds.size(), unwatched ? 1000 : -1);
        if (n < 0 && errno != EINTR) {
            std::lock_guard lock(g_mutex);
            g_reaper_running = false;
            return;
        }
        if (g_wake_read && n > 0 && fds.back().revents != 0) {
            char drain[64];
            while (::read(g_wake_read.get(), drain, sizeof drain) > 0) {
            }
        }
    }
}

// Called with the lock held: the adopted children still running get a thread that reaps them as they end.
void watch_adopted() {
    if (g_adopted.empty()) return;
    if (g_reaper_running) {
        if (g_wake_write) (void)!::write(g_wake_write.get(), "", 1);
        return;
    }
    if (!g_wake_read) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_wake_read.reset(pipe[0]);
            g_wake_write.reset(pipe[1]);
        }
    }
    try {
        std::thread(reap_adopted).detach();
        g_reaper_running = true;
    } catch (...) {
        // No thread to be had now: they are looked at again when the next window closes.
    }
}

}  // namespace

pid_t start_owned(const std::function<pid_t()>& start) {
    std::lock_guard lock(g_mutex);
    const pid_t pid = start();
    if (pid > 0) g_owned.insert(pid);
    return pid;
}

void release_owned(pid_t pid) {
    std::lock_guard lock(g_mutex);
    if (auto it = g_owned.find(pid); it != g_owned.end()) g_owned.erase(it);
}

void open_adoption_window() {
    std::lock_guard lock(g_mutex);
    if (g_windows++ == 0) (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

void close_adoption_window() {
    std::lock_guard lock(g_mutex);
    if (g_windows == 0 || --g_windows != 0) return;
    // Orphans from now on go where they would without us; those that came meanwhile are ours for good.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    const pid_t self = ::getpid();
    for (const pid_t pid : list_process_ids()) {
        if (g_owned.contains(pid)) continue;
        if (std::any_of(g_adopted.begin(), g_adopted.end(), [&](const Adopted& a) { return a.pid == pid; }))
            continue;
        const auto stat = read_process_stat(pid);
        if (!stat || stat->parent != self || reap_if_ended(pid)) continue;
        // Without a process descriptor (a kernel before 5.3) the child is looked at once a second.
        g_adopted.push_back({pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))});
    }
    std::erase_if(g_adopted, [](const Adopted& a) { return reap_if_ended(a.pid); });
    watch_adopted();
}

}  // namespace sysio::reaping
