// The kernel's mount calls, for the shipped library.
#include "yrsa_Trako/mount_ops.h"

#include <sys/mount.h>

namespace trako {

const MountOps& mount_ops() {
    static const MountOps ops{
        [](const char* source, const char* target, const char* fstype, unsigned long flags, const void* data) {
            return ::mount(source, target, fstype, flags, data);
        },
        [](const char* target, int flags) { return ::umount2(target, flags); },
    };
    return ops;
}

}  // namespace trako
