#include "convert/format_table.h"

#include "imaging/output_target.h"

namespace chenglan {

// The smallest files libpng makes: the strongest compression, every row filter tried.
void save_png(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    with_metadata(img, params.metadata)
        .pngsave_target(target_on(file), vips::VImage::option()
                                             ->set("strip", params.metadata == nullptr)
                                             ->set("compression", 9)
                                             ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL));
}

} // namespace chenglan
