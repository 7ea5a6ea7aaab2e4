// The kernel's mount calls and mount table, for the shipped library.
#include "yrsa_Trako/mount_ops.h"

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
    };
    return ops;
}

}  // namespace trako
