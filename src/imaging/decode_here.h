// Small pictures computed on the calling thread.
//
// libvips computes a picture through a sink: threads of its own, region buffers and the wake-ups between
// them. For a small picture that costs as much as decoding it. One request for the whole picture, made on
// the calling thread, computes the same pixels without any of it.
#pragma once

#include <vips/vips8>

#include <memory>

namespace chenglan {

// 8-bit pixels, rows one after the other without padding: 1 band (grey) or 3 (RGB).
struct PixelRows {
    const unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
    int bands = 0;
};

// A picture's 8-bit pixels, computed here. Throws vips::VError when the pipeline fails (a damaged input).
struct DecodedPixels {
    std::unique_ptr<unsigned char[]> data;
    PixelRows rows;
};
DecodedPixels decode_here(const vips::VImage& img);

} // namespace chenglan
