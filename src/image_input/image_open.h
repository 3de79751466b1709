// Opening any supported input file as an image.
#pragma once

#include <vips/vips8>

#include <string>

namespace chenglan {

// A raster file through libvips, lazily, format identified from content, first page, failing on
// truncated data. Throws with the library's message.
vips::VImage open_raster(const std::string &path);
// Raster files through libvips; SVG and SVGZ through the renderer cascade (RGBA, no metadata).
// Throws an error carrying the item's message text.
vips::VImage open_image_any(const std::string &path);

} // namespace chenglan
