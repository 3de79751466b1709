// Writing a picture into an output file through libvips, and reading the file's header back.
#pragma once

#include "base/output_file.h"

#include <vips/vips8>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace chenglan {

// A libvips target on the output file: every write, read and seek goes through OutputFile, which keeps
// the first failure even where a libvips writer does not pass it on.
vips::VTarget target_on(OutputFile& file);

// Up to `size` bytes of the written file from `offset`; a failed read is thrown as OutputError.
std::string read_at(OutputFile& file, std::uint64_t offset, std::size_t size);

// "{width}×{height}".
std::string size_text(long long width, long long height);

// Reads the header of what `file` holds with libvips (no pixel is decoded) and checks that the loader
// `loader` (a name such as "jpegload") took it at width × height and, for a HEIF container, that it
// declares the codec `heif_compression` ("av1", "hevc"; empty: not checked). Throws ItemError with the
// reason when it is not, OutputError when the file cannot be read.
void check_with_library(std::string_view loader, std::string_view heif_compression, OutputFile& file,
                        int width, int height);

// True when libvips has the loader's "_source" form, which the read-back uses.
bool can_read_back_with(std::string_view loader);

// How one output is written and checked.
struct VerifiedWrite {
    std::function<void(OutputFile&)> save;      // writes the picture; throws vips::VError or ItemError
    std::function<void(OutputFile&)> read_back; // throws ItemError when the file is not the picture meant
    std::string label;                          // the format as the user knows it ("JPG", "AVIF")
    int width = 0;                              // of the picture written
    int height = 0;
    // The encoder may refuse a size while reporting success (HEVC, AV1): a file that does not read back
    // is then said to be a size the format cannot hold.
    bool encoder_may_refuse_size = false;
};

// Writes, checks every write and that the file reads back, and starts the disk writing it. The caller
// syncs and names the file afterwards (OutputFile::commit does both), outside the library's hold: a slow
// disk must not keep other workers' failed items from their repeat (vips_call.h). Throws OutputError for a
// failed write, vips::VError for the library's failures and for a file that does not read back (its
// message names the label); the file is then left uncommitted.
void write_verified(const VerifiedWrite& how, OutputFile& file);

// JPEG through libvips: optimised Huffman tables, progressive when asked; `strip` leaves every item of
// metadata out.
void save_jpeg_pixels(const vips::VImage& img, OutputFile& file, int quality, bool progressive, bool strip);

} // namespace chenglan
