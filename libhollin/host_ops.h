// The library's whole kernel boundary: one table of host operations.
//
// Everything libhollin does to the machine goes through this table: open/ioctl/close on the NVMe device nodes
// (pass-through requests, and the partition-table re-read BLKRRPART on a namespace block device), the listing of the device-node folder, the mapping of a PCI resource, the sleeps between retries, the one
// root under which every sysfs path is read and written, the mount table and the distribution's os-release file,
// lazy unmounts, and the host tools the library runs (always with an argument vector, never through a shell). Which table serves is decided when the library is linked, never at
// run time:
//   - libhollin.so links host_linux.cpp, the real system calls with "/sys" as the sysfs root;
//   - test builds (the gtest executables and the test variant nvme_sim/libhollin.so) link the simulated NVMe host
//     of test_support/nvme_sim instead, which serves controllers from memory and a fixture sysfs tree.
// So the production library carries no switch that could redirect it.
//
// Every operation behaves like the system call it stands for: -1 with errno set on failure.
#pragma once

#include <stddef.h>

namespace hollin {

enum class NodeType { Other, CharDevice, BlockDevice, Directory };

// Called once per entry of the device-node folder; the name is the entry's name (e.g. "nvme0").
using NodeVisitor = void (*)(void* context, const char* name, NodeType type, unsigned major, unsigned minor);

// Receives a program's standard output as it comes, in pieces of any size.
using OutputSink = void (*)(void* context, const char* data, size_t length);

struct HostOps {
    // Device nodes, by absolute path ("/dev/nvme0"). open adds close-on-exec itself.
    int (*open_node)(const char* path, int flags);
    int (*ioctl_node)(int fd, unsigned long request, void* argument);
    int (*close_node)(int fd);
    // Lists the device-node folder ("/dev"); 0, or -1 with errno when the folder cannot be read.
    int (*list_nodes)(NodeVisitor visit, void* context);
    // Root of every sysfs path ("/sys" on a real host), without a trailing "/".
    const char* (*sysfs_root)();
    // Read-only shared mapping of a PCI resource file (a path under the sysfs root); null on failure.
    void* (*map_resource)(const char* path, size_t length);
    void (*unmap_resource)(void* address, size_t length);
    void (*sleep_seconds)(unsigned seconds);
    // Runs a program with an argument vector: argv[0] is looked up on PATH, the list ends with a null pointer, and
    // no shell ever sees the arguments. Standard input and standard error are /dev/null; standard output goes to
    // `sink` (may be null: discarded). 0 once the program ran, with *exit_status its exit code (128 + the signal
    // number when a signal ended it); -1 with errno when it could not be started.
    int (*run_program)(const char* const* argv, OutputSink sink, void* context, int* exit_status);
    // Lazy detach of the file system mounted on `target` (umount2 with MNT_DETACH).
    int (*detach_mount)(const char* target);
    // The mount table in /proc/self/mounts form ("/proc/self/mounts" on a real host).
    const char* (*mounts_path)();
    // The distribution's identification file ("/etc/os-release" on a real host).
    const char* (*os_release_path)();
};

// Defined by whichever host implementation the library is linked with.
const HostOps& host_ops();

}  // namespace hollin
