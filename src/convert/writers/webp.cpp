#include "convert/format_table.h"

#include "base/byte_order.h"

#include "imaging/gobject_ptr.h"
#include "imaging/output_target.h"

#include <cstdint>
#include <string>

namespace chenglan {

namespace {

// libvips' WEBP writer adds an EXIF chunk of its own making even when told to strip: without metadata
// the chunks that carry it are taken out of the RIFF container again.
std::string without_webp_metadata(std::string_view riff) {
    if (riff.size() < 12 || riff.substr(0, 4) != "RIFF" || riff.substr(8, 4) != "WEBP") {
        return std::string(riff);
    }
    std::string out(riff.substr(0, 12));
    for (std::size_t at = 12; at + 8 <= riff.size();) {
        const std::string_view tag = riff.substr(at, 4);
        const std::size_t total =
            8 + ((static_cast<std::size_t>(le_at(riff, at + 4, 4)) + 1) & ~std::size_t{1});
        const std::size_t start = out.size();
        if (tag != "EXIF" && tag != "XMP " && tag != "ICCP") {
            out.append(riff.substr(at, total));
            if (tag == "VP8X" && out.size() > start + 8) {
                out[start + 8] = static_cast<char>(out[start + 8] & ~0x2C); // ICC, EXIF and XMP flags
            }
        }
        at += total;
    }
    const std::uint32_t size = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<char>(size >> (8 * i));
    }
    return out;
}

} // namespace

namespace {

vips::VOption* webp_options(const SaveParams& params, int quality) {
    vips::VOption* options = vips::VImage::option()->set("strip", params.metadata == nullptr);
    if (params.options.boolean("lossless")) {
        options->set("lossless", true);
    } else {
        options->set("Q", quality)->set("effort", 6);
    }
    return options;
}

std::string webp_bytes(const vips::VImage& img, const SaveParams& params, int quality) {
    BlobPtr blob(with_metadata(img, params.metadata).webpsave_buffer(webp_options(params, quality)));
    const std::string_view riff = blob_view(blob);
    return params.metadata != nullptr ? std::string(riff) : without_webp_metadata(riff);
}

} // namespace

void save_webp(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    const int quality = params.options.integer("quality");
    if (params.metadata != nullptr) {
        with_metadata(img, params.metadata).webpsave_target(target_on(file), webp_options(params, quality));
        return;
    }
    const std::string riff = webp_bytes(img, params, quality);
    file.write(riff.data(), riff.size());
}

// The same file in memory, at `quality`.
std::string encode_webp(const vips::VImage& img, const SaveParams& params, int quality) {
    return webp_bytes(img, params, quality);
}

} // namespace chenglan
