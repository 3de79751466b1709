// How one conversion reads its input: streamed or whole, decoded at reduced scale, and what it holds in
// memory, all judged from the picture's header before any pixel is decoded.
#pragma once

#include "convert/conversion_settings.h"
#include "convert/formats.h"
#include "image_input/image_open.h"

#include <vips/vips8>

#include <cstdint>
#include <string>

namespace chenglan {

class InputFile;

// The default decodes the whole picture into memory, which every pipeline can use. A pipeline that reads
// its input once from top to bottom may stream it instead, and a JPEG that is about to be shrunk a lot may
// be decoded at a half, quarter or eighth of its size.
struct ReadPlan {
    RasterAccess access;
    int orientation = 1;
    int width = 0; // upright size after the longer-side limit
    int height = 0;
    std::uint64_t memory = 0; // what the conversion holds whole (memory_need.h)
    // What was judged: the loader that read the header and the stored size. A file opened again must
    // be that same picture.
    std::string loader;
    int in_width = 0;
    int in_height = 0;
};

// The loader's name without the suffix that says where it read from.
std::string loader_of(const vips::VImage& img);

// JPEG, PNG and WEBP files by their first bytes: the inputs whose loaders stream.
bool streaming_input(const InputFile& input);

// `from_file`: the header was read from the input file by a raster loader, which may read it again as
// the plan says. A drawing comes back from the renderer cascade as a picture in memory (possibly decoded
// from an outside program's PNG): that picture is what gets converted, and its file is never read again.
// `format` is the row of settings.fmt.
ReadPlan plan_read(const vips::VImage& header, const ConversionSettings& settings, const FormatSpec& format,
                   bool from_file);

// The picture upright and within the longer-side limit, read as the plan says.
vips::VImage upright_and_limited(const vips::VImage& img, const ReadPlan& plan);

} // namespace chenglan
