// Options of every conversion whatever its format, declared once like the formats' own: the window's
// controls, the command line's flags, their checking and help all read these declarations.
#pragma once

#include "convert/conversion_settings.h"
#include "convert/format_options.h"

#include <span>

namespace chenglan {

// "缩放：" / --resize: a resize rule (resize_rule.h) besides the longer-side limit.
extern const OptionSpec RESIZE_OPTION;
// "允许放大" / --enlarge: a resize rule may make pictures larger.
extern const OptionSpec ENLARGE_OPTION;
// "文件命名：" / --rename: a pattern for the output names (rename_pattern.h).
extern const OptionSpec RENAME_OPTION;
// "去除位置信息" / --strip-location: kept metadata loses where the picture was taken.
extern const OptionSpec STRIP_LOCATION_OPTION;

// The four above, in the order the command line's help lists them.
std::span<const OptionSpec> general_options();

// Sets the settings' fields of the general options from typed values (`value` gives an option's value,
// its default when not given).
void apply_general_options(ConversionSettings& settings, const FormatOptions& values);

} // namespace chenglan
