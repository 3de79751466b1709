// The LIVP page of the notebook: the batch task panel with the settings frame "解包设置".
#pragma once

#include "app/task_panel.h"
#include "base/job_runner.h"
#include "livp/livp_items.h"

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

// The setting variables live in `controls` for the tab's whole life; the widgets edit them.
class LivpUnpackTab : public QObject {
public:
    explicit LivpUnpackTab(QWidget* master);
    ~LivpUnpackTab() override; // shut_down()
    LivpUnpackTab(const LivpUnpackTab&) = delete;
    LivpUnpackTab& operator=(const LivpUnpackTab&) = delete;

    QWidget* frame;            // the page: the panel
    QPointer<TaskPanel> panel; // the same object, typed; owned by its parent widget
    UnpackControls controls;

    QCheckBox* cover_check;
    QLineEdit* cover_entry;
    QLineEdit* quality_entry;
    QComboBox* worker_combo;
    QLabel* cores_note; // "本机 {n} 核" while the worker count exceeds the cores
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
