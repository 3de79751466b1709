#include "convert/format_table.h"

#include "imaging/output_target.h"

namespace chenglan {

// Optimised Huffman tables, progressive unless asked for a baseline file.
void save_jpeg(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    save_jpeg_pixels(with_metadata(img, params.metadata), file, params.options.integer("quality"),
                     params.options.boolean("progressive"), params.metadata == nullptr);
}

} // namespace chenglan
