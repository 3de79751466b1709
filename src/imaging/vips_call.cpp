#include "imaging/vips_call.h"

#include "base/job_types.h"

#include <cctype>
#include <condition_variable>
#include <mutex>

namespace chenglan {

namespace {

// Shared and exclusive holds; a waiting exclusive hold stops new shared ones from starting, so that a
// failed item is not kept waiting by a steady stream of other workers' calls.
class WorkLock {
public:
    void lock_shared() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !writer_ && writers_waiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        std::lock_guard lock(mutex_);
        if (--readers_ == 0) {
            changed_.notify_all();
        }
    }
    void lock() {
        std::unique_lock lock(mutex_);
        ++writers_waiting_;
        changed_.wait(lock, [this] { return !writer_ && readers_ == 0; });
        --writers_waiting_;
        writer_ = true;
    }
    void unlock() {
        std::lock_guard lock(mutex_);
        writer_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
};

WorkLock& work_lock() {
    static WorkLock lock;
    return lock;
}

// What this thread holds: nested calls share the outer call's hold instead of taking another, which
// would deadlock behind a waiting exclusive hold.
thread_local int t_shared_depth = 0;
thread_local bool t_exclusive = false;

struct SharedHold {
    SharedHold() {
        if (t_shared_depth++ == 0) {
            work_lock().lock_shared();
        }
    }
    ~SharedHold() {
        if (--t_shared_depth == 0) {
            work_lock().unlock_shared();
        }
    }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
};

// Trades this thread's shared hold (if any) for the exclusive one, and back when it ends.
struct ExclusiveHold {
    int saved_depth;
    ExclusiveHold() : saved_depth(t_shared_depth) {
        if (saved_depth > 0) {
            work_lock().unlock_shared();
            t_shared_depth = 0;
        }
        work_lock().lock();
        t_exclusive = true;
    }
    ~ExclusiveHold() {
        t_exclusive = false;
        work_lock().unlock();
        if (saved_depth > 0) {
            work_lock().lock_shared();
            t_shared_depth = saved_depth;
        }
    }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
};

} // namespace

std::string vips_message_text(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text.empty() ? std::string("图像处理失败") : text;
}

namespace {

void stop_if_asked(VipsImage* image, VipsProgress*, gpointer stop) {
    if (static_cast<const std::atomic<bool>*>(stop)->load()) {
        vips_image_set_kill(image, TRUE);
    }
}

} // namespace

vips::VImage stoppable(const vips::VImage& img, const std::atomic<bool>& stop) {
    // Progress is what makes libvips report each computed piece ("eval"), where the flag is looked at.
    vips_image_set_progress(img.get_image(), TRUE);
    g_signal_connect(img.get_image(), "eval", G_CALLBACK(stop_if_asked),
                     const_cast<std::atomic<bool>*>(&stop));
    return img;
}

namespace detail {

void run_vips_work(const std::function<void()>& work, bool want_message, bool alone) {
    if (t_exclusive) {
        // Inside a repeat: the outer call reads the buffer.
        work();
        return;
    }
    if (!alone) {
        SharedHold hold;
        try {
            work();
            return;
        } catch (const vips::VError&) {
            if (!want_message) {
                throw;
            }
        }
    }
    std::string message;
    {
        ExclusiveHold hold;
        vips_error_clear();
        try {
            work();
            vips_error_clear();
            return;
        } catch (const vips::VError& e) {
            message = vips_message_text(e.what());
            vips_error_clear();
        } catch (...) {
            vips_error_clear();
            throw;
        }
    }
    throw ItemError(message);
}

} // namespace detail

} // namespace chenglan
