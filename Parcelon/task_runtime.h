#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace parcelon {

class TaskRuntime;

// How a runtime is built. The defaults are what the context runs use; the stack size is there so that a test
// can ask for a thread the system cannot give.
struct RuntimeBuilder {
    size_t worker_threads = 0;  // 0: one per processor, and never fewer than two
    size_t stack_size = 0;      // bytes per worker; 0: the system's default

    // The runtime with every worker started, or the reason it could not be built (every worker already started
    // has been stopped again).
    std::variant<std::unique_ptr<TaskRuntime>, std::string> build() const;
};

// What a task leaves behind: its value, or the text of the exception that ended it. The exception itself never
// crosses threads: an exception object shared between the worker and the joining thread is freed by whichever
// drops it last, under reference counts the thread checker cannot see, so the text is taken on the worker.
template <typename T>
using TaskOutcome = std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::string>;

// The text of an exception: its what(), or "unknown exception" for anything not derived from std::exception.
std::string exception_text(std::exception_ptr error);

// The handle of a spawned task. Dropping it detaches the task.
template <typename T>
class TaskHandle {
public:
    explicit TaskHandle(std::future<TaskOutcome<T>> future) : future_(std::move(future)) {}
    // True once the task has ended, normally or not.
    bool is_finished() const {
        return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Waits for the task's end: its result, or a std::runtime_error carrying the text of the exception that
    // ended it (a task that never ran because its runtime was dropped ends with std::future_error).
    T join() {
        TaskOutcome<T> outcome = future_.get();
        if (outcome.index() == 1) throw std::runtime_error(std::get<1>(outcome));
        if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(outcome));
    }

private:
    std::future<TaskOutcome<T>> future_;
};

// A multi-thread runtime for the blocking tasks of one context run: a fixed set of worker threads taking spawned
// tasks in order, and a signal facility whose waiters the runtime wakes when it is dropped. Dropping the runtime
// stops taking tasks (those never started are dropped), wakes every signal waiter and joins the workers.
class TaskRuntime {
public:
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    size_t worker_count() const { return worker_count_; }

    template <typename F>
    auto spawn(F body) -> TaskHandle<decltype(body())> {
        using T = decltype(body());
        auto task = std::make_shared<std::packaged_task<TaskOutcome<T>()>>(
            [body = std::move(body)]() mutable -> TaskOutcome<T> {
                try {
                    if constexpr (std::is_void_v<T>) {
                        body();
                        return TaskOutcome<T>(std::in_place_index<0>);
                    } else {
                        return TaskOutcome<T>(std::in_place_index<0>, body());
                    }
                } catch (...) {
                    return TaskOutcome<T>(std::in_place_index<1>, exception_text(std::current_exception()));
                }
            });
        TaskHandle<T> handle(task->get_future());
        enqueue([task] { (*task)(); });
        return handle;
    }

    // A registration for SIGINT with the runtime's signal facility. The process's handler for SIGINT is
    // installed by the first registration of the process and stays installed: from then on an interrupt never
    // ends the process; it wakes the listeners registered at that moment.
    class InterruptListener {
    public:
        // Waits for the first interrupt after the registration. True when it came; false when the runtime was
        // dropped first.
        bool recv();

    private:
        friend class TaskRuntime;
        InterruptListener(TaskRuntime& runtime, uint64_t seen) : runtime_(&runtime), seen_(seen) {}
        TaskRuntime* runtime_;
        uint64_t seen_;
    };
    // Registers at once, so that an interrupt that comes before the listener first waits is not lost.
    InterruptListener listen_for_interrupt();

private:
    friend struct RuntimeBuilder;
    TaskRuntime() = default;
    void enqueue(std::function<void()> job);
    static void* worker_main(void* runtime);
    void run_worker();
    void stop_workers();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<pthread_t> workers_;
    size_t worker_count_ = 0;
    int wake_fd_ = -1;  // eventfd written when the runtime is dropped
};

// SIGINT deliveries counted by the runtime's handler since it was installed (0 before).
uint64_t interrupts_seen();

}  // namespace parcelon
