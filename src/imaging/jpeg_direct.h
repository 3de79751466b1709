// JPEG straight through libjpeg, for pictures already decoded into memory.
//
// libvips' writer runs every picture through its pipeline (a sink with its own threads, region buffers, a
// write-behind buffer); for a small picture that costs as much as the codec itself. This encoder makes the
// file libvips' jpegsave makes from the same pixels with metadata stripped, byte for byte: the same
// quantisation and sampling rule, progressive scans, optimised Huffman tables, no header segment. It
// writes no metadata: where any is kept, libvips writes the file, since it also makes an EXIF block of its
// own (resolution, dimensions, orientation) whenever it does not strip.
#pragma once

#include "imaging/decode_here.h"

#include <string>

namespace chenglan {

// The JPEG file at `quality` (1–100), progressive when asked; throws std::runtime_error with libjpeg's
// message when it refuses.
std::string encode_jpeg_direct(const PixelRows& pixels, int quality, bool progressive);

} // namespace chenglan
