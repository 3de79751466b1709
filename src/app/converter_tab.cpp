#include "app/converter_tab.h"

#include "app/panel_configs.h"
#include "app/preview_dialog.h"
#include "app/task_panel.h"
#include "app/widgets.h"
#include "base/fs_utils.h"
#include "base/job_runner.h"
#include "base/text.h"
#include "convert/conversion_run.h"
#include "convert/format_options.h"
#include "convert/formats.h"
#include "convert/general_options.h"
#include "convert/rename_pattern.h"
#include "convert/resize_rule.h"
#include "imaging/capabilities.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace chenglan {

namespace {

constexpr const char* NOTE_COLOUR = "#666666";
constexpr const char* FAULT_COLOUR = "#b3261e"; // a rule or pattern that cannot be used

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// "输出格式：" and the like: n characters wide, text aligned right, with space before and after.
QLabel* grid_label(const QString& text, int before, int after, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setContentsMargins(before, 0, after, 0);
    label->setFixedWidth(char_width(label, 10) + before + after);
    return label;
}

// A grey note of the options area that gives up width, from its end, when the row has none to spare.
ElidingLabel* note_label(const QString& text, QWidget* parent) {
    auto* label = new ElidingLabel(text, 2, parent);
    label->setStyleSheet(QString("color: %1;").arg(NOTE_COLOUR));
    label->keep_prefix(0); // read from its beginning, whole in the tooltip
    return label;
}

// An option's hint: its unit stays whole beside the entry; the explanation after it is shortened at its
// end, or left to the tooltip, when the row has no room for it.
ElidingLabel* hint_label(const OptionSpec& option, QWidget* parent) {
    ElidingLabel* label =
        note_label(QString::fromUtf8(option.hint.data(), static_cast<qsizetype>(option.hint.size())), parent);
    const QString unit = QString::fromUtf8(option.unit.data(), static_cast<qsizetype>(option.unit.size()));
    label->keep_prefix(label->text().startsWith(unit) ? static_cast<int>(unit.size()) : 0);
    return label;
}

std::vector<std::string> strings(std::span<const std::string_view> values) {
    return {values.begin(), values.end()};
}

std::vector<std::string> choice_labels(const OptionSpec& option) {
    std::vector<std::string> labels;
    for (const OptionChoice& choice : option.choices) {
        labels.emplace_back(choice.label);
    }
    return labels;
}

} // namespace

ConverterControls::ConverterControls() {
    for (const OptionSpec& option : general_options()) {
        if (option.kind == OptionKind::BOOLEAN) {
            general_controls[std::string(option.name)] = option.default_value != 0;
        } else {
            general_controls[std::string(option.name)] = std::string(option.default_text);
        }
    }
    for (const FormatSpec& format : format_table()) {
        auto& shown = format_controls[std::string(format.key)];
        for (const OptionSpec& option : format.options) {
            switch (option.kind) {
            case OptionKind::INTEGER:
                shown[std::string(option.name)] = std::to_string(option.default_value);
                break;
            case OptionKind::BOOLEAN:
                shown[std::string(option.name)] = option.default_value != 0;
                break;
            case OptionKind::CHOICE:
                shown[std::string(option.name)] = std::string(choice_label(option, ""));
                break;
            case OptionKind::SIZES:
            case OptionKind::TEXT:
                shown[std::string(option.name)] = std::string(option.default_text);
                break;
            }
        }
    }
}

const std::string& ConverterControls::text(const std::string& fmt, std::string_view option) const {
    return std::get<std::string>(format_controls.at(fmt).at(std::string(option)));
}

bool ConverterControls::checked(const std::string& fmt, std::string_view option) const {
    return std::get<bool>(format_controls.at(fmt).at(std::string(option)));
}

ImageConverterTab::ImageConverterTab(QWidget* master) : frame(nullptr) {
    panel = new TaskPanel(converter_panel_config(), master);
    frame = panel;
    panel->default_output_rule = [this] {
        panel->set_output_folder(default_conversion_output(panel->task_items(), get_format()));
    };
    // The naming note shows the first names of the list as it is now.
    connect(panel->model(), &QAbstractItemModel::rowsInserted, this, [this] { refresh_general_notes(); });
    connect(panel->model(), &QAbstractItemModel::rowsRemoved, this, [this] { refresh_general_notes(); });
    connect(panel->model(), &QAbstractItemModel::modelReset, this, [this] { refresh_general_notes(); });
    panel->capture_run = [this](const std::string& out_dir) { return capture_run(out_dir); };
    panel->set_settings_frame(build_settings_frame());
    auto* preview_action = new QAction("预览", panel->tree);
    preview_action->setShortcut(QKeySequence("Ctrl+P"));
    preview_action->setShortcutContext(Qt::WidgetShortcut);
    panel->tree->addAction(preview_action);
    panel->tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(preview_action, &QAction::triggered, this, [this] { open_preview(); });
    connect(panel->tree, &QAbstractItemView::doubleClicked, this, [this] { open_preview(); });
    connect(panel->selection(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& row) {
                if (preview != nullptr && preview->isVisible() && row.isValid()) {
                    preview->show_item(panel->model()->path_at(row.row()));
                }
            });
    panel->add_toggle(more_toggle);
    // "去除位置信息" only applies while metadata is kept.
    strip_location_check->setEnabled(keep_metadata_check->isChecked());
    connect(keep_metadata_check, &QCheckBox::toggled, strip_location_check, &QWidget::setEnabled);
    build_format_specific();
    refresh_general_notes();
}

ImageConverterTab::~ImageConverterTab() {
    shut_down();
    if (panel) {
        // The page may outlive the tab object; it must not call back into it.
        panel->default_output_rule = nullptr;
        panel->capture_run = nullptr;
    }
}

QWidget* ImageConverterTab::build_settings_frame() {
    auto* box = new QGroupBox("转换设置");
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(8, 8, 8, 8);
    box_layout->setSpacing(0);

    // Settings line: the basic grid with the options area under it at the left, "通用选项" at the right end.
    auto* line = new QHBoxLayout();
    line->setSpacing(0);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(6);
    grid->setContentsMargins(0, 3, 0, 3);

    QLabel* format_label = grid_label("输出格式：", 0, 6, box);
    grid->addWidget(format_label, 0, 0);
    // Each entry carries its format's key: the choice is never read back from the label's text.
    const std::vector<std::string> keys = available_output_formats();
    std::vector<std::string> labels;
    for (const std::string& key : keys) {
        labels.push_back(display_format_label(key));
    }
    format_combo = make_combo(labels, 24, false, box);
    label_field(format_label, format_combo);
    format_combo->setObjectName("format_combo");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        format_combo->setItemData(static_cast<int>(i), qs(keys[i]));
    }
    format_combo->setCurrentIndex(std::max(0, format_combo->findData(qs(controls.selected_format))));
    grid->addWidget(format_combo, 0, 1, Qt::AlignLeft);
    QLabel* workers_label = grid_label("并发数量：", 18, 6, box);
    grid->addWidget(workers_label, 0, 2);
    worker_combo = make_combo(WORKER_CHOICES, 10, false, box);
    label_field(workers_label, worker_combo);
    worker_combo->setObjectName("worker_combo");
    worker_combo->setCurrentIndex(0); // the recommendation
    grid->addWidget(worker_combo, 0, 3, Qt::AlignLeft);

    QLabel* limit_label = grid_label("长边限制：", 0, 6, box);
    grid->addWidget(limit_label, 1, 0);
    // The entry, then its note right after it, across the cells of the format box and the worker label.
    // The note sits beside the entry, never over it, so a click on the entry reaches the entry.
    auto* limit_line = new QHBoxLayout();
    limit_line->setSpacing(0);
    resize_entry = make_entry(RESIZE_LONGER_OPTION.chars, box);
    resize_entry->setText(qs(controls.resize_longer));
    label_field(limit_label, resize_entry);
    limit_line->addWidget(resize_entry);
    limit_line->addSpacing(6);
    limit_line->addWidget(
        make_grey_label(QString::fromUtf8(RESIZE_LONGER_OPTION.hint.data(),
                                          static_cast<qsizetype>(RESIZE_LONGER_OPTION.hint.size())),
                        NOTE_COLOUR, box));
    limit_line->addStretch(1);
    grid->addLayout(limit_line, 1, 1, 1, 2);
    // Under the worker box, where it takes no width the window does not have at its smallest.
    cores_note = make_cores_note(worker_combo, box);
    grid->addWidget(cores_note, 1, 3, Qt::AlignLeft);

    // Left: the basic block and under it the options area; right: "通用选项", as tall as the two
    // together, so neither column leaves an empty band in the frame.
    auto* left = new QVBoxLayout();
    left->setSpacing(0);
    auto* grid_line = new QHBoxLayout();
    grid_line->setSpacing(0);
    grid_line->addLayout(grid);
    grid_line->addStretch(1); // the extra width goes after the basic block, not between its columns
    left->addLayout(grid_line);
    left->addSpacing(8);
    fmt_specific = new QGroupBox("当前格式参数", box);
    fmt_specific->setObjectName("fmt_specific");
    name_control(fmt_specific, "当前格式参数");
    auto* fmt_layout = new QVBoxLayout(fmt_specific);
    fmt_layout->setContentsMargins(8, 6, 8, 6);
    fmt_layout->setSpacing(0);
    left->addWidget(fmt_specific);
    left->addStretch(1);
    line->addLayout(left, 1);
    line->addSpacing(18);

    auto* common = new QGroupBox("通用选项", box);
    auto* common_layout = new QVBoxLayout(common);
    common_layout->setContentsMargins(8, 4, 8, 4);
    common_layout->setSpacing(2);
    struct Check {
        const char* text;
        bool ConverterControls::*variable;
    };
    for (const Check& c : {Check{"保留子目录结构", &ConverterControls::preserve_tree},
                           Check{"保留元数据", &ConverterControls::keep_metadata},
                           Check{"透明转白底", &ConverterControls::bg_white_for_opaque},
                           Check{"保留文件时间", &ConverterControls::keep_dates}}) {
        auto* check = new QCheckBox(c.text, common);
        check->setChecked(controls.*c.variable);
        connect(check, &QCheckBox::toggled, this, [this, v = c.variable](bool on) { controls.*v = on; });
        common_layout->addWidget(check, 0, Qt::AlignLeft);
        if (c.variable == &ConverterControls::keep_metadata) {
            keep_metadata_check = check;
        }
    }
    line->addWidget(common, 0, Qt::AlignTop);
    box_layout->addLayout(line);
    // "更多选项": what goes beyond the usual settings, shown by its toggle beside "显示处理日志", so that
    // the settings stay as they are for whoever does not ask for more.
    more_frame = new QGroupBox("更多选项", box);
    auto* more_grid = new QGridLayout(more_frame);
    more_grid->setContentsMargins(8, 4, 8, 4);
    more_grid->setHorizontalSpacing(0);
    more_grid->setVerticalSpacing(6);
    add_general_rows(more_grid, more_frame);
    auto* more_row = new QWidget(box); // the frame with its spacing, hidden together
    auto* more_row_layout = new QVBoxLayout(more_row);
    more_row_layout->setContentsMargins(0, 8, 0, 0);
    more_row_layout->addWidget(more_frame);
    box_layout->addWidget(more_row);
    more_row->hide();
    more_toggle = new QCheckBox("更多选项", box);
    connect(more_toggle, &QCheckBox::toggled, more_row, &QWidget::setVisible);
    // The area is as tall as the tallest format's content, whatever format is shown: a format change
    // never moves the list or anything below it.
    for (const FormatSpec& format : format_table()) {
        QWidget* probe = make_options_content(format, fmt_specific);
        options_height_ = std::max(options_height_, probe->sizeHint().height());
        delete probe;
    }

    connect(format_combo, &QComboBox::currentIndexChanged, this, [this] {
        controls.selected_format = format_combo->currentData().toString().toStdString();
        on_format_changed();
    });
    connect(resize_entry, &QLineEdit::textChanged, this,
            [this](const QString& text) { controls.resize_longer = text.toStdString(); });
    return box;
}

std::string ImageConverterTab::get_format() const {
    return controls.selected_format;
}

void ImageConverterTab::on_format_changed() {
    build_format_specific();
    refresh_default_output();
    refresh_general_notes();
}

QLineEdit* ImageConverterTab::general_entry(const OptionSpec& option, QWidget* box) {
    QLineEdit* entry = make_entry(option.chars, box);
    auto& value = controls.general_controls[std::string(option.name)];
    entry->setText(qs(std::get<std::string>(value)));
    entry->setToolTip(qs(std::string(option.help)));
    entry->setAccessibleDescription(qs(std::string(option.hint)));
    connect(entry, &QLineEdit::textChanged, this, [this, &value](const QString& text) {
        value = text.toStdString();
        refresh_general_notes();
    });
    return entry;
}

void ImageConverterTab::add_general_rows(QGridLayout* grid, QWidget* box) {
    auto note = [box] {
        auto* label = new ElidingLabel(QString(), 2, box);
        label->keep_prefix(0);
        return label;
    };
    QLabel* resize_label = grid_label(qs(std::string(RESIZE_OPTION.label)) + "：", 0, 6, box);
    grid->addWidget(resize_label, 0, 0);
    resize_rule_entry = general_entry(RESIZE_OPTION, box);
    label_field(resize_label, resize_rule_entry);
    enlarge_check = new QCheckBox(qs(std::string(ENLARGE_OPTION.label)), box);
    auto& enlarge = controls.general_controls[std::string(ENLARGE_OPTION.name)];
    enlarge_check->setChecked(std::get<bool>(enlarge));
    enlarge_check->setToolTip(qs(std::string(ENLARGE_OPTION.help)));
    connect(enlarge_check, &QCheckBox::toggled, this, [this, &enlarge](bool on) {
        enlarge = on;
        refresh_general_notes();
    });
    resize_note = note();
    auto* resize_line = new QHBoxLayout();
    resize_line->setSpacing(0);
    resize_line->addWidget(resize_rule_entry);
    resize_line->addSpacing(8);
    resize_line->addWidget(enlarge_check);
    resize_line->addSpacing(8);
    resize_line->addWidget(resize_note, 1);
    grid->addLayout(resize_line, 0, 1);

    QLabel* rename_label = grid_label(qs(std::string(RENAME_OPTION.label)) + "：", 0, 6, box);
    grid->addWidget(rename_label, 1, 0);
    rename_entry = general_entry(RENAME_OPTION, box);
    label_field(rename_label, rename_entry);
    rename_note = note();
    auto* rename_line = new QHBoxLayout();
    rename_line->setSpacing(0);
    rename_line->addWidget(rename_entry);
    rename_line->addSpacing(8);
    rename_line->addWidget(rename_note, 1);
    grid->addLayout(rename_line, 1, 1);

    // What people want before sharing photos: everything kept but where they were taken. Only kept
    // metadata has a location to drop.
    QLabel* metadata_label = grid_label("元数据：", 0, 6, box);
    grid->addWidget(metadata_label, 2, 0);
    strip_location_check = new QCheckBox(qs(std::string(STRIP_LOCATION_OPTION.label)), box);
    auto& stripped = controls.general_controls[std::string(STRIP_LOCATION_OPTION.name)];
    strip_location_check->setChecked(std::get<bool>(stripped));
    strip_location_check->setToolTip(qs(std::string(STRIP_LOCATION_OPTION.help)));
    connect(strip_location_check, &QCheckBox::toggled, this, [this, &stripped](bool on) {
        stripped = on;
        refresh_general_notes();
    });
    auto* metadata_line = new QHBoxLayout();
    metadata_line->setSpacing(0);
    metadata_line->addWidget(strip_location_check);
    metadata_line->addSpacing(8);
    metadata_line->addWidget(
        make_grey_label("（在“保留元数据”勾选时有效，其余元数据照常保留）", NOTE_COLOUR, box));
    metadata_line->addStretch(1);
    grid->addLayout(metadata_line, 2, 1);
    grid->setColumnStretch(1, 1);
}

void ImageConverterTab::open_preview() {
    const QModelIndex current = panel->selection()->currentIndex();
    if (!current.isValid()) {
        return;
    }
    if (preview == nullptr) {
        preview = new PreviewDialog([this] { return snapshot_settings(std::string()); }, panel);
    }
    preview->show();
    preview->raise();
    preview->activateWindow();
    preview->show_item(panel->model()->path_at(current.row()));
}

void ImageConverterTab::refresh_general_notes() {
    if (resize_note == nullptr || rename_note == nullptr || !panel) {
        return;
    }
    // Choices hidden with the area still count: its toggle says that some are set.
    const bool chosen =
        !trim_blanks(resize_rule_entry->text().toStdString()).empty() || enlarge_check->isChecked() ||
        !trim_blanks(rename_entry->text().toStdString()).empty() || strip_location_check->isChecked();
    if (more_toggle != nullptr) {
        more_toggle->setText(chosen ? "更多选项（已设置）" : "更多选项");
    }
    auto show = [](ElidingLabel* label, const std::string& text, bool fault) {
        label->setStyleSheet(QString("color: %1;").arg(fault ? FAULT_COLOUR : NOTE_COLOUR));
        label->set_text(qs(text));
    };
    const std::string rule_text(trim_blanks(resize_rule_entry->text().toStdString()));
    std::string why;
    if (rule_text.empty()) {
        show(resize_note, std::string(RESIZE_OPTION.hint), false);
    } else if (std::optional<ResizeRule> rule = parse_resize(rule_text, &why)) {
        show(resize_note, resize_description(*rule) + (enlarge_check->isChecked() ? "，可放大" : "，不放大"),
             false);
    } else {
        show(resize_note, why, true);
    }

    const std::string pattern(trim_blanks(rename_entry->text().toStdString()));
    if (pattern.empty()) {
        show(rename_note, std::string(RENAME_OPTION.hint), false);
        return;
    }
    if (std::optional<std::string> problem = rename_problem(pattern)) {
        show(rename_note, *problem, true);
        return;
    }
    // The first names a run would give, from the first images of the list (a folder's first found).
    constexpr std::size_t SHOWN = 3;
    std::vector<std::string> firsts;
    // Read row by row, not as a copy of the whole list: this runs as rows come in. A folder's walk ends
    // between its subfolders once enough files were looked at, so a vast tree without images stays quick.
    constexpr std::size_t LOOKED_AT_MOST = 2000;
    std::size_t looked = 0;
    const TaskListModel& rows = *panel->model();
    for (int row = 0; row < rows.rowCount() && firsts.size() < SHOWN; ++row) {
        const std::string& item = rows.path_at(row);
        if (is_dir(item)) {
            walk_files(
                item, [&] { return firsts.size() >= SHOWN || looked >= LOOKED_AT_MOST; },
                [&](const std::string& path, const std::string&) {
                    ++looked;
                    if (firsts.size() < SHOWN && is_image_file(path)) {
                        firsts.push_back(path);
                    }
                });
        } else if (is_image_file(item)) {
            firsts.push_back(item);
        }
    }
    if (firsts.empty()) {
        show(rename_note,
             "如 " + apply_rename(pattern, NameFacts{.stem = "IMG_0001", .date = "2024-05-01"}) + "." +
                 get_format(),
             false);
        return;
    }
    const bool reads = rename_reads_picture(pattern);
    std::string names = "示例：";
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        names += (i == 0 ? "" : "、") +
                 apply_rename(pattern, name_facts(firsts[i], static_cast<long long>(i) + 1, reads)) + "." +
                 get_format();
    }
    show(rename_note, names, false);
}

QWidget* ImageConverterTab::new_row() {
    auto* row = new QWidget(fmt_content_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    static_cast<QVBoxLayout*>(fmt_content_->layout())->addWidget(row);
    return row;
}

void ImageConverterTab::build_format_specific() {
    // Destroy every control of the previous format; the variables they showed stay in `controls`.
    if (fmt_content_) {
        for (QObject* child : fmt_content_->findChildren<QObject*>()) {
            disconnect(child, nullptr, this, nullptr);
        }
        delete fmt_content_;
    }
    fmt_content_ = make_options_content(format_spec(get_format()), fmt_specific);
    fmt_content_->setFixedHeight(std::max(options_height_, fmt_content_->sizeHint().height()));
    fmt_specific->layout()->addWidget(fmt_content_);
    panel->refresh_tab_order();
}

QWidget* ImageConverterTab::make_options_content(const FormatSpec& format, QWidget* parent) {
    QPointer<QWidget> shown = fmt_content_;
    fmt_content_ = new QWidget(parent);
    auto* content_layout = new QVBoxLayout(fmt_content_);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);
    // Any width is enough: notes and hints give up theirs (shortened, whole in their tooltips) before the
    // window would have to grow.
    fmt_content_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    auto add_note = [this](const QString& text) {
        QWidget* row = new_row();
        row->layout()->addWidget(note_label(text, row));
        static_cast<QHBoxLayout*>(row->layout())->addStretch(1);
    };
    if (!format.missing_note.empty() && !capability_flags().can_write(format.key)) {
        add_note(qs(std::string(format.missing_note)));
    } else if (!format.options.empty()) {
        option_row(format);
    } else {
        add_note(qs(std::string(format.note.empty() ? "当前格式使用默认保存参数。" : format.note)));
    }
    content_layout->addStretch(1);
    QWidget* made = fmt_content_;
    fmt_content_ = shown;
    return made;
}

void ImageConverterTab::option_row(const FormatSpec& format) {
    QWidget* row = new_row();
    auto* layout = static_cast<QHBoxLayout*>(row->layout());
    auto& shown = controls.format_controls[std::string(format.key)];
    for (const OptionSpec& option : format.options) {
        auto& value = shown[std::string(option.name)];
        const QString label = qs(std::string(option.label));
        QWidget* field = nullptr;
        if (option.kind == OptionKind::BOOLEAN) {
            auto* check = new QCheckBox(label, row);
            field = check;
            check->setChecked(std::get<bool>(value));
            connect(check, &QCheckBox::toggled, this, [&value](bool on) { value = on; });
            layout->addWidget(check);
            layout->addSpacing(16);
        } else if (option.kind == OptionKind::INTEGER) {
            auto* entry_label = new QLabel(with_shortcut(label) + "：", row);
            layout->addWidget(entry_label);
            layout->addSpacing(4);
            QLineEdit* entry = make_entry(option.chars, row);
            field = entry;
            label_field(entry_label, entry);
            entry->setText(qs(std::get<std::string>(value)));
            connect(entry, &QLineEdit::textChanged, this,
                    [&value](const QString& text) { value = text.toStdString(); });
            layout->addWidget(entry);
            layout->addSpacing(12);
        } else {
            // A box of labels to choose from, or of suggested sizes to type over.
            const bool sizes = option.kind == OptionKind::SIZES;
            auto* box_label = new QLabel(with_shortcut(label) + "：", row);
            layout->addWidget(box_label);
            layout->addSpacing(6);
            QComboBox* box = make_combo(sizes ? strings(option.suggestions) : choice_labels(option),
                                        option.chars, sizes, row);
            field = box;
            label_field(box_label, box);
            box->setCurrentText(qs(std::get<std::string>(value)));
            connect(box, &QComboBox::currentTextChanged, this,
                    [&value](const QString& text) { value = text.toStdString(); });
            layout->addWidget(box);
            layout->addSpacing(sizes ? 14 : 12);
        }
        if (!option.hint.empty()) {
            // Said after the field's name and value, and shown on it, even where the row has no room.
            field->setToolTip(qs(std::string(option.hint)));
            field->setAccessibleDescription(qs(std::string(option.hint)));
            layout->addWidget(hint_label(option, row));
            layout->addSpacing(12); // keeps the next control off the hint's last character
        }
    }
    if (!format.note.empty()) {
        layout->addWidget(note_label(qs(std::string(format.note)), row));
    }
    layout->addStretch(1);
}

ConversionSettings ImageConverterTab::snapshot_settings(const std::string& out_dir) const {
    ConversionSettings s;
    s.fmt = controls.selected_format;
    s.out_dir = out_dir;
    s.task_roots = task_roots_of(panel->task_items());
    s.preserve_tree = controls.preserve_tree;
    s.keep_metadata = controls.keep_metadata;
    s.bg_white = controls.bg_white_for_opaque;
    s.keep_dates = controls.keep_dates;
    s.resize_longer = std::get<int>(read_control(RESIZE_LONGER_OPTION, controls.resize_longer));
    FormatOptions general;
    for (const OptionSpec& option : general_options()) {
        const auto& value = controls.general_controls.at(std::string(option.name));
        general.set(option.name, std::holds_alternative<bool>(value)
                                     ? read_check_box(option, std::get<bool>(value))
                                     : read_control(option, std::get<std::string>(value)));
    }
    apply_general_options(s, general);
    s.strip_location = s.strip_location && s.keep_metadata;
    s.workers = workers_of_choice(worker_combo->currentText()).resolve();
    const FormatSpec& format = format_spec(s.fmt);
    const auto& shown = controls.format_controls.at(std::string(format.key));
    for (const OptionSpec& option : format.options) {
        const auto& value = shown.at(std::string(option.name));
        s.options.set(option.name, std::holds_alternative<bool>(value)
                                       ? read_check_box(option, std::get<bool>(value))
                                       : read_control(option, std::get<std::string>(value)));
    }
    return s;
}

void ImageConverterTab::refresh_default_output() {
    panel->refresh_default_output();
    refresh_general_notes();
}

RunJob ImageConverterTab::capture_run(const std::string& out_dir) {
    // A rule or pattern that cannot be used stops the run before it starts, with what is wrong: a run
    // that quietly kept the names or sizes would not be what was asked for.
    for (const OptionSpec* option : {&RESIZE_OPTION, &RENAME_OPTION}) {
        const std::string text(
            trim_blanks(std::get<std::string>(controls.general_controls.at(std::string(option->name)))));
        if (std::optional<std::string> problem = option->check(text)) {
            throw std::runtime_error(std::string(option->label) + "：" + *problem);
        }
    }
    return make_conversion_job(panel->task_items(), snapshot_settings(out_dir), planner_);
}

void ImageConverterTab::shut_down() {
    if (panel) {
        panel->shut_down();
    }
}

} // namespace chenglan
