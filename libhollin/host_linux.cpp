// The real host: plain system calls. Kept boring on purpose; the logic lives in nvmeapi*.cpp.
#include "libhollin/host_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Fills the HostOps table with functions that act on the running Linux machine, and host_ops hands
// that one constant table to the rest of the library. The functions share no mutable state, so
// they need no set-up call. Running a program is the only multi-step operation: it spawns the
// child with its output on a pipe, passes the pieces to the sink until end of file or the
// deadline, then reaps the child.
extern char** environ;

namespace hollin {
namespace {

// Close-on-exec keeps device descriptors out of the programs that linux_run_program starts.
int linux_open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }

int linux_ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

int linux_close(int fd) { return ::close(fd); }

int linux_list_nodes(NodeVisitor visit, void* context) {
    DIR* dir = ::opendir("/dev");
    if (dir == nullptr) return -1;
    int dir_fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        struct stat st;
        // Links are not followed, so a symbolic link to a device is reported as Other and the
        // device is not listed twice.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        NodeType type = NodeType::Other;
        if (S_ISCHR(st.st_mode)) type = NodeType::CharDevice;
        else if (S_ISBLK(st.st_mode)) type = NodeType::BlockDevice;
        else if (S_ISDIR(st.st_mode)) type = NodeType::Directory;
        visit(context, entry->d_name, type, major(st.st_rdev), minor(st.st_rdev));
    }
    ::closedir(dir);
    return 0;
}

const char* linux_sysfs_root() { return "/sys"; }

// The caller must keep the length, since unmapping needs it again. MAP_FAILED is not a null
// pointer, so it is translated for callers that test for null.
void* linux_map_resource(const char* path, size_t length) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping keeps the resource
    return address == MAP_FAILED ? nullptr : address;
}

void linux_unmap_resource(void* address, size_t length) { ::munmap(address, length); }

void linux_sleep_seconds(unsigned seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    // An interrupted nanosleep stores the remaining time in left, so a signal does not shorten the
    // total wait.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// A host tool that hangs (a stuck device, a blocked mount) must not hold the caller forever.
constexpr int kProgramTimeoutMs = 300 * 1000;

// The monotonic clock ignores changes to the system time, which therefore cannot move a deadline.
long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reaps the child and folds both ways of ending into one number: exit code 3 gives 3, and death by
// SIGKILL (9) gives 137.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 128 + SIGKILL;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

// A program that ran and failed still returns 0 here; its failure shows only in *exit_status.
int linux_run_program(const char* const* argv, OutputSink sink, void* context, int* exit_status) {
    if (argv == nullptr || argv[0] == nullptr || exit_status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        errno = ENOMEM;
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy made by dup2 does not inherit close-on-exec, so descriptor 1 survives the exec
    // while both original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp reports a program that cannot be executed as an error here, not as a child exit status.
    int spawn_error = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    // The parent must also give up its write end, or read would never report end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawn_error != 0) {
        ::close(pipe_fds[0]);
        // posix_spawnp returns its error instead of setting errno, and it is stored after the
        // close, which could overwrite errno.
        errno = spawn_error;
        return -1;
    }

    // One deadline covers the whole run, so steady output does not extend it.
    const long long deadline = monotonic_ms() + kProgramTimeoutMs;
    char buffer[4096];
    for (;;) {
        long long left = deadline - monotonic_ms();
        // Leaving the loop after the kill still reaches wait_child, so a program killed here is
        // reaped and normally reports 137.
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd ready{pipe_fds[0], POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) continue;  // time-out: the next round kills the program
        ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (sink != nullptr) sink(context, buffer, static_cast<size_t>(got));
    }
    ::close(pipe_fds[0]);
    *exit_status = wait_child(pid);
    return 0;
}

int linux_detach_mount(const char* target) { return ::umount2(target, MNT_DETACH); }

const char* linux_mounts_path() { return "/proc/self/mounts"; }

const char* linux_os_release_path() { return "/etc/os-release"; }

// Designated initialisers must follow the member order of HostOps.
constexpr HostOps kLinuxHost{
    .open_node = linux_open,
    .ioctl_node = linux_ioctl,
    .close_node = linux_close,
    .list_nodes = linux_list_nodes,
    .sysfs_root = linux_sysfs_root,
    .map_resource = linux_map_resource,
    .unmap_resource = linux_unmap_resource,
    .sleep_seconds = linux_sleep_seconds,
    .run_program = linux_run_program,
    .detach_mount = linux_detach_mount,
    .mounts_path = linux_mounts_path,
    .os_release_path = linux_os_release_path,
};

}  // namespace

const HostOps& host_ops() { return kLinuxHost; }

}  // namespace hollin
