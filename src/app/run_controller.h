// A tab's run as the window sees it: Start's checks, the job thread, Stop, and the run's view of the
// window. Every RunView call may come from the job thread; each is posted to the UI thread, where it
// runs in posting order and becomes one of the signals below. A post never waits.
//
//   started → status "准备中…" → log lines, statuses, progress, row marks … → finished(message)
//
// The panel listens: it resets its rows, log and buttons on `started`, marks rows on `row_marked` and
// gives Start back on `finished`. The controller knows no widget.
#pragma once

#include "app/folder_tally.h"
#include "base/job_runner.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace chenglan {

class RunController : public QObject, public RunView {
    Q_OBJECT

public:
    explicit RunController(RunTexts texts, QObject* parent = nullptr);
    ~RunController() override; // shut_down()

    const RunTexts& texts() const { return texts_; }

    // ---- UI thread ----
    // Start: the checks (an empty list, an empty output folder, a folder that cannot be created) give the
    // refusal's text and change nothing. Accepted: the stop flag is cleared, `started` is emitted, the
    // status "准备中…" posted, `capture` (which copies the list and the settings, with the output folder
    // that was checked and created: the panel's text is not read again) called and the job
    // thread started; a capture that throws ends the run at once with "准备失败：{message}". While a run
    // is on, nothing happens. The workers run below the window's thread (WorkerPriority::BelowCaller).
    std::optional<std::string> start(const std::vector<std::string>& task_items,
                                     const std::string& output_folder,
                                     const std::function<RunJob(const std::string& out_dir)>& capture);
    void stop(); // sets the stop flag and posts "正在停止…"
    // For window close: asks the run to stop and waits for the job thread; running items finish,
    // unstarted ones are skipped, so no output is left half-written.
    void shut_down();
    // True from an accepted Start until its finish has run on the UI thread.
    bool running() const { return running_; }
    // The progress as last shown, 0 to 100.
    double progress() const { return progress_; }
    const std::atomic<bool>& stop_event() const { return stop_event_; }
    // Items of the current (or last) run that failed, as counted by the UI thread so far.
    int failures() const { return failures_; }
    // The error report the last finished run wrote; empty while a run is on and when it wrote none.
    const std::string& report_path() const { return report_path_; }
    // The end text's last part that gives way first where the status has no room for all of it (the
    // run's totals); empty when the end text has none.
    const QString& end_totals() const { return end_totals_; }

    // ---- RunView: any thread, posted ----
    void log(const std::string& line) override;
    void set_status(const std::string& text) override;
    void set_progress(double percent) override; // clamped when called
    void mark_row(const std::string& path, bool done) override;
    void finish(const RunOutcome& outcome) override; // status, Start enabled, Stop disabled
    // Job thread: a failure becomes row_failed; a done item's sizes go to its row and the run's totals
    // (when sizes are shown).
    void item_finished(const ItemResult& result, double seconds) override;
    // Job thread: the run's pace (run_pace.h) once it can be told, for the progress bar.
    void counted(std::size_t processed, std::size_t total, double seconds) override;

    // ---- Set once, before any run ----
    // Shows what each done item's files came to: its row gets its sizes (`row_sized`), and the end text
    // gets `totals_text` of the done items' sizes added.
    void show_sizes(std::function<std::string(std::uint64_t in, std::uint64_t out)> totals_text) {
        totals_text_ = std::move(totals_text);
    }

signals:
    void started();                        // a Start was accepted; progress is 0 again
    void logged(const QStringList& lines); // lines for the end of the log, in order
    void status_changed(const QString& text);
    void progress_changed(double percent);
    void row_marked(const std::string& path, const QString& status);
    void row_sized(const std::string& path, quint64 bytes_in, quint64 bytes_out);
    // A failed item's message, after its row was marked; `first` for the run's first failure.
    void row_failed(const std::string& path, const QString& message, bool first);
    // A folder item's images so far: once when the run's work is listed, then after each of them.
    void folder_counted(const FolderCount& folder);
    // Items a second and the time left ("每秒 3.2 个，约剩 1 分 20 秒"), and the time left alone for where
    // there is little room; both empty while the pace cannot be told.
    void pace_changed(const QString& whole, const QString& time_left);
    void finished(const QString& message); // running() is false again

private:
    template <typename F> void post(F&& step);
    void flush_log();
    void end_before_running(const std::string& message); // a failed capture: logged and finished

    RunTexts texts_;
    std::atomic<bool> stop_event_{false};
    bool running_ = false;
    double progress_ = 0.0;
    int failures_ = 0;
    std::thread job_thread_;
    // Set on the job thread when the preparation throws; the end message then also goes to the log, where
    // it stays readable in full after the status has moved on.
    std::atomic<bool> preparation_failed_{false};
    std::mutex log_mutex_;
    QStringList pending_log_; // lines logged but not yet handed over, guarded by log_mutex_
    std::function<std::string(std::uint64_t, std::uint64_t)> totals_text_;
    std::string report_path_; // UI thread
    QString end_totals_;      // UI thread
    // The folder items' counts of the current run: made when its work is listed, counted on the job
    // thread.
    std::vector<std::string> task_items_; // as Start was given them
    FolderTally folders_;
};

} // namespace chenglan
