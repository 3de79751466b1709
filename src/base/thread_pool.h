// A fixed set of worker threads that runs a known number of tasks and reports each task as it finishes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace chenglan {

// Called by every worker thread of every pool as it ends (an image library releases its per-thread
// buffers there rather than at thread exit). Set once at start-up, before any pool exists.
void set_worker_exit_hook(void (*hook)());

// How a pool's workers are scheduled beside the thread that starts the pool. Each front end says which it
// wants: the window keeps its own thread ahead of the work, the command line runs as it was started.
enum class WorkerPriority {
    AsStarted,   // the starting thread's priority and policy, whatever they are (nice, chrt)
    BelowCaller, // worker_nice_step() nice values below the starting thread, in its policy
};

// The least step of a BelowCaller worker's nice value above its caller's.
inline constexpr int LEAST_WORKER_NICE_STEP = 3;
// How many nice values BelowCaller workers run above the thread that starts them: the least step, from
// LEAST_WORKER_NICE_STEP up, at which the workers that share one core (`workers` spread over `cores`;
// 0 cores: unknown, taken as one) weigh together no more than that thread, in the weights Linux gives
// nice values (each step a fifth less). The window's thread then keeps at least half a core against any
// number of workers, and a run beside busy programs of the window's level still gets a third to a half
// of what it would get alone: 3 for one worker a core, 10 for 16 workers on two cores.
int worker_nice_step(std::size_t workers, unsigned cores);

// A library that keeps threads of its own and reuses them for work the workers hand it (libvips names
// them "libvips worker") may have started some of them from another thread, before the run: at start-up,
// from the window's. A BelowCaller pool lowers the threads of this name too, as it starts, so that no
// part of a worker's work runs at the window's level. Set once at start-up, before any pool exists;
// empty (the default) for none.
void set_helper_thread_name(std::string name);

// Runs task(0) … task(count - 1) on min(workers, count) threads (at least one when there is a task), each
// brought to `priority` against the constructing thread before it takes a task.
// Every task is queued at construction; threads take them in index order as they become free. The owner
// collects finished tasks in the order they finish with next_completed_until(). Each task runs at most once.
class ThreadPool {
public:
    using Task = std::function<void(std::size_t index)>;

    struct Completion {
        std::size_t index = 0;
        std::exception_ptr error; // what the task threw, if it threw
    };

    // Throws std::system_error only when not a single thread can be started.
    ThreadPool(std::size_t workers, std::size_t count, WorkerPriority priority, Task task);
    // Tasks not yet begun are abandoned; running ones finish before the destructor returns.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Waits until a task not reported before has finished, giving up at `deadline`: nullopt when no task
    // finished by then. Gives at most `count` completions.
    std::optional<Completion> next_completed_until(std::chrono::steady_clock::time_point deadline);
    // Waits for the threads to end; they end once the queue is empty (or abandoned).
    void join();

private:
    void worker_loop();

    Task task_;
    WorkerPriority priority_;
    int worker_nice_ = 0; // what BelowCaller workers set
    std::size_t count_;
    std::size_t next_index_ = 0;
    bool abandoned_ = false;
    std::deque<Completion> finished_;
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    std::vector<std::thread> threads_;
};

} // namespace chenglan
