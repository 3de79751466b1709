// A fixed set of worker threads that runs a known number of tasks and reports each task as it finishes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace chenglan {

// Called by every worker thread of every pool as it ends (an image library releases its per-thread
// buffers there rather than at thread exit). Set once at start-up, before any pool exists.
void set_worker_exit_hook(void (*hook)());

// The nice value every worker thread takes on Linux as it starts (below normal on Windows).
inline constexpr int WORKER_NICE = 10;
// Lowers the calling thread's scheduling priority to the workers'; each pool worker calls it first.
void lower_worker_priority();

// Runs task(0) … task(count - 1) on min(workers, count) threads (at least one when there is a task).
// Every task is queued at construction; threads take them in index order as they become free. The owner
// collects finished tasks in the order they finish with next_completed(). Each task runs at most once.
class ThreadPool {
public:
    using Task = std::function<void(std::size_t index)>;

    struct Completion {
        std::size_t index = 0;
        std::exception_ptr error; // what the task threw, if it threw
    };

    // Throws std::system_error only when not a single thread can be started.
    ThreadPool(std::size_t workers, std::size_t count, Task task);
    // Tasks not yet begun are abandoned; running ones finish before the destructor returns.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Blocks until a task not reported before has finished. Call at most `count` times.
    Completion next_completed();
    // Waits for the threads to end; they end once the queue is empty (or abandoned).
    void join();
    std::size_t thread_count() const { return threads_.size(); }

private:
    void worker_loop();

    Task task_;
    std::size_t count_;
    std::size_t next_index_ = 0;
    bool abandoned_ = false;
    std::deque<Completion> finished_;
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    std::vector<std::thread> threads_;
};

} // namespace chenglan
