// Opening any supported input file as an image.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <exception>
#include <string>

namespace chenglan {

class InputFile;

// The text of a caught failure for an item's message: a libvips error trimmed of the line breaks the library
// ends its messages with, any other error's own text. It never touches libvips' shared error buffer:
// exact libvips messages come from vips_call (imaging/vips_call.h).
std::string failure_message(const std::exception& e);

// The most pixels an image held whole in memory may have (16384 × 16384): a rendered drawing, an icon
// entry. A picture beyond this would need gigabytes per worker.
inline constexpr long long MAX_IMAGE_PIXELS = 1LL << 28;
// Throws ItemError "图像尺寸过大：{w}×{h}，超过上限 {MAX_IMAGE_PIXELS} 像素。" beyond that.
void check_pixel_limit(int width, int height);

// The most pixels a raster file may claim in its header (2 gigapixels). A streamed conversion holds a few
// rows of it at a time, so scans and panoramas far beyond the in-memory limit convert; what a given
// conversion holds whole is bounded separately, from the conversion's own needs (convert/memory_need.h).
inline constexpr long long MAX_RASTER_PIXELS = 1LL << 31;

// The most entries an icon file may list. Real icons hold a handful (at most a few dozen); a directory of
// hundreds is made to keep a reader busy.
inline constexpr int MAX_ICON_ENTRIES = 256;

// The metadata field of an image that a loader reads from bytes in memory: how many bytes it holds for
// as long as the image lives (counted by the memory estimate).
inline constexpr const char* HELD_BYTES = "chenglan-held-bytes";

// How the pixels of a raster file are to be read. `sequential`: the caller reads the image once, top to
// bottom, so the decoder may stream it instead of decoding it whole into memory first. `jpeg_shrink`
// (1, 2, 4 or 8; JPEG files only): the decoder scales down by that factor while decoding.
// `tolerate_jpeg_warnings`: a JPEG decoder's warnings do not fail the read (only its errors and a
// truncated file do); by default every warning of the JPEG decoder is taken as damaged data.
struct RasterAccess {
    bool sequential = false;
    int jpeg_shrink = 1;
    bool tolerate_jpeg_warnings = false;
};

// A raster file through libvips, lazily, format identified from content, first page, failing on
// damaged data. The file is opened without waiting (a named pipe or device is refused) and read through
// that descriptor. An icon opens as its largest entry alone. Throws with the library's message.
vips::VImage open_raster(const std::string& path, const RasterAccess& access = {});
// The same for use inside a vips_call of the caller's own: libvips failures leave as vips::VError.
vips::VImage open_raster_unlocked(const std::string& path, const RasterAccess& access = {});
// The same from a file already open: each call reads through a duplicate of its descriptor, so that one
// item opens its input once however often it is read.
vips::VImage open_raster_unlocked(const InputFile& file, const RasterAccess& access = {});

// Checks that the coded data of a JPEG, PNG or HEIF file is whole where the decoders cannot tell: a JPEG
// whose scans never reach their end marker, or a HEIF file whose picture data ends in zeroed bytes, has
// lost its end (overwritten or zero-filled with its length intact); a HEIF file whose picture data lies
// beyond its end was cut. Other files pass. Throws ItemError.
void check_coded_data_is_whole(const std::string& path);
void check_coded_data_is_whole(const InputFile& file);

// True when a libvips message comes from an image decoder (so that the item says its data is damaged).
bool is_decoder_message(const std::string& message);
// The item's message for pixel data its decoder did not finish, the decoder's words after it: damage as a
// rule; what the JPEG XL reader cannot read, or cannot tell from damage, is said as such.
std::string undecoded_message(const std::string& decoder_words);
// True when the only thing a JPEG decoder complained of is stray bytes between two segments (a quirk
// that cameras and editors write; the picture is whole), not a damaged scan.
bool is_harmless_jpeg_warning(const std::string& message);

// True when the file's text starts as XML or SVG markup does (after a byte-order mark and blanks): such a
// file is a drawing whatever its name, and goes through the SVG path with all its checks.
bool svg_content(const InputFile& file);
// A drawing: an ".svg" or ".svgz" name, or SVG content under any other name.
bool is_drawing(const std::string& path, const InputFile& file);
// A drawing through the renderer cascade (RGBA, no metadata), `scale` times its own size.
vips::VImage open_drawing(const std::string& path, double scale = 1.0);

// Raster files through libvips (only the loaders of the input formats may answer their content); drawings
// through the renderer cascade. Throws an error carrying the item's message text.
vips::VImage open_image_any(const std::string& path);

} // namespace chenglan
