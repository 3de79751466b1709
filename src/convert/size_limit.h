// A size limit for the lossy formats ("不超过 200 KB"): the file is encoded in memory at the chosen
// quality; when it is larger, lower qualities are searched for the highest that fits, and when even the
// format's lowest does not fit, the picture is made smaller step by step until it does. What counts is
// the whole file, metadata included.
#pragma once

#include "base/output_file.h"
#include "convert/format_table.h"

#include <vips/vips8>

#include <cstdint>
#include <string>

namespace chenglan {

// The smallest a picture is made for a size limit: a tenth of each side, and never below this longer
// side (a picture already smaller is not made smaller at all). A limit that even this does not meet fails.
inline constexpr double SIZE_LIMIT_MIN_SCALE = 0.1;
inline constexpr int SIZE_LIMIT_MIN_SIDE = 32;
// Each step down makes the sides at most this much of the last try's.
inline constexpr double SIZE_LIMIT_SCALE_STEP = 0.85;
// A smaller picture that fits is made larger again while one within this share of its sides may fit too.
inline constexpr double SIZE_LIMIT_SCALE_CLOSE = 0.05;

// The limit in bytes that the options ask for the format; 0 when none applies (no limit set, a format
// without the search, or its lossless mode on).
std::uint64_t size_limit_of(const FormatSpec& format, const FormatOptions& options);

// The quality the format writes at without a limit: its "quality" option, or its fixed quality.
int chosen_quality(const FormatSpec& format, const FormatOptions& options);

struct SizeFit {
    std::string bytes;    // the whole file
    vips::VImage picture; // what was encoded: the picture, or a smaller copy of it
    int quality = 0;
    bool scaled = false;
    int encodes = 0; // how many times the picture was encoded
};

// The file of `img` in `format` within `limit` bytes, as described above. `img` is prepared for the
// format (format.prepare) and `params` hold the options and metadata the file is to carry. Throws
// ItemError when the limit cannot be met even at the smallest size, vips::VError for the library's
// failures.
SizeFit fit_to_size(const FormatSpec& format, const vips::VImage& img, const SaveParams& params,
                    std::uint64_t limit);

// Writes the fitted bytes into `file` and checks them like every output (write_format): synced, and read
// back as the format at the fitted picture's size.
void write_fitted(const FormatSpec& format, const SizeFit& fit, OutputFile& file, const SaveParams& params);

// What the item's log line adds: "质量 72，412 KB", "质量 40，缩小到 1360×1020，198 KB".
std::string fit_note(const SizeFit& fit);

} // namespace chenglan
