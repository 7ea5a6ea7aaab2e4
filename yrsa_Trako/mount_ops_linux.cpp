// The kernel's mount calls, mount table and exclusive open of a disk's node, for the shipped library.
#include "yrsa_Trako/mount_ops.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace trako {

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
        [](const char* node, unsigned major, unsigned minor) {
            const auto isTheDisk = [&](const struct stat& info) {
                return S_ISBLK(info.st_mode) && info.st_rdev == makedev(major, minor);
            };
            // Judged before the open as well: opening a character device can act on it (a watchdog starts).
            struct stat info {};
            if (::stat(node, &info) != 0) return -1;
            if (!isTheDisk(info)) {
                errno = ENOTBLK;
                return -1;
            }
            const int fd = ::open(node, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return -1;
            if (::fstat(fd, &info) != 0 || !isTheDisk(info)) {
                ::close(fd);
                errno = ENOTBLK;
                return -1;
            }
            return fd;
        },
    };
    return ops;
}

}  // namespace trako
