#include "convert/format_table.h"

#include "imaging/gobject_ptr.h"
#include "imaging/output_target.h"

namespace chenglan {

namespace {

vips::VOption* jxl_options(const SaveParams& params, int quality) {
    vips::VOption* options = vips::VImage::option()
                                 ->set("strip", params.metadata == nullptr)
                                 ->set("effort", params.options.integer("effort"));
    if (params.options.boolean("lossless")) {
        options->set("lossless", true);
    } else {
        options->set("Q", quality);
    }
    return options;
}

} // namespace

// JPEG XL through libvips: lossy at a quality (libvips maps it to the encoder's distance), or lossless;
// the effort trades encoding time for size.
void save_jxl(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    with_metadata(img, params.metadata)
        .jxlsave_target(target_on(file), jxl_options(params, params.options.integer("quality")));
}

// The same file in memory, at `quality`.
std::string encode_jxl(const vips::VImage& img, const SaveParams& params, int quality) {
    BlobPtr blob(with_metadata(img, params.metadata).jxlsave_buffer(jxl_options(params, quality)));
    return std::string(blob_view(blob));
}

} // namespace chenglan
