#include "base/thread_pool.h"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace chenglan {

namespace {
void (*g_worker_exit)() = nullptr;
} // namespace

// Workers give way to the window and to the user's other programs: a run on every core must leave the
// desktop answering. On Linux each thread has its own policy and nice value, so this lowers this worker
// alone (and the threads libvips starts from it, which inherit both).
//
// A nice value alone is not enough: the scheduler lets a running thread finish its slice before a thread
// that wakes takes the core, so every wake-up of the window, the X server or any desktop program waits up
// to a scheduler tick behind a worker, and a program that talks to the X server in many round trips
// (a screenshot tool, a toolkit syncing with the server) is slowed by that tick at every one. A thread of
// the idle policy is taken off the core as soon as any other thread wakes. The nice value stays for
// systems that refuse the idle policy.
void lower_worker_priority() {
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__linux__)
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), WORKER_NICE);
    const sched_param idle{};
    sched_setscheduler(0, SCHED_IDLE, &idle); // 0: the calling thread
#endif
}

void set_worker_exit_hook(void (*hook)()) {
    g_worker_exit = hook;
}

ThreadPool::ThreadPool(std::size_t workers, std::size_t count, Task task)
    : task_(std::move(task)), count_(count) {
    std::size_t wanted = std::min(std::max<std::size_t>(workers, 1), count);
    threads_.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            threads_.emplace_back(&ThreadPool::worker_loop, this);
        } catch (const std::system_error&) {
            // Fewer threads only make the run slower; none at all means nothing would ever run.
            if (threads_.empty()) {
                throw;
            }
            break;
        }
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    join();
}

void ThreadPool::worker_loop() {
    lower_worker_priority();
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            if (abandoned_ || next_index_ >= count_) {
                break;
            }
            index = next_index_++;
        }
        Completion done{index, nullptr};
        try {
            task_(index);
        } catch (...) {
            done.error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(done));
        }
        finished_cv_.notify_one();
    }
    if (g_worker_exit != nullptr) {
        g_worker_exit();
    }
}

ThreadPool::Completion ThreadPool::next_completed() {
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [this] { return !finished_.empty(); });
    Completion done = std::move(finished_.front());
    finished_.pop_front();
    return done;
}

void ThreadPool::join() {
    for (std::thread& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

} // namespace chenglan
