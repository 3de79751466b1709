#include "app/run_controller.h"

#include "base/fs_utils.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/task_list.h"
#include "base/text.h"

#include <QMetaObject>

#include <filesystem>

#include <stdexcept>
#include <system_error>

namespace chenglan {

RunController::RunController(RunTexts texts, QObject* parent) : QObject(parent), texts_(std::move(texts)) {}

RunController::~RunController() {
    shut_down();
}

template <typename F> void RunController::post(F&& step) {
    QMetaObject::invokeMethod(this, std::forward<F>(step), Qt::QueuedConnection);
}

// ---------------------------------------------------------------- posting

void RunController::log(const std::string& line) {
    // Lines wait in a buffer that one posted step hands over at once: a long run logs tens of thousands of
    // lines, and showing them one by one would keep the UI thread busy for seconds.
    bool first = false;
    {
        std::lock_guard lock(log_mutex_);
        first = pending_log_.isEmpty();
        pending_log_ << QString::fromStdString(line);
    }
    if (first) {
        post([this] { flush_log(); });
    }
}

void RunController::flush_log() {
    QStringList lines;
    {
        std::lock_guard lock(log_mutex_);
        lines.swap(pending_log_);
    }
    if (!lines.isEmpty()) {
        emit logged(lines);
    }
}

void RunController::set_status(const std::string& text) {
    post([this, t = QString::fromStdString(text)] { emit status_changed(t); });
}

void RunController::set_progress(double percent) {
    double clamped = clamp_progress(percent);
    post([this, clamped] {
        progress_ = clamped;
        emit progress_changed(clamped);
    });
}

void RunController::mark_row(const std::string& path, const std::string& status) {
    // The row is looked up only when the step runs, so the mark follows the list as it is at that moment.
    post([this, path, s = QString::fromStdString(status)] { emit row_marked(path, s); });
}

void RunController::item_finished(const ItemResult& result, double seconds) {
    (void)seconds;
    if (!result.ok && !result.skipped) {
        post([this, path = result.in_file, m = QString::fromStdString(result.error.value_or(""))] {
            ++failures_;
            emit row_failed(path, m, failures_ == 1);
        });
        return;
    }
    if (!totals_text_ || !result.ok) {
        return;
    }
    post([this, path = result.in_file, in = result.bytes_in, out = result.bytes_out] {
        emit row_sized(path, in, out);
    });
}

void RunController::finish(const RunOutcome& outcome) {
    if (preparation_failed_.load()) {
        log(outcome.message);
    }
    const std::string shown = totals_text_ && outcome.done > 0
                                  ? then_sentence(outcome.message, totals_text_(outcome.bytes_in, outcome.bytes_out))
                                  : outcome.message;
    post([this, m = QString::fromStdString(shown), report = outcome.report_path] {
        running_ = false;
        report_path_ = report;
        emit finished(m);
    });
}

// ---------------------------------------------------------------- run control

namespace {

// Wraps the job's preparation so that an error escaping it is noted before the runner reports it.
// A job without a preparation fails in the runner, so it counts as failed from the start.
void watch_preparation(RunJob& job, std::atomic<bool>& failed) {
    failed.store(!job.prepare);
    if (job.prepare) {
        job.prepare = [prepare = std::move(job.prepare), &failed](const std::atomic<bool>& stop) {
            try {
                return prepare(stop);
            } catch (...) {
                failed.store(true);
                throw;
            }
        };
    }
}

} // namespace

std::optional<std::string> RunController::start(const std::vector<std::string>& task_items,
                                                const std::string& output_folder,
                                                const std::function<RunJob(const std::string&)>& capture) {
    if (running_) {
        return std::nullopt; // Start is disabled while a run is on; a programmatic call changes nothing
    }
    std::string out_dir(trim_blanks(output_folder));
    if (std::optional<std::string> refusal = check_start(task_items, out_dir, texts_.empty_list)) {
        return refusal;
    }

    // The previous job thread has posted its finish and is ending or ended.
    if (job_thread_.joinable()) {
        job_thread_.join();
    }
    stop_event_.store(false);
    preparation_failed_.store(false);
    running_ = true;
    progress_ = 0.0;
    report_path_.clear();
    failures_ = 0;
    emit started();
    set_status("准备中…");

    RunJob job;
    try {
        if (!capture) {
            throw std::runtime_error("没有可运行的任务");
        }
        job = capture(out_dir);
        // The report goes into the folder just checked and created.
        job.out_dir = out_dir;
        // The window answers at any worker count: its thread stays ahead of the workers.
        job.priority = WorkerPriority::BelowCaller;
    } catch (const std::exception& e) {
        end_before_running(std::string("准备失败：") + (*e.what() ? e.what() : "未知错误"));
        return std::nullopt;
    } catch (...) {
        end_before_running("准备失败：未知错误");
        return std::nullopt;
    }
    try {
        watch_preparation(job, preparation_failed_);
        job_thread_ = std::thread([this, job = std::move(job)] { run_job(texts_, job, *this, stop_event_); });
    } catch (const std::system_error& e) {
        preparation_failed_.store(false);
        end_before_running(std::string("准备失败：") + e.what());
    }
    return std::nullopt;
}

void RunController::end_before_running(const std::string& message) {
    log(message);
    RunOutcome outcome;
    outcome.message = message;
    finish(outcome);
}

void RunController::stop() {
    stop_event_.store(true);
    set_status("正在停止…");
}

void RunController::shut_down() {
    stop_event_.store(true);
    if (job_thread_.joinable()) {
        job_thread_.join();
    }
}

} // namespace chenglan
