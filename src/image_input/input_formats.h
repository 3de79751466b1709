// The input formats: one row per family. The accepted extensions, the add-files dialog's filter, the
// desktop entry's MIME types (desktop/desktop.cmake reads the quoted MIME types of this file) and the
// names by which a decoder's messages are recognised all come from here.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace chenglan {

struct InputFormat {
    std::string_view family;
    std::array<std::string_view, 3> extensions; // lower case, dot included; empty slots unused
    std::array<std::string_view, 2> mime_types;
    std::array<std::string_view, 4> decoder_names; // libvips loader and codec names in its messages
    bool vector = false;                           // rendered through the SVG path
};

// In the order of the add-files dialog's filter.
inline constexpr InputFormat INPUT_FORMATS[] = {
    {"JPEG", {".jfif", ".jpg", ".jpeg"}, {"image/jpeg"}, {"VipsJpeg", "jpegload"}},
    {"PNG", {".png"}, {"image/png"}, {"pngload", "vipspng", "libpng", "spng"}},
    {"BMP", {".bmp"}, {"image/bmp"}, {"magickload"}},
    {"TIFF", {".tif", ".tiff"}, {"image/tiff"}, {"tiffload", "tiff2vips"}},
    {"WEBP", {".webp"}, {"image/webp"}, {"webpload", "webp2vips"}},
    {"GIF", {".gif"}, {"image/gif"}, {"gifload"}},
    {"ICO", {".ico"}, {"image/vnd.microsoft.icon"}, {"magickload"}},
    {"HEIF", {".heic", ".heif"}, {"image/heic", "image/heif"}, {"heifload"}},
    {"AVIF", {".avif"}, {"image/avif"}, {"heifload"}},
    {"SVG", {".svg", ".svgz"}, {"image/svg+xml", "image/svg+xml-compressed"}, {}, true},
    {"JPEG XL", {".jxl"}, {"image/jxl"}, {"jxlload"}},
};

// Every accepted input extension, lower case, dot included (compared as a set), in the rows' order.
inline const std::vector<std::string_view> INPUT_EXTS = [] {
    std::vector<std::string_view> out;
    for (const InputFormat& format : INPUT_FORMATS) {
        for (std::string_view ext : format.extensions) {
            if (!ext.empty()) {
                out.push_back(ext);
            }
        }
    }
    return out;
}();

} // namespace chenglan
