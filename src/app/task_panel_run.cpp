// The run side of the panel and its list's filling: what the admitter hands over, and how the widgets
// follow the run controller; Start and Stop.
#include "app/path_display.h"
#include "app/task_panel.h"

#include "app/widgets.h"
#include "base/fs_utils.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>

#include <cmath>

namespace chenglan {

namespace {

// How often the default output folder follows a list that is still filling.
constexpr qint64 DEFAULT_OUTPUT_EVERY_MS = 250;

} // namespace

void TaskPanel::take_rows() {
    if (model_->append(admitter_->take_rows()) == 0) {
        return;
    }
    refresh_count();
    // The proposal looks at every item: while a long add goes on it follows a few times a second, and
    // once more when the add ends.
    if (default_refreshed_.isValid() && default_refreshed_.elapsed() < DEFAULT_OUTPUT_EVERY_MS) {
        default_output_stale_ = true;
        return;
    }
    refresh_default_output();
}

void TaskPanel::connect_parts() {
    connect(admitter_, &TaskAdmitter::rows_ready, this, [this] { take_rows(); });
    connect(admitter_, &TaskAdmitter::idle, this, [this] {
        if (default_output_stale_) {
            refresh_default_output();
        }
        emit adding_finished();
        if (start_waiting_) {
            start_waiting_ = false;
            start();
        }
    });
    connect(controller_, &RunController::started, this, [this] { run_started(); });
    connect(controller_, &RunController::logged, this,
            [this](const QStringList& lines) { append_log(lines); });
    connect(controller_, &RunController::status_changed, this,
            [this](const QString& text) { status_label->set_text(text); });
    connect(controller_, &RunController::progress_changed, this,
            [this](double percent) { progress_bar->setValue(static_cast<int>(std::lround(percent))); });
    connect(controller_, &RunController::row_marked, this,
            [this](const std::string& path, const QString& status) { model_->mark(path, status); });
    connect(controller_, &RunController::row_sized, this,
            [this](const std::string& path, quint64 bytes_in, quint64 bytes_out) {
                if (model_->set_sizes(path, bytes_in, bytes_out)) {
                    fit_column(model_->size_column(),
                               model_->text_at(model_->row_of(path), model_->size_column()));
                }
            });
    connect(controller_, &RunController::row_failed, this,
            [this](const std::string& path, const QString& message, bool first) {
                model_->set_message(path, message);
                // The first failure opens the log, where every message of the run can be read.
                if (first && !log_toggle->isChecked()) {
                    log_toggle->setChecked(true);
                }
            });
    connect(controller_, &RunController::folder_counted, this,
            [this](const FolderCount& folder) { show_folder_count(folder); });
    connect(controller_, &RunController::pace_changed, this,
            [this](const QString& whole, const QString& time_left) { show_pace(whole, time_left); });
    connect(controller_, &RunController::finished, this,
            [this](const QString& message) { run_finished(message); });
}

void TaskPanel::run_started() {
    // Stop is enabled before Start goes grey, and takes the focus Start had: disabling the focused Start
    // first would pass the focus on to the next enabled button, "打开输出目录", and a second Space would
    // open the folder instead of stopping.
    bool start_had_focus = btn_start->hasFocus() || QApplication::focusWidget() == btn_start;
    btn_stop->setEnabled(true);
    if (start_had_focus) {
        btn_stop->setFocus(Qt::OtherFocusReason);
    }
    btn_start->setEnabled(false);
    report_slot->hide();
    progress_bar->setValue(0);
    show_pace(QString(), QString());
    run_clock_.start();
    model_->reset_statuses(QString::fromUtf8(STATUS_PENDING));
    model_->clear_sizes();
    log_text->clear();
}

void TaskPanel::append_log(const QStringList& lines) {
    log_text->appendPlainText(lines.join(QLatin1Char('\n')));
    QScrollBar* bar = log_text->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TaskPanel::show_folder_count(const FolderCount& folder) {
    const QString status = QString::fromStdString(folder.status_text());
    if (!model_->mark(folder.path, status)) {
        return; // the folder left the list during the run
    }
    if (folder.done > 0 && model_->set_sizes(folder.path, folder.bytes_in, folder.bytes_out)) {
        fit_column(model_->size_column(),
                   model_->text_at(model_->row_of(folder.path), model_->size_column()));
    }
    if (folder.failed > 0) {
        // While the run goes on the report is not written yet; the finish tells the folder again with it.
        const std::string& report = controller_->report_path();
        model_->set_message(folder.path,
                            report.empty() ? QString("其中 %1 个文件失败，原因见处理日志").arg(folder.failed)
                                           : QString("其中 %1 个文件失败，原因见错误报告：%2")
                                                 .arg(folder.failed)
                                                 .arg(QString::fromStdString(report)));
    }
    fit_column(model_->status_column(), status);
}

void TaskPanel::fit_column(int column, const QString& text) {
    // A count or a size may need more room than its column has: the column grows, the text is never cut.
    if (column < 0) {
        return;
    }
    const int wanted = tree->fontMetrics().horizontalAdvance(text) +
                       2 * tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 12;
    if (tree->header()->sectionSize(column) < wanted) {
        tree->header()->resizeSection(column, wanted);
    }
}

void TaskPanel::show_pace(const QString& whole, const QString& time_left) {
    // The bar shows the pace inside it while a run can tell it; where the whole text has no room, the time
    // left alone.
    const int room = progress_bar->width() - 2 * progress_bar->fontMetrics().averageCharWidth();
    const QString shown = progress_bar->fontMetrics().horizontalAdvance(whole) <= room ? whole : time_left;
    progress_bar->setFormat(shown);
    progress_bar->setTextVisible(!shown.isEmpty());
    progress_bar->setToolTip(whole);
    progress_bar->setAccessibleDescription(whole);
}

void TaskPanel::run_finished(const QString& message) {
    show_pace(QString(), QString());
    // A long run that ends while the user works elsewhere asks for attention.
    if (run_clock_.isValid() && run_clock_.elapsed() > end_notice_after_ms && !window()->isActiveWindow() &&
        end_notice) {
        end_notice(window());
    }
    // The cause comes first: where the status has no room for all of it, the totals give way.
    const QString& totals = controller_->end_totals();
    status_label->set_text(
        message, totals.isEmpty() || !message.endsWith(totals) ? -1 : message.size() - totals.size());
    bool stop_had_focus = btn_stop->hasFocus() || QApplication::focusWidget() == btn_stop;
    btn_start->setEnabled(true);
    if (stop_had_focus) {
        btn_start->setFocus(Qt::OtherFocusReason);
    }
    btn_stop->setEnabled(false);
    // The way to the report stays at hand next to the output folder until the next run starts.
    std::string report = controller_->report_path();
    // A stopped run writes no report: what lies there is an older run's.
    report_slot->setVisible(controller_->failures() > 0 && !controller_->stop_event().load() &&
                            !report.empty() && is_regular_file(report));
}

void TaskPanel::start() {
    if (adding()) {
        start_waiting_ = true;
        return;
    }
    // Cleaned of blanks by the controller, with the rule every text of the program is cleaned by.
    const std::string out_dir = out_entry->text().toStdString();
    if (std::optional<std::string> refusal = controller_->start(model_->items(), out_dir, capture_run)) {
        show_message(QMessageBox::Critical, "错误", QString::fromStdString(*refusal));
    }
}

void TaskPanel::stop() {
    controller_->stop();
}

void TaskPanel::shut_down() {
    controller_->shut_down();
}

} // namespace chenglan
