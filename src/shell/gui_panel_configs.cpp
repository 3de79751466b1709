#include "shell/gui_panel_configs.h"

#include "shell/fs_utils.h"
#include "shell/path_utils.h"

#include <algorithm>
#include <cctype>

namespace chenglan {

namespace {

constexpr Qt::Alignment LEFT = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment CENTRE = Qt::AlignCenter;

// Last component, or the whole path where that is empty (a trailing separator, a drive root).
std::string row_name(const std::string &item) {
    std::string name = paths::last_component(item);
    return name.empty() ? item : name;
}

bool ends_with_livp(const std::string &path) {
    std::string name = paths::last_component(path);
    if (name.size() < 5) {
        return false;
    }
    std::string tail = name.substr(name.size() - 5);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".livp";
}

} // namespace

PanelConfig converter_panel_config() {
    PanelConfig c;
    c.add_files_text = "添加文件";
    c.list_title = "文件列表 / 拖入区";
    c.add_files_title = "选择图片文件";
    c.add_files_filters = {
        {"图片",
         "*.jfif;*.jpg;*.jpeg;*.png;*.bmp;*.tif;*.tiff;*.webp;*.gif;*.ico;*.heic;*.heif;*.avif;*.svg;*.svgz"},
        {"所有文件", "*.*"},
    };
    c.add_dir_title = "选择文件夹";
    c.columns = {
        {"name", "名称", 190, 120, LEFT, true},
        {"kind", "类型", 64, 56, CENTRE, false},
        {"location", "位置", 230, 130, LEFT, true},
        {"status", "状态", 96, 76, CENTRE, false},
    };
    c.row_values = [](const std::string &item) {
        std::string where = is_regular_file(item) ? paths::parent(item) : item;
        return std::vector<std::string>{row_name(item), path_kind(item), shorten_path(where)};
    };
    c.admit = [](const std::string &path) { return std::vector<std::string>{path}; };
    c.count_format = "已添加 {n} 项";
    c.start_text = "开始转换";
    c.empty_list_message = "请先添加文件或文件夹。";
    c.run_texts = converter_run_texts();
    return c;
}

std::vector<std::string>
admit_livp(const std::string &path,
           const std::function<std::vector<std::string>(const std::string &)> &collect) {
    if (is_dir(path)) {
        return collect ? collect(path) : std::vector<std::string>{};
    }
    if (ends_with_livp(path)) {
        return {path};
    }
    return {};
}

PanelConfig
livp_panel_config(std::function<std::vector<std::string>(const std::string &)> collect_livp_in_dir) {
    PanelConfig c;
    c.add_files_text = "添加 .LIVP";
    c.list_title = ".LIVP 文件列表 / 拖入区";
    c.add_files_title = "选择 .LIVP 文件";
    c.add_files_filters = {{"LIVP", "*.livp"}, {"所有文件", "*.*"}};
    c.add_dir_title = "选择包含 .LIVP 的文件夹";
    c.columns = {
        {"name", "名称", 220, 140, LEFT, true},
        {"location", "位置", 260, 140, LEFT, true},
        {"status", "状态", 96, 76, CENTRE, false},
    };
    c.row_values = [](const std::string &item) {
        return std::vector<std::string>{row_name(item), shorten_path(paths::parent(item))};
    };
    c.admit = [collect = std::move(collect_livp_in_dir)](const std::string &path) {
        return admit_livp(path, collect);
    };
    c.count_format = "已添加 {n} 个 LIVP";
    c.start_text = "开始解包";
    c.empty_list_message = "请先添加 .LIVP 文件或文件夹。";
    c.run_texts = livp_run_texts();
    return c;
}

} // namespace chenglan
