#include "convert/memory_need.h"

#include "convert/format_table.h"
#include "convert/size_limit.h"
#include "image_input/svg_renderers.h"

#include <algorithm>

namespace chenglan {

namespace {

// Bytes per output pixel that a writer holds for the whole picture, as its row of the table says.
double writer_bytes_per_pixel(const MemoryNeedInput& in) {
    const FormatSpec& format = *in.format;
    return format.writer->writer_memory(in.options.completed(format.options), in.bands >= 3 ? 3 : 1);
}

double reader_bytes(const MemoryNeedInput& in) {
    const double pixels = static_cast<double>(in.in_width) * static_cast<double>(in.in_height);
    const double decoded = pixels * in.bands * in.band_bytes;
    if (in.loader == "svg") {
        // Rendered before the conversion starts: into memory up to SVG_IN_MEMORY_PIXELS, a larger drawing
        // strip by strip into a temporary file.
        return std::min(pixels, static_cast<double>(SVG_IN_MEMORY_PIXELS)) * 4.0;
    }
    if (in.loader == "magickload") {
        return decoded + pixels * 8.0; // the bridge's 16-bit copy (the file's bytes are held_bytes)
    }
    if (in.loader == "bmpload") {
        // The program's own reader: rows read from the file as they are asked for, or the whole picture
        // decoded once where the file is run-length encoded.
        return in.decoded_whole ? decoded : static_cast<double>(in.in_width) * in.bands * 256.0;
    }
    if (in.loader == "webpload") {
        return pixels * 4.0; // the decoder fills a whole frame
    }
    if (in.sequential) {
        double rows = static_cast<double>(in.in_width) * in.bands * in.band_bytes * 256.0;
        if (in.loader == "jpegload" && in.jpeg_multiscan) {
            rows += pixels * 6.0; // a progressive file's coefficients, kept until the last scan
        }
        return rows;
    }
    return decoded;
}

} // namespace

std::uint64_t conversion_memory_need(const MemoryNeedInput& in) {
    const double out_pixels = static_cast<double>(in.out_width) * static_cast<double>(in.out_height);
    double bytes =
        reader_bytes(in) + static_cast<double>(in.held_bytes) + out_pixels * writer_bytes_per_pixel(in);
    if (size_limit_of(*in.format, in.options.completed(in.format->options)) > 0) {
        // A size limit holds the prepared picture in memory for its tries, and a smaller copy once it
        // scales down; the encoded tries are small beside them.
        bytes += out_pixels * 4.0 * 1.75;
    }
    if (in.turns_in_memory) {
        bytes += out_pixels * std::max(in.bands, 3) * in.band_bytes;
    }
    bytes += 16.0 * (1 << 20); // the pipeline's own buffers and caches
    return bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

} // namespace chenglan
