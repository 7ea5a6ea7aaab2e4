// libhollin's table of host operations, served by the simulator. Linking this file instead of
// libhollin/host_linux.cpp is what makes a library or test binary a simulated one.
#include "libhollin/host_ops.h"
#include "test_support/nvme_sim/nvme_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace {

using nvme_sim::simulator;

// A process that loads the test variant of the library names its scenario folder in the environment; in-process
// tests set the simulator up themselves and leave the variable unset.
nvme_sim::Simulator& configured() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* folder = std::getenv(nvme_sim::kScenarioEnv);
        if (folder == nullptr || *folder == '\0') return;
        std::string error;
        if (!simulator().load_scenario(folder, &error))
            std::fprintf(stderr, "nvme_sim: %s\n", error.c_str());  // a broken fixture, loud in the test's log
    });
    return simulator();
}

// The library calls these as the system calls they stand for, from code built without exceptions behind C entry
// points: nothing of C++ may leave them. What the simulator throws (a scenario folder it cannot write, say) is said
// on standard error, loud in the test's log, and the call fails as the system call does on an I/O error. An
// exception let through would unwind the library's frames without their clean-up and reach its caller, which may
// have unloaded the library (and the exception's own code with it) by the time it looks at it.
template <typename Result, typename Call>
Result guarded(const char* operation, Result failed, Call call) noexcept {
    try {
        return call();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nvme_sim: %s failed: %s\n", operation, e.what());
    } catch (...) {
        std::fprintf(stderr, "nvme_sim: %s failed: an unknown exception\n", operation);
    }
    errno = EIO;
    return failed;
}

int sim_open(const char* path, int flags) {
    return guarded("open", -1, [&] { return configured().open(path, flags); });
}
int sim_ioctl(int fd, unsigned long request, void* argument) {
    return guarded("ioctl", -1, [&] { return configured().ioctl(fd, request, argument); });
}
int sim_close(int fd) {
    return guarded("close", -1, [&] { return configured().close(fd); });
}
int sim_list_nodes(hollin::NodeVisitor visit, void* context) {
    return guarded("listing the device nodes", -1, [&] { return configured().list_nodes(visit, context); });
}
// The paths fall back on ones that do not exist, never on the host's own.
const char* sim_sysfs_root() {
    return guarded("sysfs root", "/nonexistent/nvme_sim/sys", [] { return configured().sysfs_root().c_str(); });
}
void* sim_map_resource(const char* path, size_t length) {
    return guarded("mapping a resource", static_cast<void*>(nullptr),
                   [&] { return configured().map_resource(path, length); });
}
void sim_unmap_resource(void* address, size_t length) {
    guarded("unmapping a resource", 0, [&] {
        configured().unmap_resource(address, length);
        return 0;
    });
}
void sim_sleep_seconds(unsigned seconds) {
    guarded("sleep", 0, [&] {
        configured().sleep_seconds(seconds);
        return 0;
    });
}
int sim_run_program(const char* const* argv, hollin::OutputSink sink, void* context, int* exit_status) {
    return guarded("running a program", -1,
                   [&] { return configured().run_program(argv, sink, context, exit_status); });
}
int sim_detach_mount(const char* target) {
    return guarded("detaching a mount", -1, [&] { return configured().detach_mount(target); });
}
const char* sim_mounts_path() {
    return guarded("mount table", "/nonexistent/nvme_sim/proc/mounts",
                   [] { return configured().mounts_path().c_str(); });
}
const char* sim_os_release_path() {
    return guarded("os-release", "/nonexistent/nvme_sim/etc/os-release",
                   [] { return configured().os_release_path().c_str(); });
}

constexpr hollin::HostOps kSimulatedHost{
    .open_node = sim_open,
    .ioctl_node = sim_ioctl,
    .close_node = sim_close,
    .list_nodes = sim_list_nodes,
    .sysfs_root = sim_sysfs_root,
    .map_resource = sim_map_resource,
    .unmap_resource = sim_unmap_resource,
    .sleep_seconds = sim_sleep_seconds,
    .run_program = sim_run_program,
    .detach_mount = sim_detach_mount,
    .mounts_path = sim_mounts_path,
    .os_release_path = sim_os_release_path,
};

}  // namespace

const hollin::HostOps& hollin::host_ops() { return kSimulatedHost; }
