// The batch task panel both tabs are built from: toolbar, task list (also the drop zone), output folder
// row, a slot for the tab's settings frame, the hideable log and the bottom bar with the run controls.
//
// One class configured by a PanelConfig (panel_configs.h holds both tabs' tables), composed of the task
// list's model (task_list_model.h) shown in a list view, the admission that fills it off the UI thread
// (task_admitter.h), and the run controller (run_controller.h). A tab adds:
//   - its settings frame:           panel->set_settings_frame(frame)
//   - its default output rule:      panel->default_output_rule = [..] { panel->set_output_folder(..); }
//                                   (called after every change of the list, only while !user_set_output;
//                                   while a long add goes on, a few times a second and once at its end)
//   - its run:                      panel->capture_run = [..](const std::string& out_dir) { return
//   RunJob{..}; }
//                                   (called on the UI thread once Start's checks passed, with the output
//                                   folder Start checked and created; copies the list and the settings
//                                   record and binds them into the two callables)
// and forwards its own shut_down() to panel->shut_down(). The panel is the tab's page (its `frame`).
//
// The converter's capture (converter_tab.cpp):
//   RunJob ImageConverterTab::capture_run(const std::string& out_dir) {
//       return make_conversion_job(panel->task_items(), snapshot_settings(out_dir), planner_);
//   }
// make_conversion_job (conversion_run.h) binds prepare_conversion and convert_one_file to the copies.
// The runner marks rows through the controller's mark_row() for every finished item.
#pragma once

#include "app/run_controller.h"
#include "app/task_admitter.h"
#include "app/task_list_model.h"
#include "base/job_runner.h"
#include "base/task_list.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QItemSelectionModel;
class QLabel;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeView;
class QUrl;

namespace chenglan {

class ElidingLabel;

struct FileFilter {
    QString name;     // "图片"
    QString patterns; // "*.jpg;*.png"
};

struct PanelConfig {
    QString add_files_text;  // toolbar's first button
    QString list_title;      // title of the task list frame
    QString add_files_title; // add-files dialog
    std::vector<FileFilter> add_files_filters;
    QString add_dir_title;            // add-folder dialog
    std::vector<PanelColumn> columns; // the last one is the row status
    // Texts of a new row for every column but the status, from the item path. Runs off the UI thread.
    std::function<std::vector<std::string>(const std::string& item)> row_values;
    // Admission: a cleaned, existing path → the items it gives (the path itself, archives under a
    // folder…), streamed as they are found. Runs off the UI thread.
    AdmissionWalk admit;
    QString count_format; // count text of a non-empty list, "{n}" = number of items
    QString start_text;   // Start button
    RunTexts run_texts;   // what the run says (job_runner.h)
    // Set: each done item's sizes go to the list's "size" column and the run's totals, made by this, after
    // its end text.
    std::function<std::string(std::uint64_t bytes_in, std::uint64_t bytes_out)> totals_text;
};

class TaskPanel : public QWidget {
    Q_OBJECT

public:
    explicit TaskPanel(PanelConfig config, QWidget* parent = nullptr);
    ~TaskPanel() override; // shut_down()

    const PanelConfig& config() const { return config_; }

    // ---- Supplied by the tab ----
    std::function<void()> default_output_rule;
    std::function<RunJob(const std::string& out_dir)> capture_run;
    void set_settings_frame(QWidget* frame); // grid row 3
    // A check box of the tab's on the log toggle's row, to its right (it shows or hides part of the tab).
    void add_toggle(QCheckBox* toggle);
    // Tab walks the page in reading order: toolbar, list, output row, the settings frame's controls in
    // the order they were made, log toggle, log, bottom bar. A tab that rebuilds controls calls it again.
    void refresh_tab_order();

    // ---- Test seams: message boxes, dialogs and the file manager can be replaced ----
    // kind is QMessageBox::Critical for refusals ("错误") and Information for hints ("提示").
    std::function<void(QMessageBox::Icon kind, const QString& title, const QString& text)> message_hook;
    std::function<QStringList(const QString& title, const QString& filter)> open_files_dialog;
    std::function<QString(const QString& title)> choose_dir_dialog;
    // Both answer whether the desktop took the request; a refusal is told in an information box.
    std::function<bool(const std::string& folder)> folder_opener;
    std::function<bool(const QUrl& url)> url_opener; // the error report; QDesktopServices::openUrl
    // A run that took longer than `end_notice_after_ms` and ends while the window is not the active one
    // calls for attention (QApplication::alert: the taskbar entry flashes).
    qint64 end_notice_after_ms = 60'000;
    std::function<void(QWidget* window)> end_notice;

    // ---- The parts: the list's model and selection, the run ----
    TaskListModel* model() const { return model_; }
    QItemSelectionModel* selection() const;
    RunController* controller() const { return controller_; }

    // ---- State, UI thread ----
    std::vector<std::string> task_items() const { return model_->items(); } // as admitted, in adding order
    bool user_set_output() const { return user_set_output_; } // set by the folder dialog and output drops
    std::string output_folder() const;
    void set_output_folder(const std::string& folder); // does not touch user_set_output
    bool show_log() const;
    QString count_text() const;
    QString status_text() const;
    QString log_contents() const;
    // True while added paths are still being looked at; their rows arrive in batches meanwhile.
    bool adding() const { return admitter_->busy(); }
    // True from an accepted Start until its finish has run.
    bool running() const { return controller_->running(); }

    // ---- Editing, UI thread ----
    void add_file();
    void add_dir();
    // Admits the paths in the background, behind any adding still going on; replace=true first empties
    // the list and drops what earlier adds have not yet listed. `adding_finished` follows.
    void add_paths(const std::vector<std::string>& paths, bool replace = false);
    void remove_selected();
    void clear_list(); // also drops what earlier adds have not yet listed
    void refresh_count();
    void refresh_default_output(); // runs default_output_rule unless user_set_output
    void pick_output_dir();
    void open_output_dir();
    void open_error_report();            // the last run's report, with the desktop's viewer for text
    void toggle_log();                   // follows the log toggle's state
    void on_drop(const QMimeData& data); // list: replaces the list
    void on_drop_output_dir(const QMimeData& data); // output entry: first folder, or a file's folder
    static std::vector<std::string> dropped_paths(const QMimeData& data);

    // ---- Run, UI thread ----
    // Start while paths are still being added waits for them, so that the run takes the whole list.
    void start();
    void stop();
    void shut_down();

    // ---- Widgets ----
    QPushButton* btn_add_files;
    QPushButton* btn_add_dir;
    QPushButton* btn_remove;
    QPushButton* btn_clear;
    QLabel* count_label;
    QGroupBox* list_frame;
    QTreeView* tree;
    QGroupBox* output_frame;
    QLineEdit* out_entry;
    QPushButton* btn_pick_output;
    QWidget* settings_slot;
    QCheckBox* log_toggle;
    QHBoxLayout* toggle_row; // the log toggle, then the tab's own toggles
    QWidget* log_row;        // holds log_frame with its spacing; hidden while the log is off
    QGroupBox* log_frame;
    QPlainTextEdit* log_text;
    QPushButton* btn_start;
    QPushButton* btn_stop;
    QPushButton* btn_open;
    QWidget* report_slot; // holds btn_report with its spacing; shown after a run that wrote a report
    QPushButton* btn_report;
    QProgressBar* progress_bar;
    ElidingLabel* status_label;

    // Tall enough to show the log at any time: its room is counted while it is hidden too, so the window
    // never has to crush the page when the log is switched on.
    QSize minimumSizeHint() const override;

signals:
    // Every path given to add_paths so far has been looked at and its rows are listed.
    void adding_finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_ui();
    void connect_parts();
    void init_dnd();
    void show_message(QMessageBox::Icon kind, const QString& title, const QString& text);
    void take_rows();
    void run_started();
    void append_log(const QStringList& lines);
    void run_finished(const QString& message);
    void show_folder_count(const FolderCount& folder);
    void fit_column(int column, const QString& text); // widens the column where the text needs it
    void show_pace(const QString& whole, const QString& time_left);

    PanelConfig config_;
    TaskListModel* model_;
    TaskAdmitter* admitter_;
    RunController* controller_;
    bool user_set_output_ = false;
    std::vector<QWidget*> extra_toggles_; // add_toggle's, in Tab order after the log toggle
    bool start_waiting_ = false;          // Start was pressed while paths were being added
    QElapsedTimer default_refreshed_;     // since the default output folder was last proposed
    QElapsedTimer run_clock_;             // since the last accepted Start
    bool default_output_stale_ = false;   // rows came since, during an add that goes on
};

} // namespace chenglan
