#include "app/converter_tab.h"

#include "app/panel_configs.h"
#include "app/task_panel.h"
#include "app/widgets.h"
#include "base/capabilities.h"
#include "base/job_runner.h"
#include "convert/conversion_run.h"
#include "convert/formats.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace chenglan {

namespace {

constexpr const char* NOTE_COLOUR = "#666666";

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

const std::vector<std::string>& ico_size_suggestions() {
    static const std::vector<std::string> values{"16x16",   "32x32",   "48x48",       "64x64",
                                                 "128x128", "256x256", "16,32,48,256"};
    return values;
}

const std::vector<std::string>& ico_square_modes() {
    static const std::vector<std::string> values{"不补正方形", "透明留边(居中)", "白底留边(居中)"};
    return values;
}

std::vector<std::string> tiff_compression_labels() {
    std::vector<std::string> labels;
    for (const auto& [label, value] : TIFF_COMPRESSION_LABELS) {
        labels.emplace_back(label);
    }
    return labels;
}

// The options of the formats that have an option row, declared once.
const std::vector<OptionEntry>* option_entries(const std::string& fmt) {
    using C = ConversionControls;
    static const std::vector<OptionEntry> jpg{{"JPEG质量", &C::jpeg_quality, "数值越高越清晰，体积也更大"},
                                              {"渐进式JPG", &C::use_progressive_jpeg}};
    static const std::vector<OptionEntry> webp{{"WEBP质量", &C::webp_quality},
                                               {"无损WEBP", &C::webp_lossless}};
    static const std::vector<OptionEntry> avif{{"AVIF质量", &C::avif_quality},
                                               {"无损AVIF", &C::avif_lossless}};
    static const std::vector<OptionEntry> gif{{"颜色数", &C::gif_colors, "仅导出第一帧"},
                                              {"启用抖动", &C::gif_dither}};
    if (fmt == "jpg") {
        return &jpg;
    }
    if (fmt == "webp") {
        return &webp;
    }
    if (fmt == "avif") {
        return &avif;
    }
    if (fmt == "gif") {
        return &gif;
    }
    return nullptr;
}

// Formats whose options area is a single note.
const char* format_note(const std::string& fmt, const CapabilityFlags& flags) {
    if (fmt == "pdf") {
        return "每张图片输出为一个单页 PDF；透明区域会按白底处理。";
    }
    if (fmt == "bmp") {
        return "BMP 兼容性强但体积较大；透明区域会按白底处理。";
    }
    if (fmt == "heic" || fmt == "heif") {
        return flags.HEIF_ENABLED ? "HEIC/HEIF 会按质量 90 输出，适合苹果设备场景。"
                                  : "HEIC/HEIF 输出需要 HEIF 编解码器，当前环境不可用，请改用其他格式。";
    }
    if (fmt == "avif" && !flags.AVIF_SAVE_ENABLED) {
        return "当前环境不支持 AVIF 输出，建议改用 WEBP 或 JPG。";
    }
    return nullptr;
}

} // namespace

ImageConverterTab::ImageConverterTab(QWidget* master) : frame(nullptr) {
    panel = new TaskPanel(converter_panel_config(), master);
    frame = panel;
    panel->default_output_rule = [this] {
        panel->set_output_folder(default_conversion_output(panel->task_items(), get_format()));
    };
    panel->capture_run = [this] { return capture_run(); };
    panel->set_settings_frame(build_settings_frame());
    build_format_specific();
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

    // Settings line: the basic grid at the left, "通用选项" at the right end, the extra width between.
    auto* line = new QHBoxLayout();
    line->setSpacing(0);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(6);
    grid->setContentsMargins(0, 3, 0, 3);

    grid->addWidget(grid_label("输出格式：", 0, 6, box), 0, 0);
    std::vector<std::string> labels = available_format_labels();
    format_combo = make_combo(labels, 24, false, box);
    format_combo->setObjectName("format_combo");
    format_combo->setCurrentText(qs(controls.selected_format_label));
    grid->addWidget(format_combo, 0, 1, Qt::AlignLeft);
    grid->addWidget(grid_label("并发数量：", 18, 6, box), 0, 2);
    worker_combo = make_combo(WORKER_CHOICES, 10, false, box);
    worker_combo->setObjectName("worker_combo");
    worker_combo->setCurrentText(WORKERS_AUTO);
    grid->addWidget(worker_combo, 0, 3, Qt::AlignLeft);

    grid->addWidget(grid_label("长边限制：", 0, 6, box), 1, 0);
    // The entry, then its note right after it, across the cells of the format and worker boxes above.
    // The note sits beside the entry, never over it, so a click on the entry reaches the entry.
    auto* limit_line = new QHBoxLayout();
    limit_line->setSpacing(0);
    resize_entry = make_entry(8, box);
    resize_entry->setText(qs(controls.resize_longer));
    limit_line->addWidget(resize_entry);
    limit_line->addSpacing(6);
    limit_line->addWidget(make_grey_label("像素，0 表示不缩放", NOTE_COLOUR, box));
    limit_line->addStretch(1);
    grid->addLayout(limit_line, 1, 1, 1, 3);
    line->addLayout(grid);
    line->setAlignment(grid, Qt::AlignTop);
    line->addSpacing(18);
    line->addStretch(1);

    auto* common = new QGroupBox("通用选项", box);
    auto* common_layout = new QVBoxLayout(common);
    common_layout->setContentsMargins(8, 4, 8, 4);
    common_layout->setSpacing(2);
    struct Check {
        const char* text;
        bool ConversionControls::*variable;
    };
    for (const Check& c : {Check{"保留子目录结构", &ConversionControls::preserve_tree},
                           Check{"保留元数据", &ConversionControls::keep_metadata},
                           Check{"透明转白底", &ConversionControls::bg_white_for_opaque},
                           Check{"保留文件时间", &ConversionControls::keep_dates}}) {
        auto* check = new QCheckBox(c.text, common);
        check->setChecked(controls.*c.variable);
        connect(check, &QCheckBox::toggled, this, [this, v = c.variable](bool on) { controls.*v = on; });
        common_layout->addWidget(check, 0, Qt::AlignLeft);
    }
    line->addWidget(common, 0, Qt::AlignTop);
    box_layout->addLayout(line);
    box_layout->addSpacing(8);

    fmt_specific = new QGroupBox("当前格式参数", box);
    fmt_specific->setObjectName("fmt_specific");
    auto* fmt_layout = new QVBoxLayout(fmt_specific);
    fmt_layout->setContentsMargins(8, 6, 8, 6);
    fmt_layout->setSpacing(0);
    box_layout->addWidget(fmt_specific);

    connect(format_combo, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        controls.selected_format_label = text.toStdString();
        on_format_changed();
    });
    connect(resize_entry, &QLineEdit::textChanged, this,
            [this](const QString& text) { controls.resize_longer = text.toStdString(); });
    return box;
}

std::string ImageConverterTab::get_format() const {
    return format_from_label(controls.selected_format_label);
}

void ImageConverterTab::on_format_changed() {
    build_format_specific();
    refresh_default_output();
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
    fmt_content_ = new QWidget(fmt_specific);
    auto* content_layout = new QVBoxLayout(fmt_content_);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);
    fmt_specific->layout()->addWidget(fmt_content_);

    const std::string fmt = get_format();
    const CapabilityFlags& flags = capability_flags();
    auto add_note = [this](const QString& text) {
        QWidget* row = new_row();
        row->layout()->addWidget(make_grey_label(text, NOTE_COLOUR, row));
        static_cast<QHBoxLayout*>(row->layout())->addStretch(1);
    };

    if (const char* note = format_note(fmt, flags)) {
        add_note(note);
    } else if (const std::vector<OptionEntry>* entries = option_entries(fmt)) {
        option_row(*entries);
    } else if (fmt == "ico") {
        QWidget* row = new_row();
        auto* layout = static_cast<QHBoxLayout*>(row->layout());
        layout->addWidget(new QLabel("ICO尺寸：", row));
        layout->addSpacing(6);
        QComboBox* sizes = make_combo(ico_size_suggestions(), 16, true, row);
        sizes->setCurrentText(qs(controls.ico_sizes));
        connect(sizes, &QComboBox::currentTextChanged, this,
                [this](const QString& text) { controls.ico_sizes = text.toStdString(); });
        layout->addWidget(sizes);
        layout->addSpacing(14);
        layout->addWidget(new QLabel("补正方形：", row));
        layout->addSpacing(6);
        QComboBox* square = make_combo(ico_square_modes(), 16, false, row);
        square->setCurrentText(qs(controls.ico_square_mode));
        connect(square, &QComboBox::currentTextChanged, this,
                [this](const QString& text) { controls.ico_square_mode = text.toStdString(); });
        layout->addWidget(square);
        layout->addSpacing(12);
        layout->addWidget(make_grey_label("推荐输出多尺寸 ICO，兼容桌面图标。", NOTE_COLOUR, row));
        layout->addStretch(1);
    } else if (fmt == "tiff") {
        QWidget* row = new_row();
        auto* layout = static_cast<QHBoxLayout*>(row->layout());
        layout->addWidget(new QLabel("TIFF压缩：", row));
        layout->addSpacing(6);
        QComboBox* compression = make_combo(tiff_compression_labels(), 24, false, row);
        compression->setCurrentText(qs(controls.tiff_compression_label));
        connect(compression, &QComboBox::currentTextChanged, this,
                [this](const QString& text) { controls.tiff_compression_label = text.toStdString(); });
        layout->addWidget(compression);
        layout->addSpacing(12);
        layout->addStretch(1);
    } else {
        add_note("当前格式使用默认保存参数。");
    }
    panel->refresh_tab_order();
}

void ImageConverterTab::option_row(const std::vector<OptionEntry>& items) {
    QWidget* row = new_row();
    auto* layout = static_cast<QHBoxLayout*>(row->layout());
    for (const OptionEntry& item : items) {
        if (auto* flag = std::get_if<bool ConversionControls::*>(&item.variable)) {
            auto* check = new QCheckBox(item.label, row);
            check->setChecked(controls.**flag);
            connect(check, &QCheckBox::toggled, this, [this, v = *flag](bool on) { controls.*v = on; });
            layout->addWidget(check);
            layout->addSpacing(16);
        } else {
            auto v = std::get<std::string ConversionControls::*>(item.variable);
            layout->addWidget(new QLabel(QString::fromUtf8(item.label) + "：", row));
            layout->addSpacing(4);
            QLineEdit* entry = make_entry(7, row);
            entry->setText(qs(controls.*v));
            connect(entry, &QLineEdit::textChanged, this,
                    [this, v](const QString& text) { controls.*v = text.toStdString(); });
            layout->addWidget(entry);
            layout->addSpacing(12);
        }
        if (item.hint != nullptr && *item.hint != '\0') {
            layout->addWidget(make_grey_label(item.hint, NOTE_COLOUR, row));
            layout->addSpacing(12); // keeps the next control off the hint's last character
        }
    }
    layout->addStretch(1);
}

void ImageConverterTab::refresh_default_output() {
    panel->refresh_default_output();
}

RunJob ImageConverterTab::capture_run() {
    controls.output_folder = panel->output_folder();
    ConversionSettings settings = snapshot_conversion_settings(
        controls, panel->task_items(), resolve_workers(worker_combo->currentText().toStdString()));
    return make_conversion_job(panel->task_items(), std::move(settings), planner_);
}

void ImageConverterTab::shut_down() {
    if (panel) {
        panel->shut_down();
    }
}

} // namespace chenglan
