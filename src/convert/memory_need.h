// What one conversion holds whole in memory, worked out from the picture's header before any pixel is
// decoded. A streamed read or write holds a few rows; everything else holds its whole picture.
#pragma once

#include "convert/format_options.h"
#include "convert/formats.h"

#include <cstdint>
#include <string>

namespace chenglan {

// The most one conversion may hold, and the most that all conversions of the process may hold at once
// (MemoryBudget): 2 GiB. A 16384 × 16384 photo written as a progressive JPEG (its encoder keeps every
// coefficient of the picture, 6 bytes a pixel) fits; a decompression bomb written as GIF does not.
inline constexpr std::uint64_t CONVERSION_MEMORY_LIMIT = 2ULL << 30;

struct MemoryNeedInput {
    std::string loader;     // libvips loader name, "_source"/"_buffer" dropped ("svg" for a drawing)
    long long in_width = 0; // as stored
    long long in_height = 0;
    int bands = 3;
    int band_bytes = 1;
    bool sequential = false;      // the read streams
    bool decoded_whole = false;   // the reader decodes the whole picture before its first pixel (a RLE BMP)
    std::uint64_t held_bytes = 0; // the file's bytes the reader holds in memory (an icon's bitmap entry)
    bool jpeg_multiscan = false;
    bool turns_in_memory = false;   // a streamed read turned upright at the output size
    bool reduced_in_memory = false; // a JPEG decoded and reduced into memory at the output size (read_plan.h)
    long long out_width = 0;        // upright, after the longer-side limit
    long long out_height = 0;
    const FormatSpec* format = nullptr; // its writer says what the writer holds
    FormatOptions options = {};         // the format's options (defaults where not set)
};

std::uint64_t conversion_memory_need(const MemoryNeedInput& in);

} // namespace chenglan
