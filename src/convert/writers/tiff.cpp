#include "convert/format_table.h"

#include "imaging/output_target.h"

namespace chenglan {

void save_tiff(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    const std::string& choice = params.options.choice("compression");
    VipsForeignTiffCompression compression = VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE;
    if (choice == "tiff_lzw") {
        compression = VIPS_FOREIGN_TIFF_COMPRESSION_LZW;
    } else if (choice == "raw") {
        compression = VIPS_FOREIGN_TIFF_COMPRESSION_NONE;
    }
    with_metadata(img, params.metadata)
        .tiffsave_target(target_on(file), vips::VImage::option()
                                              ->set("strip", params.metadata == nullptr)
                                              ->set("compression", compression));
}

} // namespace chenglan
