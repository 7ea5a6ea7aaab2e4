// spawn_signal_probe: starts `grep ^SigIgn: /proc/self/status` through sysio::spawn and prints what the child
// reports, so that a test can start the probe with signals ignored (as nohup or a shell's background job would)
// and see what the probe's own children get. It takes SIGCHLD back first, as the executables do.
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

#include <csignal>
#include <cstdio>

int main() {
    sysio::take_child_statuses();
    const sysio::SpawnResult r = sysio::spawn({"grep", "^SigIgn:", "/proc/self/status"});
    std::fputs(r.out.c_str(), stdout);
    std::printf("SIGCHLD ignored at start: %d\n", sysio::ignored_at_start(SIGCHLD) ? 1 : 0);
    return r.exit_code() == 0 ? 0 : 1;
}
