/*
 * Marks the process's descriptors from 3 up close-on-exec, with one close_range call or, when that
 * fails, by walking /proc/self/fd.
 */
#include "drivesmith/inherited_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace {

void mark_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

void KeepInheritedDescriptorsFromPrograms() {
    // With this flag the call marks the range and closes nothing, so the descriptors stay usable
    // here.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel without the flag: the descriptors open right now, one by one.
    DIR* open = ::opendir("/proc/self/fd");
    if (open == nullptr) return;
    const int own = ::dirfd(open);
    while (const dirent* entry = ::readdir(open)) {
        int fd = -1;
        const char* end = entry->d_name + std::strlen(entry->d_name);
        // Passes over "." and "..", where parsing stops short of the name's end.
        if (std::from_chars(entry->d_name, end, fd).ptr != end) continue;
        if (fd > STDERR_FILENO && fd != own) mark_close_on_exec(fd);
    }
    ::closedir(open);
}
