#include "convert/format_table.h"

#include "imaging/output_target.h"

namespace chenglan {

// JPEG XL through libvips: lossy at a quality (libvips maps it to the encoder's distance), or lossless;
// the effort trades encoding time for size.
void save_jxl(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    vips::VOption* options = vips::VImage::option()
                                 ->set("strip", params.metadata == nullptr)
                                 ->set("effort", params.options.integer("effort"));
    if (params.options.boolean("lossless")) {
        options->set("lossless", true);
    } else {
        options->set("Q", params.options.integer("quality"));
    }
    with_metadata(img, params.metadata).jxlsave_target(target_on(file), options);
}

} // namespace chenglan
