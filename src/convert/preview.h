// A look at one picture before a run: what it is, and what the run's settings make of it.
#pragma once

#include "convert/conversion_settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace chenglan {

// A small copy of a picture to show: 8-bit RGBA, row after row.
struct Thumbnail {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

struct Preview {
    std::string in_file;
    int in_width = 0, in_height = 0; // upright
    std::uint64_t in_bytes = 0;
    int out_width = 0, out_height = 0;
    std::uint64_t out_bytes = 0; // the file the run would write
    std::string note;            // the conversion's own words ("（质量 72，412 KB）"), often empty
    Thumbnail before, after;     // `after` empty where the output cannot be read back for showing (PDF)
};

// Converts `in_file` with `settings` (its output folder ignored) into a temporary folder, as a run would
// write it, so that the size is the one a run gives; reads both pictures back no larger than `side` on
// their longer side and removes the file. Throws with the item's message where the conversion fails.
Preview make_preview(const std::string& in_file, const ConversionSettings& settings, int side);

// The picture a list item stands for in a preview: a file itself, a folder its first image (walk order);
// empty when a folder holds none.
std::string preview_source(const std::string& item);

} // namespace chenglan
