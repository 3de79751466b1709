// JPEG straight through libjpeg, for pictures already decoded into memory.
//
// libvips' writer runs every picture through its pipeline (a sink with its own threads, region buffers, a
// write-behind buffer); for a small picture that costs as much as the codec itself. This encoder makes the
// file libvips' jpegsave makes from the same pixels with metadata stripped, byte for byte: the same
// quantisation and sampling rule, progressive scans, optimised Huffman tables, no header segment. It
// writes no metadata: where any is kept, libvips writes the file, since it also makes an EXIF block of its
// own (resolution, dimensions, orientation) whenever it does not strip.
#pragma once

#include <vips/vips8>

#include <memory>
#include <string>

namespace chenglan {

// 8-bit pixels, rows one after the other without padding: 1 band (grey) or 3 (RGB).
struct PixelRows {
    const unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
    int bands = 0;
};

// A picture's 8-bit pixels, computed on the calling thread: one request for the whole picture, none of
// the threads, buffers and wake-ups of libvips' sinks, which cost as much as the decoding itself on a
// small picture. Throws vips::VError when the pipeline fails (a damaged input).
struct DecodedPixels {
    std::unique_ptr<unsigned char[]> data;
    PixelRows rows;
};
DecodedPixels decode_here(const vips::VImage& img);

// The JPEG file at `quality` (1–100), progressive when asked; throws std::runtime_error with libjpeg's
// message when it refuses.
std::string encode_jpeg_direct(const PixelRows& pixels, int quality, bool progressive);

} // namespace chenglan
