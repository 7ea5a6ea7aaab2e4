// spawn_signal_probe: starts `grep ^SigIgn: /proc/self/status` through sysio::spawn and prints what the child
// reports, so that a test can start the probe with signals ignored (as nohup or a shell's background job would)
// and see what the probe's own children get.
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <cstdio>

int main() {
    const sysio::SpawnResult r = sysio::spawn({"grep", "^SigIgn:", "/proc/self/status"});
    std::fputs(r.out.c_str(), stdout);
    return r.exit_code() == 0 ? 0 : 1;
}
