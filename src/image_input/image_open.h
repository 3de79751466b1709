// Opening any supported input file as an image.
#pragma once

#include <vips/vips8>

#include <exception>
#include <string>

namespace chenglan {

// The text of a caught failure for an item's message: a libvips error trimmed of the line breaks the library
// ends its messages with (and the library's shared error buffer cleared), any other error's own text.
std::string failure_message(const std::exception& e);

// The most pixels one decoded image may have (16384 × 16384). Every file comes from elsewhere and a header
// may claim any size; a picture beyond this would need gigabytes per worker, so it is refused from its
// header, before any pixel is decoded. Larger than any camera or scanner picture in practice.
inline constexpr long long MAX_IMAGE_PIXELS = 1LL << 28;
// Throws ItemError "图像尺寸过大：{w}×{h}，超过上限 {MAX_IMAGE_PIXELS} 像素。" beyond that.
void check_pixel_limit(int width, int height);

// A raster file through libvips, lazily, format identified from content, first page, failing on
// truncated data. Throws with the library's message.
vips::VImage open_raster(const std::string& path);

// How the pixels of a raster file are to be read. `sequential`: the caller reads the image once, top to
// bottom, so the decoder may stream it instead of decoding it whole into memory first. `jpeg_shrink`
// (1, 2, 4 or 8; JPEG files only): the decoder scales down by that factor while decoding.
struct RasterAccess {
    bool sequential = false;
    int jpeg_shrink = 1;
};
vips::VImage open_raster(const std::string& path, const RasterAccess& access);
// Raster files through libvips; SVG and SVGZ through the renderer cascade (RGBA, no metadata).
// Throws an error carrying the item's message text.
vips::VImage open_image_any(const std::string& path);

} // namespace chenglan
