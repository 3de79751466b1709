#include "app/livp_tab.h"

#include "app/panel_configs.h"
#include "app/widgets.h"
#include "convert/format_options.h"
#include "livp/unpack_run.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace chenglan {

namespace {

// A label of the settings line: text aligned right, with the given space before and after it.
QLabel* line_label(const QString& text, int before, int after, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setContentsMargins(before, 0, after, 0);
    return label;
}

} // namespace

LivpUnpackTab::LivpUnpackTab(QWidget* master) : frame(nullptr) {
    panel = new TaskPanel(livp_panel_config(), master);
    frame = panel;
    panel->default_output_rule = [this] {
        panel->set_output_folder(default_livp_output(panel->task_items()));
    };
    panel->capture_run = [this](const std::string& out_dir) { return capture_run(out_dir); };
    panel->set_settings_frame(build_settings_frame());
}

LivpUnpackTab::~LivpUnpackTab() {
    shut_down();
    if (panel) {
        // The page may outlive the tab object; it must not call back into it.
        panel->default_output_rule = nullptr;
        panel->capture_run = nullptr;
    }
}

QWidget* LivpUnpackTab::build_settings_frame() {
    auto* box = new QGroupBox("解包设置");
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(8, 8, 8, 8);
    auto* grid = new QGridLayout();
    grid->setContentsMargins(0, 3, 0, 3);
    grid->setHorizontalSpacing(0);

    cover_check = new QCheckBox("同时导出封面 JPG", box);
    cover_check->setChecked(controls.export_cover_jpg);
    grid->addWidget(cover_check, 0, 0, Qt::AlignLeft);
    grid->setColumnMinimumWidth(0, cover_check->sizeHint().width() + 18);
    QLabel* cover_label = line_label("封面长边：", 0, 6, box);
    grid->addWidget(cover_label, 0, 1);
    cover_entry = make_entry(8, box);
    label_field(cover_label, cover_entry);
    cover_entry->setText(QString::fromStdString(controls.cover_longer));
    grid->addWidget(cover_entry, 0, 2, Qt::AlignLeft);
    auto* note = new QLabel("像素，0 不缩放", box);
    note->setContentsMargins(8, 0, 18, 0);
    grid->addWidget(note, 0, 3, Qt::AlignLeft);
    QLabel* quality_label = line_label(with_shortcut("JPG质量") + "：", 0, 6, box);
    grid->addWidget(quality_label, 0, 4);
    quality_entry = make_entry(7, box);
    label_field(quality_label, quality_entry);
    quality_entry->setText(QString::fromStdString(controls.jpeg_quality));
    grid->addWidget(quality_entry, 0, 5, Qt::AlignLeft);
    QLabel* workers_label = line_label("并发：", 18, 6, box);
    grid->addWidget(workers_label, 0, 6);
    worker_combo = make_combo(WORKER_CHOICES, 10, false, box);
    label_field(workers_label, worker_combo);
    worker_combo->setObjectName("worker_combo");
    worker_combo->setCurrentIndex(0); // the recommendation
    grid->addWidget(worker_combo, 0, 7, Qt::AlignLeft);
    // Below the cover check box, on a line of its own: the first line has no room left at the window's
    // smallest width.
    keep_dates_check = new QCheckBox("保留文件时间", box);
    keep_dates_check->setChecked(controls.keep_dates);
    grid->addWidget(keep_dates_check, 1, 0, Qt::AlignLeft);
    // Under the worker box, on the second line, for the same reason.
    cores_note = make_cores_note(worker_combo, box);
    grid->addWidget(cores_note, 1, 7, Qt::AlignLeft);
    // None of the eight columns stretches: the line keeps to the left, the rest of the width stays empty.
    grid->setColumnStretch(8, 1);
    box_layout->addLayout(grid);

    connect(cover_check, &QCheckBox::toggled, this, [this](bool on) { controls.export_cover_jpg = on; });
    connect(keep_dates_check, &QCheckBox::toggled, this, [this](bool on) { controls.keep_dates = on; });
    connect(cover_entry, &QLineEdit::textChanged, this,
            [this](const QString& text) { controls.cover_longer = text.toStdString(); });
    connect(quality_entry, &QLineEdit::textChanged, this,
            [this](const QString& text) { controls.jpeg_quality = text.toStdString(); });
    return box;
}

void LivpUnpackTab::refresh_default_output() {
    panel->refresh_default_output();
}

UnpackSettings LivpUnpackTab::snapshot_settings(const std::string& out_dir) const {
    UnpackSettings s;
    s.out_dir = out_dir;
    s.export_cover_jpg = controls.export_cover_jpg;
    s.cover_longer = std::get<int>(read_control(COVER_LONGER_OPTION, controls.cover_longer));
    s.jpeg_quality = std::get<int>(read_control(COVER_QUALITY_OPTION, controls.jpeg_quality));
    s.keep_dates = controls.keep_dates;
    s.workers = workers_of_choice(worker_combo->currentText()).resolve();
    return s;
}

RunJob LivpUnpackTab::capture_run(const std::string& out_dir) {
    // The list and the settings are copied here, once; the run never reads the window again.
    return make_unpack_job(panel->task_items(), snapshot_settings(out_dir), output_lock);
}

void LivpUnpackTab::shut_down() {
    if (panel) {
        panel->shut_down();
    }
}

} // namespace chenglan
