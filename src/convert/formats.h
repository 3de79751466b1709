// The catalogue of output formats: order, availability, labels and the label → key mapping.
#pragma once

#include "base/capabilities.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chenglan {

// Format key → label, in matching order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> FORMAT_LABEL_TEXT{{
    {"jpg", "JPG / JPEG（常用，体积小）"},
    {"png", "PNG（无损，支持透明）"},
    {"webp", "WEBP（更小，支持透明）"},
    {"tiff", "TIFF（归档/印刷）"},
    {"bmp", "BMP（兼容，体积大）"},
    {"gif", "GIF（单帧）"},
    {"ico", "ICO 图标"},
    {"pdf", "PDF（单页）"},
    {"avif", "AVIF（高压缩）"},
    {"heic", "HEIC（苹果高效格式）"},
    {"heif", "HEIF（高效格式）"},
}};

// TIFF compression box label → compression value; the first row is the default.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> TIFF_COMPRESSION_LABELS{{
    {"体积较小（Deflate，推荐）", "tiff_deflate"},
    {"兼容压缩（LZW）", "tiff_lzw"},
    {"不压缩（体积较大）", "raw"},
}};

std::vector<std::string> available_output_formats(const CapabilityFlags& flags = capability_flags());
std::string display_format_label(std::string_view fmt);
std::vector<std::string> available_format_labels(const CapabilityFlags& flags = capability_flags());
std::string format_from_label(std::string_view label);
// A label of TIFF_COMPRESSION_LABELS → its value; an unknown label gives "tiff_deflate".
std::string tiff_compression_from_label(std::string_view label);

} // namespace chenglan
