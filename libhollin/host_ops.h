// The library's whole kernel boundary: one table of host operations.
//
// Everything libhollin does to the machine goes through this table: open/ioctl/close on the NVMe device nodes,
// the listing of the device-node folder, the mapping of a PCI resource, the sleeps between retries, and the one
// root under which every sysfs path is read. Which table serves is decided when the library is linked, never at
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
};

// Defined by whichever host implementation the library is linked with.
const HostOps& host_ops();

}  // namespace hollin
