#include "app/panel_configs.h"
#include "app/path_display.h"

#include <QStringList>

#include "base/fs_utils.h"
#include "base/paths.h"
#include "base/task_list.h"
#include "convert/conversion_run.h"
#include "image_input/input_formats.h"
#include "livp/livp_items.h"
#include "livp/unpack_run.h"

namespace chenglan {

namespace {

constexpr Qt::Alignment LEFT = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment CENTRE = Qt::AlignCenter;

// Last component, or the whole path where that is empty (a trailing separator, a drive root).
std::string row_name(const std::string& item) {
    std::string name = paths::last_component(item);
    return name.empty() ? item : name;
}

// The LIVP admission as a stream: a folder's archives and motion photos are handed over as the walk finds
// them, so that a large folder fills the list while it is still being walked. The same items, in the same
// order, as admit_livp_path gives at once.
void walk_livp_path(const std::string& path, const std::function<bool()>& stopped,
                    const std::function<void(std::string)>& found) {
    if (!is_dir(path)) {
        for (std::string& archive : admit_livp_path(path)) {
            found(std::move(archive));
        }
        return;
    }
    walk_files(path, stopped, [&found](const std::string& file, const std::string&) {
        // Each file found is judged as if it had been added by itself.
        for (std::string& archive : admit_livp_path(file)) {
            found(std::move(archive));
        }
    });
}

// "*.jfif;*.jpg;…": every input extension, in the order of the input formats.
QString image_patterns() {
    QStringList patterns;
    for (std::string_view ext : INPUT_EXTS) {
        patterns << "*" + QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size()));
    }
    return patterns.join(';');
}

} // namespace

PanelConfig converter_panel_config() {
    PanelConfig c;
    c.add_files_text = "添加文件";
    c.list_title = "文件列表 / 拖入区";
    c.add_files_title = "选择图片文件";
    c.add_files_filters = {
        {"图片", image_patterns()},
        {"所有文件", "*.*"},
    };
    c.add_dir_title = "选择文件夹";
    c.columns = {
        {"name", "名称", 190, 120, LEFT, true},     {"kind", "类型", 64, 56, CENTRE, false},
        {"location", "位置", 230, 130, LEFT, true}, {"size", "大小", 170, 120, CENTRE, false},
        {"status", "状态", 96, 76, CENTRE, false},
    };
    c.row_values = [](const std::string& item) {
        std::string where = is_regular_file(item) ? paths::parent(item) : item;
        return std::vector<std::string>{row_name(item), path_kind(item), shorten_path(where)};
    };
    c.admit = admission_walk(admit_any_path);
    c.count_format = "已添加 {n} 项";
    c.start_text = "开始转换";
    c.run_texts = converter_run_texts();
    c.totals_text = conversion_totals_text;
    return c;
}

PanelConfig livp_panel_config() {
    PanelConfig c;
    c.add_files_text = "添加 .LIVP";
    c.list_title = ".LIVP 文件列表 / 拖入区";
    c.add_files_title = "选择 .LIVP 文件";
    c.add_files_filters = {
        {"LIVP", "*.livp"}, {"动态照片", "*.jpg;*.jpeg;*.heic;*.heif"}, {"所有文件", "*.*"}};
    c.add_dir_title = "选择包含 .LIVP 的文件夹";
    c.columns = {
        {"name", "名称", 220, 140, LEFT, true},
        {"location", "位置", 260, 140, LEFT, true},
        {"status", "状态", 96, 76, CENTRE, false},
    };
    c.row_values = [](const std::string& item) {
        return std::vector<std::string>{row_name(item), shorten_path(paths::parent(item))};
    };
    c.admit = walk_livp_path;
    c.count_format = "已添加 {n} 个 LIVP";
    c.start_text = "开始解包";
    c.run_texts = livp_run_texts();
    return c;
}

} // namespace chenglan
