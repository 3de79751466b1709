#include "convert/memory_need.h"

#include "image_input/svg_renderers.h"

#include <algorithm>

namespace chenglan {

namespace {

// Bytes per output pixel that a writer holds for the whole picture.
double writer_bytes_per_pixel(const MemoryNeedInput& in) {
    const int colours = in.bands >= 3 ? 3 : 1;
    const std::string& f = in.fmt;
    if (f == "jpg") {
        // Huffman optimisation and progressive scans keep every DCT coefficient (2 bytes a sample);
        // below quality 90 the chroma is stored at a quarter of the samples.
        const double samples = colours == 1 ? 1.0 : in.jpeg_quality >= 90 ? 3.0 : 1.5;
        return 2.0 * samples;
    }
    if (f == "png" || f == "tiff") {
        return 0.0; // written row by row
    }
    if (f == "webp") {
        return 12.0; // RGBA copy, the encoder's ARGB and YUV planes
    }
    if (f == "gif") {
        return 10.0; // RGBA, indices, the palette image and the writer's own frame
    }
    if (f == "bmp") {
        return 3.0;
    }
    if (f == "ico") {
        return 4.0;
    }
    if (f == "pdf") {
        return 8.0; // the pixels and cairo's surface
    }
    if (f == "avif" && in.avif_lossless) {
        return 24.0; // as below, and the pixels handed to libheif: our copy and its image
    }
    return 16.0; // AVIF, HEIC, HEIF: libheif's planes and the encoder's frames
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
        return decoded + pixels * 8.0 + pixels * in.bands; // the bridge's 16-bit copy and the file's bytes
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
    double bytes = reader_bytes(in) + out_pixels * writer_bytes_per_pixel(in);
    if (in.turns_in_memory) {
        bytes += out_pixels * std::max(in.bands, 3) * in.band_bytes;
    }
    bytes += 16.0 * (1 << 20); // the pipeline's own buffers and caches
    return bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

} // namespace chenglan
