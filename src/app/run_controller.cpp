#include "app/run_controller.h"

#include "app/path_display.h"

#include "base/fs_utils.h"
#include "base/paths.h"
#include "base/run_pace.h"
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

void RunController::mark_row(const std::string& path, bool done) {
    // The row is looked up only when the step runs, so the mark follows the list as it is at that moment.
    post([this, path, s = QString::fromUtf8(done ? STATUS_DONE : STATUS_FAILED)] {
        emit row_marked(path, s);
    });
}

void RunController::item_finished(const ItemResult& result, double seconds) {
    (void)seconds;
    if (result.skipped) {
        return;
    }
    if (!result.ok) {
        post([this, path = result.in_file, m = QString::fromStdString(result.error.value_or(""))] {
            ++failures_;
            emit row_failed(path, m, failures_ == 1);
        });
    } else if (totals_text_) {
        post([this, path = result.in_file, in = result.bytes_in, out = result.bytes_out] {
            emit row_sized(path, in, out);
        });
    }
    for (std::size_t at : folders_.count(result.in_file, result.ok, result.bytes_in, result.bytes_out)) {
        post([this, folder = folders_.folders()[at]] { emit folder_counted(folder); });
    }
}

void RunController::counted(std::size_t processed, std::size_t total, double seconds) {
    QString whole, left;
    if (std::optional<Pace> pace = run_pace(processed, total, seconds)) {
        whole = QString::fromStdString(pace_text(*pace));
        left = QString::fromStdString(time_left_text(pace->seconds_left));
    }
    post([this, whole, left] { emit pace_changed(whole, left); });
}

void RunController::finish(const RunOutcome& outcome) {
    if (preparation_failed_.load()) {
        log(outcome.message);
    }
    const std::string totals =
        totals_text_ && outcome.done > 0 ? totals_text_(outcome.bytes_in, outcome.bytes_out) : "";
    const std::string shown = totals.empty() ? outcome.message : then_sentence(outcome.message, totals);
    // Folders with failures are told again once the report is known, so that their rows point to it.
    std::vector<FolderCount> failed_folders;
    for (const FolderCount& folder : folders_.folders()) {
        if (folder.failed > 0) {
            failed_folders.push_back(folder);
        }
    }
    post([this, m = QString::fromStdString(shown), t = QString::fromStdString(totals),
          report = outcome.report_path, failed_folders = std::move(failed_folders)] {
        running_ = false;
        end_totals_ = t;
        report_path_ = report;
        for (const FolderCount& folder : failed_folders) {
            emit folder_counted(folder);
        }
        emit finished(m);
    });
}

// ---------------------------------------------------------------- run control

namespace {

// Wraps the job's preparation so that an error escaping it is noted before the runner reports it, and
// the work it lists is handed to `listed` on the job thread. A job without a preparation fails in the
// runner, so it counts as failed from the start.
void watch_preparation(RunJob& job, std::atomic<bool>& failed,
                       std::function<void(const std::vector<WorkItem>&)> listed) {
    failed.store(!job.prepare);
    if (job.prepare) {
        job.prepare = [prepare = std::move(job.prepare), &failed,
                       listed = std::move(listed)](const std::atomic<bool>& stop) {
            std::vector<WorkItem> work;
            try {
                work = prepare(stop);
            } catch (...) {
                failed.store(true);
                throw;
            }
            listed(work);
            return work;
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
    end_totals_.clear();
    task_items_ = task_items;
    folders_ = FolderTally();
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
        watch_preparation(job, preparation_failed_, [this](const std::vector<WorkItem>& work) {
            // Job thread: the folder rows learn how many images stand behind them before any finishes.
            folders_ = FolderTally(task_items_, work);
            for (const FolderCount& folder : folders_.folders()) {
                if (folder.total > 0) {
                    post([this, folder] { emit folder_counted(folder); });
                }
            }
        });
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
