// The conversion of one image to the run's output format: the per-item operation of a conversion run.
#pragma once

#include "base/job_types.h"
#include "base/output_file.h"
#include "convert/conversion_settings.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace chenglan {

// Opens `in_file`, keeps its first frame, captures its metadata, turns it upright, applies the
// longer-side limit, prepares it for `settings.fmt` and writes it as `out_path`. The file is written
// unnamed (or under a short temporary name), every write checked, synced and its header read back before
// it gets its name; it never replaces anything: when `out_path` has been taken since it was planned, the
// file takes the name `next_name` gives (by default the next free "{stem} ({n}){ext}"). Returns success
// with the path actually written, or a skip when `stop_event` is set on entry; throws ItemError whose
// what() is the item's one-line message on failure, and then leaves no file behind.
ItemResult convert_one_file(const std::string& in_file, const std::string& out_path,
                            const ConversionSettings& settings, const std::atomic<bool>& stop_event,
                            const NextName& next_name = {});

// Small pictures bound for a format with a direct encoder skip libvips' writer (format_table.h). The two
// paths make the same file; turning the short one off is for comparing them (tests, benchmarks). The
// count is of items written by the short path since start-up.
void allow_direct_encoding(bool allowed);
std::uint64_t direct_encoding_count();

} // namespace chenglan
