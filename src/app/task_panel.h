// The batch task panel both tabs are built from: toolbar, task list (also the drop zone), output folder
// row, a slot for the tab's settings frame, the hideable log and the bottom bar with the run controls.
//
// One class configured by a PanelConfig (panel_configs.h holds both tabs' tables). A tab adds:
//   - its settings frame:           panel->set_settings_frame(frame)
//   - its default output rule:      panel->default_output_rule = [..] { panel->set_output_folder(..); }
//                                   (called after every change of the list, only while !user_set_output)
//   - its run:                      panel->capture_run = [..] { return RunJob{..}; }
//                                   (called on the UI thread once Start's checks passed; copies the list
//                                   and the settings record and binds them into the two callables;
//                                   the panel sets RunJob::out_dir to the folder Start created)
// and forwards its own shut_down() to panel->shut_down(). The panel is the tab's page (its `frame`).
//
// The converter's capture, for instance (converter_tab.cpp):
//   RunJob ImageConverterTab::capture_run() {
//       controls.output_folder = panel->output_folder();
//       ConversionSettings settings = snapshot_conversion_settings(
//           controls, panel->task_items, resolve_workers(worker_combo->currentText().toStdString()));
//       return make_conversion_job(panel->task_items, std::move(settings), planner_);
//   }
// make_conversion_job (conversion_run.h) binds prepare_conversion and convert_one_file to the copies.
// Both tabs mark their rows through mark_row(); the runner calls it for every finished item.
#pragma once

#include "base/job_runner.h"

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace chenglan {

class ElidingLabel;

struct PanelColumn {
    std::string id; // "name", "kind", "location", "status"
    QString heading;
    int width = 100;    // pixels
    int min_width = 40; // pixels
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
    bool stretch = false; // takes a share of the list's extra width
};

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
    // Texts of a new row for every column but the status, from the item path.
    std::function<std::vector<std::string>(const std::string& item)> row_values;
    // Admission: a cleaned, existing path → the items it gives (the path itself, archives under a folder…).
    std::function<std::vector<std::string>(const std::string& path)> admit;
    QString count_format; // count text of a non-empty list, "{n}" = number of items
    QString start_text;   // Start button
    RunTexts run_texts;   // what the run says (job_runner.h)
};

// Width of n characters of the widget's font, as the toolkit's "n characters wide" sizes controls.
int char_width(const QWidget* widget, int n);

// A click anywhere on a read-only combo box leaves its list open: on the next idle moment the list is
// opened unless it is already shown. An editable box keeps clicks on its text for the entry (placing the
// cursor, taking the typing) and opens its list from the arrow. Bind a box after making it editable.
void bind_combobox_click_to_post(QComboBox* combo);

class TaskPanel : public QWidget {
    Q_OBJECT

public:
    explicit TaskPanel(PanelConfig config, QWidget* parent = nullptr);
    ~TaskPanel() override; // shut_down()

    const PanelConfig& config() const { return config_; }

    // ---- Supplied by the tab ----
    std::function<void()> default_output_rule;
    std::function<RunJob()> capture_run;
    void set_settings_frame(QWidget* frame); // grid row 3
    // Tab walks the page in reading order: toolbar, list, output row, the settings frame's controls in
    // the order they were made, log toggle, log, bottom bar. A tab that rebuilds controls calls it again.
    void refresh_tab_order();

    // ---- Test seams: message boxes, dialogs and the file manager can be replaced ----
    // kind is QMessageBox::Critical for refusals ("错误") and Information for hints ("提示").
    std::function<void(QMessageBox::Icon kind, const QString& title, const QString& text)> message_hook;
    std::function<QStringList(const QString& title, const QString& filter)> open_files_dialog;
    std::function<QString(const QString& title)> choose_dir_dialog;
    std::function<void(const std::string& folder)> folder_opener;

    // ---- Model, UI thread only; the three stay in step ----
    std::vector<std::string> task_items;                           // as admitted, in adding order
    std::unordered_map<QTreeWidgetItem*, std::string> row_paths;   // row → item path
    std::unordered_map<std::string, QTreeWidgetItem*> path_to_iid; // task_key → row
    bool user_set_output = false; // set by the folder dialog and output drops, never reset

    std::string output_folder() const;
    void set_output_folder(const std::string& folder); // does not touch user_set_output
    bool show_log() const;
    QString count_text() const;
    QString status_text() const;
    double progress_value() const { return progress_var_; }
    QString log_contents() const;
    QString row_status(const std::string& path) const; // empty when the path has no row

    // ---- Editing, UI thread ----
    void add_file();
    void add_dir();
    // Returns the number of items added. replace=true empties the list first.
    int add_paths(const std::vector<std::string>& paths, bool replace = false);
    void remove_selected();
    void clear_list();
    void refresh_count();
    void refresh_default_output(); // runs default_output_rule unless user_set_output
    void pick_output_dir();
    void open_output_dir();
    void toggle_log();                              // follows the log toggle's state
    void on_drop(const QMimeData& data);            // list: replaces the list
    void on_drop_output_dir(const QMimeData& data); // output entry: first folder, or a file's folder
    static std::vector<std::string> dropped_paths(const QMimeData& data);

    // ---- Posting, any thread: run later on the UI thread, in posting order, never waiting ----
    void log(const std::string& text);
    void set_status(const std::string& text);
    void set_progress(double value); // clamped to 0..100 when called
    void mark_row(const std::string& path, const std::string& status);
    void finish(const std::string& message); // status, Start enabled, Stop disabled

    // ---- UI thread, used by start ----
    void reset_row_status(const QString& text);
    void clear_log();

    // ---- Run control, UI thread ----
    void start();
    void stop();
    // For window close: asks the run to stop and waits for the job thread; running items finish,
    // unstarted ones are skipped, so no output is left half-written.
    void shut_down();
    // True from an accepted Start until its finish() has run on the UI thread.
    bool running() const { return running_; }
    const std::atomic<bool>& stop_event() const { return stop_event_; }

    // ---- Widgets ----
    QPushButton* btn_add_files;
    QPushButton* btn_add_dir;
    QPushButton* btn_remove;
    QPushButton* btn_clear;
    QLabel* count_label;
    QGroupBox* list_frame;
    QTreeWidget* tree;
    QGroupBox* output_frame;
    QLineEdit* out_entry;
    QPushButton* btn_pick_output;
    QWidget* settings_slot;
    QCheckBox* log_toggle;
    QWidget* log_row; // holds log_frame with its spacing; hidden while the log is off
    QGroupBox* log_frame;
    QPlainTextEdit* log_text;
    QPushButton* btn_start;
    QPushButton* btn_stop;
    QPushButton* btn_open;
    QProgressBar* progress_bar;
    ElidingLabel* status_label;

    // Tall enough to show the log at any time: its room is counted while it is hidden too, so the window
    // never has to crush the page when the log is switched on.
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_ui();
    void init_dnd();
    void show_message(QMessageBox::Icon kind, const QString& title, const QString& text);
    void end_before_running(const std::string& message); // a failed capture: logged and finished
    void apply_progress(double value);
    void flush_log();
    template <typename F> void post(F&& step);

    PanelConfig config_;
    int status_column_ = 0;
    double progress_var_ = 0.0;
    std::atomic<bool> stop_event_{false};
    bool running_ = false;
    std::thread job_thread_;
    std::mutex log_mutex_;
    QStringList pending_log_; // lines logged but not yet shown, guarded by log_mutex_
};

} // namespace chenglan
