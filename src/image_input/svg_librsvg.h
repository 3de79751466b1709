// The in-process rasteriser: librsvg, called directly at 96 pixels per inch.
//
// The image library's own SVG loader draws physical units (pt, mm, cm, in) at 72 per inch and can only
// scale the whole picture to make up for it, user units included: a drawing sized in points without a
// viewBox came out magnified and cut off. librsvg given the resolution itself draws each unit as every
// other renderer does.
#pragma once

#include "base/job_types.h"

#include <vips/vips8>

#include <string>
#include <string_view>

namespace chenglan {

// librsvg refused a document at one of its own safety limits (more referenced or loaded elements than it
// allows): a document built to exhaust a renderer. Nothing built on the same library is given it again.
class SvgLimitError : public ItemError {
public:
    using ItemError::ItemError;
};

// True when a message of librsvg tells of one of its safety limits.
bool is_librsvg_limit(std::string_view message);

// Renders `document` (SVG text, or SVGZ) with librsvg at `scale` times its own size, physical units at 96
// pixels per inch, its size rounded up to whole pixels as rsvg-convert rounds it. Relative links are
// resolved from `base_path`, the file the document stands for (librsvg reads nothing outside its folder).
// The result is 8-bit sRGB with alpha, held in memory up to SVG_IN_MEMORY_PIXELS, else drawn strip by strip
// into a temporary file of the image library. Throws ItemError with librsvg's words after ours,
// SvgLimitError for its safety limits.
vips::VImage rasterise_svg(std::string_view document, const std::string& base_path, double scale = 1.0);
// The same for the file at `path`, which librsvg reads itself (an SVGZ inflated).
vips::VImage rasterise_svg_file(const std::string& path, double scale = 1.0);

} // namespace chenglan
