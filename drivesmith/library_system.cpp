// The module's own system(), in the executable and exported (see CMakeLists.txt), so that the vendor libraries it
// loads (the NVMe access libraries, the storelib variants) resolve their system() calls to it rather than to the C
// library's.
//
// The libraries were written against the C library's system(), and their commands get what it gives them: the
// caller's open descriptors, blocked signals and ignored signals, the caller's session, and its status answers. Two
// things of it would cost the module its stops: it ignores SIGINT and SIGQUIT in the whole module while the command
// runs (a Ctrl-C, or a stop the package passes on, would be lost), and it leaves the command in the module's process
// group (where a stop passed on to the group would kill it half-way). Here the module's stop handler stays in place
// and the command runs in a group of its own, still in the module's session, so that what it leaves running is
// among the run's processes; the module acts on the stop at its next checkpoint (flash_signal_hold.h) once the
// command is done. The signals a drive's hold blocks are the module's way of taking a stop, not the library's: the
// command gets them as the library had them.
//
// The other way, a stop that reaches the module as a signal system() does not ignore and the C library's system()
// itself, would still leave the command in the module's group, in reach of every stop passed on to the group.
#include "drivesmith/flash_signal_hold.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

extern "C" __attribute__((visibility("default"))) int system(const char* command) {
    const sigset_t mask = CallerSignalMask();
    return RunShellAsSystemDoes(command, &mask);
}
