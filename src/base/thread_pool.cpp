#include "base/thread_pool.h"

#include <algorithm>
#include <system_error>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace chenglan {

namespace {
void (*g_worker_exit)() = nullptr;
std::string g_helper_thread_name;

// The weight Linux's scheduler gives a thread of nice value 0 … 19; a thread's share of a core is its
// weight over the sum of the weights of the threads that want the core.
constexpr int NICE_WEIGHTS[20] = {1024, 820, 655, 526, 423, 335, 272, 215, 172, 137,
                                  110,  87,  70,  56,  45,  36,  29,  23,  18,  15};

pid_t own_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

int nice_of(pid_t tid) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno == 0 ? nice : 0;
}

// Lowers every thread of this process named `name` whose nice value is below `nice` to `nice`.
void lower_threads_named(const std::string& name, int nice) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string thread_name;
        if (!std::getline(comm, thread_name) || thread_name != name) {
            continue;
        }
        const auto tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        if (nice_of(tid) < nice) {
            setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice); // one that ended meanwhile is no matter
        }
    }
}
} // namespace

int worker_nice_step(std::size_t workers, unsigned cores) {
    const std::size_t per_core = (workers + std::max(cores, 1u) - 1) / std::max(cores, 1u);
    int step = LEAST_WORKER_NICE_STEP;
    while (step < 19 && per_core * NICE_WEIGHTS[step] > static_cast<std::size_t>(NICE_WEIGHTS[0])) {
        ++step;
    }
    return step;
}

void set_helper_thread_name(std::string name) {
    g_helper_thread_name = std::move(name);
}

void set_worker_exit_hook(void (*hook)()) {
    g_worker_exit = hook;
}

ThreadPool::ThreadPool(std::size_t workers, std::size_t count, WorkerPriority priority, Task task)
    : task_(std::move(task)), priority_(priority), count_(count) {
    std::size_t wanted = std::min(std::max<std::size_t>(workers, 1), count);
    if (priority_ == WorkerPriority::BelowCaller && wanted > 0) {
        const int step = worker_nice_step(wanted, std::thread::hardware_concurrency());
        worker_nice_ = std::min(nice_of(own_tid()) + step, 19);
        if (!g_helper_thread_name.empty()) {
            lower_threads_named(g_helper_thread_name, worker_nice_);
        }
    }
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
    // Each thread has its own nice value, so a worker lowers itself alone (and the threads libvips starts
    // from it, which inherit it). The policy stays the caller's: under the idle policy a worker got a core
    // only when no other thread wanted one, and a run beside a build or a browser stood still. What that
    // policy gave the window (a core at the very moment its thread wakes, not a slice later) did not show
    // in its answer to a click once the cost of measuring it was taken out.
    if (priority_ == WorkerPriority::BelowCaller) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()), worker_nice_);
    }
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

std::optional<ThreadPool::Completion>
ThreadPool::next_completed_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!finished_cv_.wait_until(lock, deadline, [this] { return !finished_.empty(); })) {
        return std::nullopt;
    }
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
