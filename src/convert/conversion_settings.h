// The settings record of one conversion run: typed values, captured once when Start is accepted,
// read-only afterwards. The window and the command line turn their controls and flags into it.
#pragma once

#include "base/workers.h"
#include "convert/format_options.h"
#include "convert/resize_rule.h"

#include <string>
#include <vector>

namespace chenglan {

struct ConversionSettings {
    std::string fmt = "jpg"; // a key of the format table
    FormatOptions options;   // the format's own options; an option not set is at its default
    std::string out_dir;
    bool preserve_tree = false;
    std::vector<std::string> task_roots; // task_roots_of() the captured list
    bool keep_metadata = true;
    bool strip_location = false; // kept metadata without where the picture was taken (EXIF GPS)
    long long resize_longer = 0; // 0: no limit
    ResizeRule resize;           // applied before the longer-side limit
    bool enlarge = false;        // the resize rule may make pictures larger
    std::string rename;          // a pattern for output names (rename_pattern.h); "": names kept
    bool bg_white = true;
    bool keep_dates = false; // each output gets its input's modification time
    int workers = DEFAULT_WORKERS;
};

} // namespace chenglan
