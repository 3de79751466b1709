// The conversion of one image to the run's output format: the per-item operation of a conversion run.
#pragma once

#include "base/job_types.h"
#include "convert/conversion_settings.h"

#include <atomic>
#include <string>

namespace chenglan {

// Opens `in_file`, keeps its first frame, captures its metadata, turns it upright, applies the
// longer-side limit, prepares it for `settings.fmt` and writes it to `out_path` (replacing what is
// there; never leaving a half-written file). Returns success, or a skip when `stop_event` is set on
// entry; throws an exception whose what() is the item's message text on failure.
ItemResult convert_one_file(const std::string& in_file, const std::string& out_path,
                            const ConversionSettings& settings, const std::atomic<bool>& stop_event);

// The size an image of width × height takes under a longer-side limit (0: no limit), halves rounded to
// even; never larger than the input. Throws ItemError when a side would become 0 pixels.
std::pair<int, int> limited_size(int width, int height, long long resize_longer);

} // namespace chenglan
