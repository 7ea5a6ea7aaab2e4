/*
 * Keeps a mount alive in a separate mount namespace while a PrivateMount exists. The constructor
 * starts a shell that mounts, creates a marker file and turns into a sleeping process, and polls
 * for that marker; the destructor kills and reaps this holder.
 */
#include "test_support/private_mount.h"

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace zpkg_test {

PrivateMount::PrivateMount(const std::string& folder, Kind kind) : folder_(folder) {
    const std::string ready = folder + ".ready";
    // For Full, head is expected to fail once the tmpfs is out of space; the trailing true keeps
    // that from stopping the command before the marker is made.
    const std::string mount =
        kind == Kind::ReadOnly
            ? "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\""
            : "mount -t tmpfs -o size=4k zpkg-full \"$1\" && { head -c 1048576 /dev/zero > \"$1/filler\"; true; }";
    sysio::SpawnOptions options;
    options.stdout_mode = sysio::StreamMode::Null;
    options.stderr_mode = sysio::StreamMode::Null;
    options.new_process_group = true;
    // unshare and the shell each exec their successor, so start.pid remains the holder that path()
    // needs. The marker lies beside the folder because the mount would hide it inside.
    const sysio::DetachedStart start = sysio::spawn_no_wait(
        {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         mount + " 2>/dev/null && : > \"$2\" && exec sleep 3600", "sh", folder, ready},
        options);
    if (!start.started) {
        error_ = "unshare could not be started";
        return;
    }
    pid_ = start.pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(ready)) {
        int status = 0;
        // This call has already reaped the child, so pid_ returns to -1 and the destructor signals
        // nothing.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "the private mount over " + folder + " could not be made (root and unshare are needed)";
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "the private mount over " + folder + " was not ready in time";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PrivateMount::~PrivateMount() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string PrivateMount::path() const { return "/proc/" + std::to_string(pid_) + "/root" + folder_; }

}  // namespace zpkg_test
