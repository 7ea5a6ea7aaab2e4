// The kernel's mount calls, mount table and opens of a disk's node, for the shipped library.
#include "yrsa_Trako/mount_ops.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace trako {

namespace {

// Opens `node` read-only with `flags` only when it is the block device <major>:<minor>. Judged before the open, for
// opening a character device can act on it (a watchdog starts) and another device's reads may never end (a
// multipath disk queueing without a path), and again on the descriptor, for the node may have been replaced in
// between. No link is followed: the kernel's node of a disk is none, and one put in its place leads wherever its
// maker chose.
int openTheDisk(const char* node, unsigned major, unsigned minor, int flags) {
    const auto isTheDisk = [&](const struct stat& info) {
        return S_ISBLK(info.st_mode) && info.st_rdev == makedev(major, minor);
    };
    struct stat info {};
    if (::lstat(node, &info) != 0) return -1;
    if (!isTheDisk(info)) {
        errno = ENOTBLK;
        return -1;
    }
    const int fd = ::open(node, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | flags);
    if (fd < 0) {
        // A link put in its place since.
        if (errno == ELOOP) errno = ENOTBLK;
        return -1;
    }
    if (::fstat(fd, &info) != 0 || !isTheDisk(info)) {
        ::close(fd);
        errno = ENOTBLK;
        return -1;
    }
    return fd;
}

}  // namespace

const MountOps& mount_ops() {
    static const MountOps ops{
        [](const char* source, const char* target, const char* fstype, unsigned long flags, const void* data) {
            return ::mount(source, target, fstype, flags, data);
        },
        [](const char* target, int flags) { return ::umount2(target, flags); },
        []() {
            std::ifstream table("/proc/self/mountinfo");
            return ParseMountInfo(table);
        },
        [](const char* node, unsigned major, unsigned minor) { return openTheDisk(node, major, minor, O_EXCL); },
        [](const char* node, unsigned major, unsigned minor) { return openTheDisk(node, major, minor, 0); },
    };
    return ops;
}

}  // namespace trako
