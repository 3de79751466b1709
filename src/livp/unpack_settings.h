// The settings record of one LIVP run: captured once when Start is accepted, read-only afterwards, and
// the cover's options, declared once for the window's entries and the command line's flags.
#pragma once

#include "base/option_spec.h"
#include "base/workers.h"

#include <climits>
#include <string>

namespace chenglan {

inline constexpr OptionSpec COVER_LONGER_OPTION{.name = "cover_longer",
                                                .kind = OptionKind::INTEGER,
                                                .label = "封面长边",
                                                .flag = "--cover-longer",
                                                .default_value = 0,
                                                .min = 0,
                                                .max = INT_MAX,
                                                .help = "封面长边，像素，0 不缩放"};
inline constexpr OptionSpec COVER_QUALITY_OPTION{.name = "cover_quality",
                                                 .kind = OptionKind::INTEGER,
                                                 .label = "JPG质量",
                                                 .flag = "--jpeg-quality",
                                                 .default_value = 95,
                                                 .min = 1,
                                                 .max = 100,
                                                 .help = "封面 JPG 质量"};

struct UnpackSettings {
    std::string out_dir;
    bool export_cover_jpg = true;
    int cover_longer = COVER_LONGER_OPTION.default_value; // 0: the still's own size
    int jpeg_quality = COVER_QUALITY_OPTION.default_value;
    // Clips and images get their ZIP entry's modification time, the cover the archive's.
    bool keep_dates = false;
    int workers = DEFAULT_WORKERS;
};

} // namespace chenglan
