// A JPEG decoded on the calling thread and reduced as its rows come, for the common job of making a large
// photo smaller.
//
// libvips 8.14 decodes through its pipeline and reduces with a filter that costs more than the decoding
// itself. Here libjpeg (the library libvips decodes with, set the same way: the same DCT, upsampling and
// colour conversion, the same scaling in the decoder when asked) hands its rows straight to
// LanczosReducer, and the small picture comes back as a picture in memory for the rest of the conversion.
// Any complaint of the decoder, even a warning, ends the attempt: the caller then reads the file the
// library's way, which has the words for what is wrong.
#pragma once

#include <vips/vips8>

#include <atomic>
#include <cstdint>

namespace chenglan {

class InputFile;

struct JpegReduction {
    // The picture as stored (not turned by its orientation): its size, the decoder's scaling (1, 2, 4 or 8)
    // and the size to reduce the scaled picture to.
    int width = 0;
    int height = 0;
    int bands = 3; // 3 (colour, decoded to RGB) or 1 (grey)
    int shrink = 1;
    int out_width = 0;
    int out_height = 0;
};

enum class JpegReduced {
    DONE,
    NOT_TAKEN, // a JPEG this path does not read (colour space, component count, size): nothing was decoded
    FAILED,    // the decoder complained, or the file is not the picture described
    STOPPED,
};

struct JpegReduceResult {
    JpegReduced outcome = JpegReduced::NOT_TAKEN;
    // With DONE: 8-bit pixels in memory, sRGB or B_W, no metadata yet.
    vips::VImage image;
};

// Whether a reduction from `from_width` × `from_height` (after the decoder's scaling) to the output size
// is one LanczosReducer takes.
bool reducible_here(int from_width, int from_height, int out_width, int out_height);

// Decodes and reduces `file` as `how` says, reading it through its descriptor within its size. Checks
// `stop` between rows.
JpegReduceResult reduce_jpeg(const InputFile& file, const JpegReduction& how, const std::atomic<bool>& stop);

// A copy of `pixels` that carries every metadata item of `source` (EXIF, ICC profile, orientation, the
// loader's notes) and its resolution, as a libvips operation on `source` would have passed them on.
vips::VImage with_metadata_of(const vips::VImage& pixels, const vips::VImage& source);

} // namespace chenglan
