// The converter page of the notebook: the batch task panel with the settings frame "转换设置" and the
// options area "当前格式参数", which is rebuilt for every output format.
#pragma once

#include "convert/planning.h"

#include <QObject>
#include <QPointer>

#include "app/task_panel.h"

#include <string>
#include <variant>
#include <vector>

class QComboBox;
class QGroupBox;
class QLineEdit;
class QWidget;

namespace chenglan {

// One control of an option row: a check box for a boolean setting, a labelled entry for a number.
struct OptionEntry {
    const char* label;
    std::variant<bool ConversionControls::*, std::string ConversionControls::*> variable;
    const char* hint = nullptr; // grey text after an entry; none when null or empty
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
    ConversionControls controls;

    // Widgets others refer to.
    QComboBox* format_combo;
    QComboBox* worker_combo;
    QLineEdit* resize_entry;
    QGroupBox* fmt_specific; // the options area "当前格式参数"

    std::string get_format() const;
    void on_format_changed();
    void build_format_specific();
    void option_row(const std::vector<OptionEntry>& items);
    void refresh_default_output();
    void shut_down();

private:
    QWidget* build_settings_frame();
    QWidget* new_row(); // a row of the options area, stretching across it
    RunJob capture_run();

    QPointer<QWidget> fmt_content_; // holds the options area's rows; replaced at every rebuild
    // The reservation set of output paths, shared by the tab's runs.
    OutputPlanner planner_;
};

} // namespace chenglan
