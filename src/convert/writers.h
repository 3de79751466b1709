// The writer registry: format name (upper case) → writer, holding only writers whose encoder is present.
#pragma once

#include "base/output_file.h"

#include <vips/vips8>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chenglan {

// Metadata taken from an input before its pixels change: the raw EXIF block, the ICC profile, and
// libvips' parsed view of the EXIF block (its "exif-ifd*" items), which libvips writes back into the
// block on save and so must travel with it.
struct CapturedMetadata {
    std::optional<std::string> exif;
    std::optional<std::string> icc;
    std::vector<std::pair<std::string, std::string>> exif_fields;

    static CapturedMetadata capture(const vips::VImage& img);

    // For pixels that were turned upright: the EXIF block's orientation set to 1 and its thumbnail (the
    // second IFD, which shows the picture as it was stored) left out. A block that cannot be read as
    // TIFF structure is left as it is.
    void turned_upright();
};

// How an icon entry is filled around a picture that is not square: transparency around it, the picture as
// it is; or opaque white, the picture laid on white.
enum class IconSquare { TRANSPARENT, WHITE };

// Parameters of one save; each writer reads the ones it knows.
struct SaveParams {
    int quality = 0; // 1..100; 0 leaves the encoder's default
    bool lossless = false;
    bool progressive = false;
    int effort = -1;                                  // -1 leaves the encoder's default
    std::string tiff_compression;                     // tiff_deflate, tiff_lzw or raw
    int gif_colours = 256;                            // 2..256
    bool gif_dither = true;                           // Floyd–Steinberg on or off
    std::vector<int> icon_sizes;                      // square sides, ascending
    IconSquare icon_square = IconSquare::TRANSPARENT; // how a picture that is not square fills an entry
    const CapturedMetadata* metadata = nullptr;       // what may reach the file; nullptr: nothing at all
};

// Writes `img` into `file`. Throws vips::VError for the library's failures and ItemError for the
// program's own; a failed write of the file itself is recorded in `file` (libvips does not always pass it
// on).
using SaveFunction = void (*)(const vips::VImage& img, OutputFile& file, const SaveParams& params);
// Reads a written file's header back without the image library (for containers written here); throws
// ItemError with the reason when the file is not the picture meant.
using OwnCheck = void (*)(OutputFile& file, const vips::VImage& img, const SaveParams& params);

struct WriterEntry {
    std::string_view
        name; // registry key: "JPEG", "PNG", "WEBP", "TIFF", "BMP", "GIF", "ICO", "PDF", "AVIF", "HEIF"
    bool (*encoder_present)(); // probed once by register_writers()
    SaveFunction save;
    // How the file is read back: the libvips loader that must take it (its "_source" form reads the header
    // only), else `own_check`. Empty loader and no own check: the file must merely not be empty.
    std::string_view loader;
    OwnCheck own_check = nullptr;
    std::string_view heif_compression = {}; // HEIF container: the codec the file must declare
    bool keeps_profile = false;             // stores an ICC profile with the pixels
    bool grey_as_rgb = false;               // stores grey pixels as RGB
};

// Reads the header of what `file` holds (no pixel is decoded) and checks that it is the writer's format at
// the width and height of `img` (for ICO: the entries of params.icon_sizes). Throws ItemError with the
// reason when it is not, OutputError when the file cannot be read.
void check_read_back(const WriterEntry& writer, OutputFile& file, const vips::VImage& img,
                     const SaveParams& params);

// Writes `img` with `writer` into `file`, makes sure every byte reached the disk (each write, the flush
// and the sync checked) and that the file reads back as the writer's format at the image's width and
// height. Throws OutputError for a failed write, vips::VError for the library's failures and for a file
// that does not read back (its message names `label`, the format as the user knows it); the file is then
// left uncommitted.
void write_checked(const WriterEntry& writer, const vips::VImage& img, OutputFile& file,
                   const SaveParams& params, std::string_view label);

// True when libvips' HEIF writer is there and libheif hands out a working encoder for the codec (checked
// without encoding: see writers.cpp).
bool heif_encoder_ready(VipsForeignHeifCompression compression);

// Fills the registry with the writers whose backing encoder works on this installation.
void register_writers();
// True when the upper-cased name is a key of the registry; any error gives false.
bool can_save_format(std::string_view fmt);
// The registered writer of that name, or nullptr.
const WriterEntry* find_writer(std::string_view name);

// The largest side an ICO directory entry can describe; larger requested sizes are written at this size.
inline constexpr int ICO_MAX_SIDE = 256;

} // namespace chenglan
