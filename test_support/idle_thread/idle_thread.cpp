// Started when the library is loaded, before the program's main: one thread that blocks no signal and waits for
// the life of the process, as the event or polling thread of a vendor library does. The kernel may hand it any
// signal sent to the process.
#include <pthread.h>
#include <unistd.h>

namespace {

void* idle(void*) {
    for (;;) ::pause();
}

__attribute__((constructor)) void start_idle_thread() {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, idle, nullptr) == 0) ::pthread_detach(thread);
}

}  // namespace
