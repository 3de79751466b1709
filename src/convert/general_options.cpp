#include "convert/general_options.h"

#include "convert/rename_pattern.h"
#include "convert/resize_rule.h"

namespace chenglan {

namespace {

std::optional<std::string> resize_problem(std::string_view text) {
    std::string why;
    if (!parse_resize(text, &why)) {
        return why;
    }
    return std::nullopt;
}

} // namespace

const OptionSpec RESIZE_OPTION{
    .name = "resize",
    .kind = OptionKind::TEXT,
    .label = "缩放",
    .flag = "--resize",
    .hint = "如 1600x1200、50%、short:1080、exact:800x600，留空不缩放",
    .help =
        "缩放方式：1600x1200 放入框内（保持比例），50% 按比例，short:1080 短边，exact:800x600 拉伸为该尺寸；"
        "不加 --enlarge 时从不放大；长边限制仍然有效",
    .chars = 14,
    .check = resize_problem};

const OptionSpec ENLARGE_OPTION{.name = "enlarge",
                                .kind = OptionKind::BOOLEAN,
                                .label = "允许放大",
                                .flag = "--enlarge",
                                .default_value = 0,
                                .help = "缩放方式可以放大比目标小的图片"};

const OptionSpec RENAME_OPTION{
    .name = "rename",
    .kind = OptionKind::TEXT,
    .label = "文件命名",
    .flag = "--rename",
    .hint = "如 {name}_{n:3}、{date}_{name}，留空沿用原名",
    .help = "输出文件名规则：{name} 原名，{n} 序号（{n:3} 补零到 3 位），{date} 拍摄日期，{width} {height} "
            "原图宽高；重名时仍加“ (n)”，从不覆盖",
    .chars = 14,
    .check = rename_problem};

const OptionSpec STRIP_LOCATION_OPTION{.name = "strip_location",
                                       .kind = OptionKind::BOOLEAN,
                                       .label = "去除位置信息",
                                       .flag = "--strip-location",
                                       .default_value = 0,
                                       .help = "保留元数据，但去掉拍摄地点（EXIF 中的 GPS 信息）"};

namespace {

const OptionSpec GENERAL_OPTIONS[] = {RESIZE_OPTION, ENLARGE_OPTION, RENAME_OPTION, STRIP_LOCATION_OPTION};

} // namespace

std::span<const OptionSpec> general_options() {
    return GENERAL_OPTIONS;
}

void apply_general_options(ConversionSettings& settings, const FormatOptions& given) {
    const FormatOptions values = given.completed(general_options());
    settings.resize = parse_resize(values.choice(RESIZE_OPTION.name)).value_or(ResizeRule{});
    settings.enlarge = values.boolean(ENLARGE_OPTION.name);
    settings.rename = values.choice(RENAME_OPTION.name);
    settings.strip_location = values.boolean(STRIP_LOCATION_OPTION.name);
}

} // namespace chenglan
