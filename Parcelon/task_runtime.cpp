#include "Parcelon/task_runtime.h"

#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace parcelon {

std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

namespace {

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the interrupt handler counts without a lock");

std::atomic<uint64_t> g_interrupts{0};
// Written by the handler so that listeners blocked in poll wake up; -1 when it could not be made (listeners then
// look at the count a few times a second instead).
int g_interrupt_pipe[2] = {-1, -1};
std::once_flag g_install_once;

extern "C" void on_interrupt(int) {
    const int saved = errno;
    g_interrupts.fetch_add(1, std::memory_order_relaxed);
    if (g_interrupt_pipe[1] >= 0) {
        const char byte = 1;
        (void)!::write(g_interrupt_pipe[1], &byte, 1);
    }
    errno = saved;
}

// A handler rather than SIG_IGN: an ignored signal stays ignored across exec, and the programs the package starts
// must still be interruptible by their own terminal. The handler is reset to the default disposition on exec.
// From here on SIGINT is no stop of the run any more (the run's own stop handling gives it up), unless the package
// was started with it ignored, which it then stays.
void install_interrupt_handler() {
    std::call_once(g_install_once, [] {
        if (::pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_interrupt_pipe[0] = g_interrupt_pipe[1] = -1;
        if (sysio::ignored_at_start(SIGINT)) return;
        sysio::process_stop_signal().set_taken(SIGINT, false);
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
    });
}

void drain_interrupt_pipe() {
    char buffer[64];
    while (::read(g_interrupt_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

uint64_t interrupts_seen() { return g_interrupts.load(std::memory_order_relaxed); }

std::variant<std::unique_ptr<TaskRuntime>, std::string> RuntimeBuilder::build() const {
    std::unique_ptr<TaskRuntime> runtime(new TaskRuntime);
    runtime->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (runtime->wake_fd_ < 0) return os_error_text(errno);

    size_t count = worker_threads;
    if (count == 0) count = std::max<size_t>(2, std::thread::hardware_concurrency());
    pthread_attr_t attributes;
    if (int rc = ::pthread_attr_init(&attributes)) return os_error_text(rc);
    int rc = stack_size ? ::pthread_attr_setstacksize(&attributes, stack_size) : 0;
    for (size_t i = 0; rc == 0 && i < count; ++i) {
        pthread_t id;
        rc = ::pthread_create(&id, &attributes, &TaskRuntime::worker_main, runtime.get());
        if (rc == 0) runtime->workers_.push_back(id);
    }
    ::pthread_attr_destroy(&attributes);
    // On failure the runtime's destructor stops the workers already started.
    if (rc != 0) return os_error_text(rc);
    runtime->worker_count_ = count;
    return runtime;
}

void* TaskRuntime::worker_main(void* runtime) {
    static_cast<TaskRuntime*>(runtime)->run_worker();
    return nullptr;
}

TaskRuntime::~TaskRuntime() { stop_workers(); }

void TaskRuntime::stop_workers() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    ready_.notify_all();
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    for (pthread_t id : workers_) ::pthread_join(id, nullptr);
    workers_.clear();
    // Tasks that never started are dropped only now, outside the lock: their handles then report a broken promise.
    dropped.clear();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
}

void TaskRuntime::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void TaskRuntime::run_worker() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // A packaged task keeps what its body throws for the handle; nothing else a job does can throw.
        job();
    }
}

TaskRuntime::InterruptListener TaskRuntime::listen_for_interrupt() {
    install_interrupt_handler();
    return InterruptListener(*this, interrupts_seen());
}

bool TaskRuntime::InterruptListener::recv() {
    const bool have_pipe = g_interrupt_pipe[0] >= 0;
    for (;;) {
        if (interrupts_seen() > seen_) return true;
        pollfd fds[2] = {{runtime_->wake_fd_, POLLIN, 0}, {g_interrupt_pipe[0], POLLIN, 0}};
        const int n = ::poll(fds, have_pipe ? 2 : 1, have_pipe ? -1 : 200);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0 && (fds[0].revents & POLLIN)) return interrupts_seen() > seen_;
        if (n > 0 && have_pipe && (fds[1].revents & POLLIN)) drain_interrupt_pipe();
    }
}

}  // namespace parcelon
