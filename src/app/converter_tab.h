// The converter page of the notebook: the batch task panel with the settings frame "转换设置" and the
// options area "当前格式参数", which is rebuilt for every output format.
#pragma once

#include "convert/planning.h"

#include <QObject>
#include <QPointer>

#include "app/task_panel.h"

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace chenglan {

struct FormatSpec;
struct OptionSpec;
class ElidingLabel;
class PreviewDialog;

// What the settings frame's controls hold, kept for the tab's whole life: the format as its key, entries as
// their text, boxes as their label, check boxes as their state. The options area's controls are kept per
// format and option, so that rebuilding the area for another format loses nothing.
struct ConverterControls {
    std::string selected_format = "jpg";
    std::string resize_longer = "0";
    bool preserve_tree = false;
    bool keep_metadata = true;
    bool bg_white_for_opaque = true;
    bool keep_dates = false;
    std::map<std::string, std::map<std::string, std::variant<std::string, bool>>> format_controls;
    // The general options' controls (general_options.h), by option name: entries as their text, check
    // boxes as their state.
    std::map<std::string, std::variant<std::string, bool>, std::less<>> general_controls;

    // Every option of every format at its default, shown as its control shows it.
    ConverterControls();
    const std::string& text(const std::string& fmt, std::string_view option) const;
    bool checked(const std::string& fmt, std::string_view option) const;
};

// The setting variables live in `controls` for the tab's whole life; the widgets only show and edit them,
// so rebuilding the options area loses nothing.
class ImageConverterTab : public QObject {
public:
    explicit ImageConverterTab(QWidget* master);
    ~ImageConverterTab() override; // shut_down()
    ImageConverterTab(const ImageConverterTab&) = delete;
    ImageConverterTab& operator=(const ImageConverterTab&) = delete;

    QWidget* frame;            // the page: the panel
    QPointer<TaskPanel> panel; // the same object, typed; owned by its parent widget
    ConverterControls controls;

    // Widgets others refer to.
    QComboBox* format_combo;
    QComboBox* worker_combo;
    QLabel* cores_note; // "本机 {n} 核" while the worker count exceeds the cores
    QLineEdit* resize_entry;
    QGroupBox* fmt_specific;          // the options area "当前格式参数"
    QCheckBox* more_toggle = nullptr; // "更多选项", beside "显示处理日志"
    QGroupBox* more_frame = nullptr;  // "更多选项": the general options below
    QCheckBox* keep_metadata_check = nullptr;
    QLineEdit* resize_rule_entry = nullptr; // "缩放："
    QCheckBox* enlarge_check = nullptr;     // "允许放大"
    ElidingLabel* resize_note = nullptr;    // what the rule does, or what is wrong with it
    QLineEdit* rename_entry = nullptr;      // "文件命名："
    ElidingLabel* rename_note =
        nullptr; // the first names a run would give, or what is wrong with the pattern
    QCheckBox* strip_location_check = nullptr; // "去除位置信息"
    PreviewDialog* preview = nullptr;          // made when first asked for

    std::string get_format() const;
    void on_format_changed();
    void build_format_specific();
    // One row of the options area: the format's options from left to right, then its note.
    void option_row(const FormatSpec& format);
    // The typed settings of a run, as the controls stand (a non-number in an entry gives the option's
    // default, then limited to its range).
    ConversionSettings snapshot_settings(const std::string& out_dir) const; // into the folder Start checked
    void refresh_default_output();
    // The notes beside "缩放：" and "文件命名：" follow their texts, the list and the format.
    void refresh_general_notes();
    // "预览" of the list's current row (a double-click, its menu or Ctrl+P): the window opens and then
    // follows the current row.
    void open_preview();
    void shut_down();

private:
    QWidget* build_settings_frame();
    QWidget* new_row(); // a row of the options area, stretching across it
    // The rows of "更多选项": "缩放：", "文件命名：" and "元数据：" ("去除位置信息").
    void add_general_rows(QGridLayout* grid, QWidget* box);
    QLineEdit* general_entry(const OptionSpec& option, QWidget* box);
    // The options area's content for a format, made under `parent` (not yet laid out in it).
    QWidget* make_options_content(const FormatSpec& format, QWidget* parent);
    RunJob capture_run(const std::string& out_dir);

    QPointer<QWidget> fmt_content_; // holds the options area's rows; replaced at every rebuild
    int options_height_ = 0;        // of the tallest format's content
    // The reservation set of output paths, shared by the tab's runs.
    OutputPlanner planner_;
};

} // namespace chenglan
