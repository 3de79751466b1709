#include "app/task_admitter.h"

#include <QMetaObject>
#include <QTimer>

namespace chenglan {

namespace {

// How often found rows are handed to the UI thread while a walk goes on. The UI takes them only when it
// is free, so a busy window gets fewer, larger batches instead of a backlog.
constexpr int HAND_OVER_MS = 40;

// Thrown from inside a walk to end it between two files rather than at the next folder.
struct Cancelled {};

} // namespace

TaskAdmitter::TaskAdmitter(AdmissionWalk walk, RowValues row_values, QObject* parent)
    : QObject(parent), walk_(std::move(walk)), row_values_(std::move(row_values)) {
    hand_over_timer_ = new QTimer(this);
    hand_over_timer_->setInterval(HAND_OVER_MS);
    connect(hand_over_timer_, &QTimer::timeout, this, [this] { hand_over(); });
}

TaskAdmitter::~TaskAdmitter() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        ++generation_;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TaskAdmitter::submit(std::vector<std::string> paths) {
    ++outstanding_;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(paths), generation_.load()});
    }
    wake_.notify_one();
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
    if (!hand_over_timer_->isActive()) {
        hand_over_timer_->start();
    }
}

void TaskAdmitter::cancel_all() {
    std::lock_guard lock(mutex_);
    ++generation_;
    found_.clear();
    // Queued requests stay queued: the walk thread ends each at once and reports it, so that busy()
    // counts down the same way for every request.
}

void TaskAdmitter::run() {
    for (;;) {
        Request req;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (quit_) {
                return;
            }
            req = std::move(queue_.front());
            queue_.pop_front();
        }
        handle(req);
        QMetaObject::invokeMethod(
            this, [this] { request_done(); }, Qt::QueuedConnection);
    }
}

void TaskAdmitter::handle(const Request& req) {
    auto stopped = [this, &req] { return generation_.load() != req.generation; };
    stream_task_paths(req.paths, walk_, {}, stopped, [&](AdmittedPath admitted) {
        if (stopped()) {
            throw Cancelled{};
        }
        TaskRow row{std::move(admitted.path), std::move(admitted.key), {}};
        if (row_values_) {
            row.texts = row_values_(row.path);
        }
        std::lock_guard lock(mutex_);
        if (!stopped()) {
            found_.push_back(std::move(row));
        }
    });
}

std::vector<TaskRow> TaskAdmitter::take_rows() {
    std::vector<TaskRow> rows;
    std::lock_guard lock(mutex_);
    rows.swap(found_);
    return rows;
}

void TaskAdmitter::hand_over() {
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        waiting = !found_.empty();
    }
    if (waiting) {
        emit rows_ready();
    }
}

void TaskAdmitter::request_done() {
    hand_over();
    if (--outstanding_ == 0) {
        hand_over_timer_->stop();
        emit idle();
    }
}

} // namespace chenglan
