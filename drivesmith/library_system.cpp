// The module's own system(), in the executable and exported (see CMakeLists.txt), so that the vendor libraries it
// loads (the NVMe access libraries, the storelib variants) resolve their system() calls to it rather than to the C
// library's.
//
// The C library's system() ignores SIGINT and SIGQUIT in the whole caller while its command runs and leaves the
// command in the caller's process group. A stop in that window (Ctrl-C, or a stop the package runner passes on to
// the module's group) would be lost to the module, which then ends as if nothing had come, and would kill the
// command half-way. Here the command runs in a group of its own, the module's stop handler stays in place, and the
// module acts on the stop at its next checkpoint (flash_signal_hold.h) once the command is done.
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

extern "C" __attribute__((visibility("default"))) int system(const char* command) {
    return RunShellAsSystemDoes(command);
}
