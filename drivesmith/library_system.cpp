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
//
// A thread a library starts within a drive's hold starts with the hold's mask (the four stops blocked), which keeps its
// own calls whole as the flashing thread's are; the module's pthread_create, exported the same way, notes for such a
// thread the mask it would have had without the hold, which its system() commands then get.
#include "drivesmith/flash_signal_hold.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <memory>
#include <new>

extern "C" __attribute__((visibility("default"))) int system(const char* command) {
    const sigset_t mask = CallerSignalMask();
    return RunShellAsSystemDoes(command, &mask);
}

namespace {

using ThreadStart = void* (*)(void*);
using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, ThreadStart, void*);

struct StartedInAHold {
    ThreadStart start;
    void* argument;
    sigset_t maskWithoutTheHold;
};

extern "C" void* start_noting_the_mask(void* raw) {
    std::unique_ptr<StartedInAHold> started(static_cast<StartedInAHold*>(raw));
    InheritMaskOutsideHolds(started->maskWithoutTheHold);
    const ThreadStart start = started->start;
    void* const argument = started->argument;
    started.reset();
    return start(argument);
}

// The pthread_create the module's would be without it: the C library's (or a sanitizer's, which wraps that).
ThreadCreate next_create() {
    static const ThreadCreate next = reinterpret_cast<ThreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                    ThreadStart start, void* argument) noexcept {
    const ThreadCreate next = next_create();
    if (next == nullptr) return EAGAIN;
    sigset_t withoutTheHold;
    if (!MaskOutsideHoldsForNewThread(withoutTheHold)) return next(thread, attr, start, argument);
    auto* started = new (std::nothrow) StartedInAHold{start, argument, withoutTheHold};
    if (started == nullptr) return EAGAIN;
    const int error = next(thread, attr, start_noting_the_mask, started);
    if (error != 0) delete started;
    return error;
}
