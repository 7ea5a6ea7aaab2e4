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
//
// The same holds for every other way a library starts a program (flash_signal_hold.h): popen(), posix_spawn() and
// posix_spawnp() are the module's too, and start it with the mask the library's code set; and so that what a
// library blocks in its own thread counts within a hold as outside one, its pthread_sigmask() and sigprocmask() calls
// are the module's, which note what the code asks while the thread keeps the hold's four blocked.
#include "drivesmith/flash_signal_hold.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>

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

namespace {

// The C library's function of that name (or a sanitizer's, which wraps it), past the module's own.
template <typename Function>
Function next_of(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using PopenCall = FILE* (*)(const char*, const char*);
using SpawnCall = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);

// Without a mask of its own in the attributes, the program starts with the calling thread's.
int spawn_with_the_code_mask(SpawnCall next, pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                             const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    if (next == nullptr) return ENOSYS;
    CCodeSignalMaskWindow window;
    return next(pid, program, actions, attributes, argv, envp);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) FILE* popen(const char* command, const char* mode) {
    static const PopenCall next = next_of<PopenCall>("popen");
    if (next == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    CCodeSignalMaskWindow window;
    return next(command, mode);
}

extern "C" __attribute__((visibility("default"))) int posix_spawn(pid_t* pid, const char* path,
                                                                  const posix_spawn_file_actions_t* actions,
                                                                  const posix_spawnattr_t* attributes,
                                                                  char* const argv[], char* const envp[]) {
    static const SpawnCall next = next_of<SpawnCall>("posix_spawn");
    return spawn_with_the_code_mask(next, pid, path, actions, attributes, argv, envp);
}

extern "C" __attribute__((visibility("default"))) int posix_spawnp(pid_t* pid, const char* file,
                                                                   const posix_spawn_file_actions_t* actions,
                                                                   const posix_spawnattr_t* attributes,
                                                                   char* const argv[], char* const envp[]) {
    static const SpawnCall next = next_of<SpawnCall>("posix_spawnp");
    return spawn_with_the_code_mask(next, pid, file, actions, attributes, argv, envp);
}

extern "C" __attribute__((visibility("default"))) int pthread_sigmask(int how, const sigset_t* set,
                                                                      sigset_t* old) noexcept {
    return ChangeCodeSignalMask(how, set, old);
}

extern "C" __attribute__((visibility("default"))) int sigprocmask(int how, const sigset_t* set,
                                                                  sigset_t* old) noexcept {
    const int error = ChangeCodeSignalMask(how, set, old);
    if (error == 0) return 0;
    errno = error;
    return -1;
}
