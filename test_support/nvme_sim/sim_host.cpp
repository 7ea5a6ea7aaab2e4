// libhollin's table of host operations, served by the simulator. Linking this file instead of
// libhollin/host_linux.cpp is what makes a library or test binary a simulated one.
#include "libhollin/host_ops.h"
#include "test_support/nvme_sim/nvme_sim.h"

#include <cstdio>
#include <cstdlib>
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

int sim_open(const char* path, int flags) { return configured().open(path, flags); }
int sim_ioctl(int fd, unsigned long request, void* argument) { return configured().ioctl(fd, request, argument); }
int sim_close(int fd) { return configured().close(fd); }
int sim_list_nodes(hollin::NodeVisitor visit, void* context) { return configured().list_nodes(visit, context); }
const char* sim_sysfs_root() { return configured().sysfs_root().c_str(); }
void* sim_map_resource(const char* path, size_t length) { return configured().map_resource(path, length); }
void sim_unmap_resource(void* address, size_t length) { configured().unmap_resource(address, length); }
void sim_sleep_seconds(unsigned seconds) { configured().sleep_seconds(seconds); }
int sim_run_program(const char* const* argv, hollin::OutputSink sink, void* context, int* exit_status) {
    return configured().run_program(argv, sink, context, exit_status);
}
int sim_detach_mount(const char* target) { return configured().detach_mount(target); }
const char* sim_mounts_path() { return configured().mounts_path().c_str(); }
const char* sim_os_release_path() { return configured().os_release_path().c_str(); }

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
