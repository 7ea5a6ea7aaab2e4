// The kernel's mount calls, mount table and exclusive open of a disk's node, for the shipped library.
#include "yrsa_Trako/mount_ops.h"

#include <fcntl.h>
#include <sys/mount.h>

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
        [](const char* node) { return ::open(node, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC); },
    };
    return ops;
}

}  // namespace trako
