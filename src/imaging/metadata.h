// Metadata taken from an input before its pixels change, and put on the pixels a writer receives.
#pragma once

#include <vips/vips8>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace chenglan {

// The raw EXIF block, the ICC profile, and libvips' parsed view of the EXIF block (its "exif-ifd*" items),
// which libvips writes back into the block on save and so must travel with it.
struct CapturedMetadata {
    std::optional<std::string> exif;
    std::optional<std::string> icc;
    std::vector<std::pair<std::string, std::string>> exif_fields;

    static CapturedMetadata capture(const vips::VImage& img);

    // For pixels that were turned upright: the EXIF block's orientation set to 1 and its thumbnail (the
    // second IFD, which shows the picture as it was stored) left out. A block that cannot be read as
    // TIFF structure is left as it is.
    void turned_upright();
    // Where the picture was taken left out: the EXIF block's GPS directory (every entry, the values it
    // points to and the pointer to it) and libvips' view of it. A block whose structure cannot be read is
    // dropped whole: a location that cannot be found cannot be said to be gone.
    void drop_location();
};

// A copy of `img` whose metadata is exactly `meta` (or nothing): XMP, IPTC, comments, palette and
// animation items of the source never reach the file.
vips::VImage with_metadata(const vips::VImage& img, const CapturedMetadata* meta);

} // namespace chenglan
