#include "convert/format_table.h"

#include "imaging/gobject_ptr.h"
#include "imaging/output_target.h"

namespace chenglan {

// Optimised Huffman tables, progressive unless asked for a baseline file.
void save_jpeg(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    save_jpeg_pixels(with_metadata(img, params.metadata), file, params.options.integer("quality"),
                     params.options.boolean("progressive"), params.metadata == nullptr);
}

// The same file in memory, at `quality`.
std::string encode_jpeg(const vips::VImage& img, const SaveParams& params, int quality) {
    BlobPtr blob(with_metadata(img, params.metadata)
                     .jpegsave_buffer(vips::VImage::option()
                                          ->set("strip", params.metadata == nullptr)
                                          ->set("Q", quality)
                                          ->set("optimize_coding", true)
                                          ->set("interlace", params.options.boolean("progressive"))));
    return std::string(blob_view(blob));
}

// The same file as save_jpeg without metadata, through libjpeg alone.
std::string encode_jpeg_pixels(const PixelRows& pixels, const FormatOptions& options) {
    return encode_jpeg_direct(pixels, options.integer("quality"), options.boolean("progressive"));
}

} // namespace chenglan
