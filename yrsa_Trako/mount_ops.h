#pragma once

// The staging library's mount boundary: the two system calls that mount a staging partition's FAT volume and
// unmount it. Bound when the program is linked: yrsa_trako carries the kernel's mount(2) and umount2(2)
// (mount_ops_linux.cpp); tests link test_support/kobal_disks, which mounts the simulated partition's backing
// folder in their private mount namespace instead. The shipped library has no switch that could redirect it.
//
// Both return 0 on success and -1 with errno set on failure, as the system calls do.

namespace trako {

struct MountOps {
    int (*mount)(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data);
    int (*umount2)(const char* target, int flags);
};

const MountOps& mount_ops();

}  // namespace trako
