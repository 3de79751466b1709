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
    // The libvips loader class this format needs; every other loader is blocked at start-up. Empty: the
    // program reads the format itself (SVG through librsvg, BMP with its own reader).
    std::string_view loader_class;
    // Whether that loader may answer a file's content (the BMP and ICO routes call theirs themselves, SVG
    // goes through the SVG path and its checks).
    bool by_content;
};

// In the order of the add-files dialog's filter.
inline constexpr InputFormat INPUT_FORMATS[] = {
    {"JPEG",
     {".jfif", ".jpg", ".jpeg"},
     {"image/jpeg"},
     {"VipsJpeg", "jpegload"},
     "VipsForeignLoadJpeg",
     true},
    {"PNG", {".png"}, {"image/png"}, {"pngload", "vipspng", "libpng", "spng"}, "VipsForeignLoadPng", true},
    {"BMP", {".bmp"}, {"image/bmp"}, {"bmpload"}, "", false},
    {"TIFF", {".tif", ".tiff"}, {"image/tiff"}, {"tiffload", "tiff2vips"}, "VipsForeignLoadTiff", true},
    {"WEBP", {".webp"}, {"image/webp"}, {"webpload", "webp2vips"}, "VipsForeignLoadWebp", true},
    {"GIF", {".gif"}, {"image/gif"}, {"gifload"}, "VipsForeignLoadNsgif", true},
    {"ICO", {".ico"}, {"image/vnd.microsoft.icon"}, {"magickload"}, "VipsForeignLoadMagick", false},
    {"HEIF", {".heic", ".heif"}, {"image/heic", "image/heif"}, {"heifload"}, "VipsForeignLoadHeif", true},
    {"AVIF", {".avif"}, {"image/avif"}, {"heifload"}, "VipsForeignLoadHeif", true},
    {"SVG", {".svg", ".svgz"}, {"image/svg+xml", "image/svg+xml-compressed"}, {}, "", false},
    {"JPEG XL", {".jxl"}, {"image/jxl"}, {"jxlload"}, "VipsForeignLoadJxl", true},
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
