// The LIVP page of the notebook: the batch task panel with the settings frame "解包设置".
#pragma once

#include "app/task_panel.h"
#include "base/job_runner.h"
#include "livp/livp_items.h"
#include "livp/unpack_settings.h"

#include <QObject>
#include <QPointer>

#include <mutex>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace chenglan {

// What the settings line's controls hold: check boxes as their state, entries as their text (read as
// numbers only when a run is captured).
struct LivpControls {
    bool export_cover_jpg = true;
    std::string cover_longer = std::to_string(COVER_LONGER_OPTION.default_value);
    std::string jpeg_quality = std::to_string(COVER_QUALITY_OPTION.default_value);
    bool keep_dates = false;
};

// The setting variables live in `controls` for the tab's whole life; the widgets edit them.
class LivpUnpackTab : public QObject {
public:
    explicit LivpUnpackTab(QWidget* master);
    ~LivpUnpackTab() override; // shut_down()
    LivpUnpackTab(const LivpUnpackTab&) = delete;
    LivpUnpackTab& operator=(const LivpUnpackTab&) = delete;

    QWidget* frame;            // the page: the panel
    QPointer<TaskPanel> panel; // the same object, typed; owned by its parent widget
    LivpControls controls;

    QCheckBox* cover_check;
    QLineEdit* cover_entry;
    QLineEdit* quality_entry;
    QComboBox* worker_combo;
    QLabel* cores_note;          // "本机 {n} 核" while the worker count exceeds the cores
    QCheckBox* keep_dates_check; // "保留文件时间"

    // Guards each choice of a free name with its move, and every cover export; shared by all runs.
    std::mutex output_lock;

    void refresh_default_output();
    // The settings a run would capture now.
    UnpackSettings snapshot_settings(const std::string& out_dir) const; // into the folder Start checked
    void shut_down();

private:
    QWidget* build_settings_frame();
    RunJob capture_run(const std::string& out_dir);
};

} // namespace chenglan
