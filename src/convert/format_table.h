// How each output format is written: the engine's half of the format table.
//
// A row of the table (formats.h) says what the format is called and which options it has; its writer,
// here, says whether this installation can write it, how the pixels are prepared for it, which writer
// writes it and how the file is read back, and how much memory the writer holds. The two halves are split
// so that the window reads the catalogue without the image library's headers. The capability flags
// (capability_probe.h), the memory estimate (memory_need.h), the window's options area and the command
// line's flags and help are all derived from the rows. Adding a format is a row and a writer in
// format_table.cpp, a writer in writers/ and a test row.
#pragma once

#include "base/output_file.h"
#include "convert/format_options.h"
#include "convert/formats.h"
#include "imaging/jpeg_direct.h"
#include "imaging/metadata.h"

#include <vips/vips8>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

// What a writer receives besides the pixels.
struct SaveParams {
    const FormatOptions& options;               // the format's own options, every one present
    const CapturedMetadata* metadata = nullptr; // what may reach the file; nullptr: nothing at all
    // For a drawing: the same picture drawn afresh with its longer side at one of the sides the row's
    // `drawn_sides` asked for, prepared as the one handed over, for a writer that needs it larger (icon
    // entries); drawn before the writer runs, outside the library's hold. Throws for a side not drawn.
    // Empty for a raster input.
    std::function<vips::VImage(int longer_side)> drawn_at = {};
};

// Writes `img` into `file`. Throws vips::VError for the library's failures and ItemError for the
// program's own; a failed write of the file itself is recorded in `file`.
using SaveFunction = void (*)(const vips::VImage& img, OutputFile& file, const SaveParams& params);
// Reads a written file's header back without the image library (for containers written here); throws
// ItemError with the reason when the file is not the picture meant.
using OwnCheck = void (*)(OutputFile& file, const vips::VImage& img, const SaveParams& params);
// The picture as the writer wants it: layout, transparency (`bg_white`: flatten onto white where the
// format offers that choice).
using Prepare = vips::VImage (*)(const vips::VImage& img, bool bg_white);
// Bytes per output pixel that the writer holds for the whole picture (0: written row by row); `colours`
// is 1 for grey pictures, 3 otherwise.
using WriterMemory = double (*)(const FormatOptions& options, int colours);

// The file `save` writes from these pixels with no metadata, encoded by the codec library alone (no
// libvips pipeline): the short path of small pictures (convert_one.cpp).
using DirectEncode = std::string (*)(const PixelRows& pixels, const FormatOptions& options);

// The bytes of the file the writer would write at `quality`, encoded in memory.
using EncodeFunction = std::string (*)(const vips::VImage& img, const SaveParams& params, int quality);

// How a lossy format meets a size limit: its file is encoded in memory at lower qualities until one fits,
// down to `lowest_quality`; below that the picture is made smaller instead.
struct SizeSearch {
    EncodeFunction encode;
    int lowest_quality;
    int fixed_quality = 0; // the quality of a format without a quality option; 0: the row's "quality"
};

// How a format is written and read back: the engine's half of a row of the format table (formats.h
// holds the half the window and the command line show). Every row's `writer` points at one.
struct FormatWriter {
    bool (*probe)(); // this installation can write it
    Prepare prepare;
    SaveFunction save;
    // Read back by this libvips loader (its "_source" form reads the header only), else by `own_check`;
    // neither: the file must merely not be empty.
    std::string_view loader;
    OwnCheck own_check = {};
    std::string_view heif_compression = {}; // a HEIF container: the codec the file must declare
    bool keeps_profile;                     // stores an ICC profile with the pixels
    bool grey_as_rgb;                       // stores grey pixels as RGB
    bool streams;                           // written in one pass from top to bottom: the input may stream
    WriterMemory writer_memory;
    // The libvips saver class the writer relies on where libvips marks it untrusted: unblocked at start-up.
    std::string_view library_saver = {};
    // The longest side the file format can hold, in pixels; 0: no limit below the program's own.
    int max_side = 0;
    // Lossy formats: the size limit's search (their options include MAX_SIZE_OPTION). Not used while the
    // row's "lossless" option is on.
    const SizeSearch* size_search = nullptr;
    DirectEncode direct_encode = nullptr; // only where it was measured to pay
    // The longer sides at which a writer wants a drawing drawn afresh (SaveParams::drawn_at); nullptr: none.
    std::vector<int> (*drawn_sides)(const FormatOptions& options) = nullptr;
};

void write_format(const FormatSpec& format, const vips::VImage& img, OutputFile& file,
                  const SaveParams& params);
// The read-back alone: the format's loader where libvips has it, else its own check, else "not empty".
void check_read_back(const FormatSpec& format, OutputFile& file, const vips::VImage& img,
                     const SaveParams& params);

// The largest side an ICO directory entry can describe; larger requested sizes are written at this size.
inline constexpr int ICO_MAX_SIDE = 256;

} // namespace chenglan
