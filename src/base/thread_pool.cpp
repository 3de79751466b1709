#include "base/thread_pool.h"

#include <algorithm>
#include <system_error>

namespace chenglan {

namespace {
void (*g_worker_exit)() = nullptr;
} // namespace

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
