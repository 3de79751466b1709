// The run side of the panel: the posting operations through which a run changes the window, the log,
// and Start and Stop.
#include "app/task_panel.h"

#include "app/widgets.h"
#include "base/task_list.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidget>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace chenglan {

namespace {

// The run's view of the window: every call is a post to the panel. A run that ends in its preparation
// also writes its end message to the log, where it stays readable in full after the status has moved on.
class PanelRunView : public RunView {
public:
    PanelRunView(TaskPanel* panel, std::shared_ptr<const bool> preparation_failed)
        : panel_(panel), preparation_failed_(std::move(preparation_failed)) {}
    void log(const std::string& line) override { panel_->log(line); }
    void set_status(const std::string& text) override { panel_->set_status(text); }
    void set_progress(double percent) override { panel_->set_progress(percent); }
    void mark_row(const std::string& path, const std::string& status) override {
        panel_->mark_row(path, status);
    }
    void finish(const std::string& message) override {
        if (*preparation_failed_) {
            panel_->log(message);
        }
        panel_->finish(message);
    }

private:
    TaskPanel* panel_;
    std::shared_ptr<const bool> preparation_failed_; // written and read on the job thread only
};

// Wraps the job's preparation so that an error escaping it is noted before the runner reports it.
// A job without a preparation fails in the runner, so it counts as failed from the start.
std::shared_ptr<const bool> watch_preparation(RunJob& job) {
    auto failed = std::make_shared<bool>(!job.prepare);
    if (job.prepare) {
        job.prepare = [prepare = std::move(job.prepare), failed](const std::atomic<bool>& stop) {
            try {
                return prepare(stop);
            } catch (...) {
                *failed = true;
                throw;
            }
        };
    }
    return failed;
}

} // namespace

template <typename F> void TaskPanel::post(F&& step) {
    QMetaObject::invokeMethod(this, std::forward<F>(step), Qt::QueuedConnection);
}

// ---------------------------------------------------------------- posting

void TaskPanel::log(const std::string& text) {
    // Lines wait in a buffer that one posted step appends at once: a long run logs tens of thousands of
    // lines, and appending them one by one would keep the UI thread busy for seconds.
    bool first = false;
    {
        std::lock_guard lock(log_mutex_);
        first = pending_log_.isEmpty();
        pending_log_ << QString::fromStdString(text);
    }
    if (first) {
        post([this] { flush_log(); });
    }
}

void TaskPanel::flush_log() {
    QStringList lines;
    {
        std::lock_guard lock(log_mutex_);
        lines.swap(pending_log_);
    }
    if (lines.isEmpty()) {
        return;
    }
    log_text->appendPlainText(lines.join(QLatin1Char('\n')));
    QScrollBar* bar = log_text->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TaskPanel::set_status(const std::string& text) {
    post([this, t = QString::fromStdString(text)] { status_label->set_text(t); });
}

void TaskPanel::set_progress(double value) {
    double clamped = clamp_progress(value);
    post([this, clamped] { apply_progress(clamped); });
}

void TaskPanel::apply_progress(double value) {
    progress_var_ = value;
    progress_bar->setValue(static_cast<int>(std::lround(value)));
}

void TaskPanel::mark_row(const std::string& path, const std::string& status) {
    post([this, path, s = QString::fromStdString(status)] {
        // The key is looked up only now, so the mark follows the list as it is at this moment.
        auto found = path_to_iid.find(task_key(path));
        if (found == path_to_iid.end() || row_paths.count(found->second) == 0) {
            return;
        }
        QTreeWidgetItem* row = found->second;
        if (row->columnCount() > status_column_) {
            row->setText(status_column_, s);
        }
    });
}

void TaskPanel::finish(const std::string& message) {
    post([this, m = QString::fromStdString(message)] {
        status_label->set_text(m);
        btn_start->setEnabled(true);
        btn_stop->setEnabled(false);
        running_ = false;
    });
}

void TaskPanel::reset_row_status(const QString& text) {
    for (int i = 0, n = tree->topLevelItemCount(); i < n; ++i) {
        tree->topLevelItem(i)->setText(status_column_, text);
    }
}

void TaskPanel::clear_log() {
    log_text->clear();
}

// ---------------------------------------------------------------- run control

void TaskPanel::start() {
    if (running_) {
        return; // Start is disabled while a run is on; a programmatic call changes nothing either
    }
    std::string out_dir = out_entry->text().trimmed().toStdString();
    if (std::optional<std::string> refusal = check_start(task_items, out_dir, config_.run_texts.empty_list)) {
        show_message(QMessageBox::Critical, "错误", QString::fromStdString(*refusal));
        return;
    }

    // The previous job thread has posted its finish and is ending or ended.
    if (job_thread_.joinable()) {
        job_thread_.join();
    }
    stop_event_.store(false);
    running_ = true;
    btn_start->setEnabled(false);
    btn_stop->setEnabled(true);
    apply_progress(0.0);
    reset_row_status(QString::fromUtf8(STATUS_PENDING));
    clear_log();
    set_status("准备中…");

    RunJob job;
    try {
        if (!capture_run) {
            throw std::runtime_error("没有可运行的任务");
        }
        job = capture_run();
        // The report goes into the folder just checked and created, whatever the capture holds.
        job.out_dir = out_dir;
    } catch (const std::exception& e) {
        end_before_running(std::string("准备失败：") + (*e.what() ? e.what() : "未知错误"));
        return;
    } catch (...) {
        end_before_running("准备失败：未知错误");
        return;
    }
    try {
        std::shared_ptr<const bool> preparation_failed = watch_preparation(job);
        job_thread_ = std::thread([this, job = std::move(job), preparation_failed] {
            PanelRunView view(this, preparation_failed);
            run_job(config_.run_texts, job, view, stop_event_);
        });
    } catch (const std::system_error& e) {
        end_before_running(std::string("准备失败：") + e.what());
    }
}

void TaskPanel::end_before_running(const std::string& message) {
    log(message);
    finish(message);
}

void TaskPanel::stop() {
    stop_event_.store(true);
    set_status("正在停止…");
}

void TaskPanel::shut_down() {
    stop_event_.store(true);
    if (job_thread_.joinable()) {
        job_thread_.join();
    }
}

} // namespace chenglan
