#include "convert/format_table.h"

#include "base/job_types.h"
#include "imaging/output_target.h"
#include "imaging/pixel_ops.h"

#include <libimagequant.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace chenglan {

namespace {

struct LiqDeleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// GIF: gifsave cannot reduce to an arbitrary colour count (only powers of two), so the palette is made
// here with libimagequant and gifsave receives an image that already holds only those colours.

void save_gif(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    const int width = img.width();
    const int height = img.height();
    vips::VImage rgba = img.bands() == 4 && img.format() == VIPS_FORMAT_UCHAR ? img : to_rgba(img);
    // GIF transparency is all or nothing: below half opacity a pixel becomes transparent black.
    vips::VImage opaque = rgba.extract_band(3) >= 128;
    rgba = (rgba.extract_band(0, vips::VImage::option()->set("n", 3)) & opaque)
               .bandjoin(opaque)
               .cast(VIPS_FORMAT_UCHAR);
    std::size_t length = 0;
    std::unique_ptr<std::uint8_t, decltype(&g_free)> pixels(
        static_cast<std::uint8_t*>(rgba.write_to_memory(&length)), &g_free);

    std::unique_ptr<liq_attr, LiqDeleter> attr(liq_attr_create());
    if (!attr ||
        liq_set_max_colors(attr.get(), std::clamp(params.options.integer("colors"), 2, 256)) != LIQ_OK) {
        throw ItemError("GIF 调色板参数无效");
    }
    std::unique_ptr<liq_image, LiqDeleter> image(
        liq_image_create_rgba(attr.get(), pixels.get(), width, height, 0));
    liq_result* raw_result = nullptr;
    if (!image || liq_image_quantize(image.get(), attr.get(), &raw_result) != LIQ_OK) {
        throw ItemError("GIF 调色板生成失败");
    }
    std::unique_ptr<liq_result, LiqDeleter> result(raw_result);
    liq_set_dithering_level(result.get(), params.options.boolean("dither") ? 1.0f : 0.0f);
    std::vector<std::uint8_t> index(static_cast<std::size_t>(width) * height);
    if (liq_write_remapped_image(result.get(), image.get(), index.data(), index.size()) != LIQ_OK) {
        throw ItemError("GIF 调色板映射失败");
    }
    const liq_palette* palette = liq_get_palette(result.get());

    // Back to pixels that use only the palette's colours; gifsave then finds exactly the colours in use,
    // so entries that no pixel took are dropped.
    bool transparent = false;
    for (unsigned i = 0; i < palette->count; ++i) {
        transparent = transparent || palette->entries[i].a < 128;
    }
    const int bands = transparent ? 4 : 3;
    std::vector<std::uint8_t> mapped(index.size() * bands);
    for (std::size_t i = 0; i < index.size(); ++i) {
        const liq_color& c = palette->entries[index[i]];
        std::uint8_t* out = &mapped[i * bands];
        bool clear = c.a < 128;
        out[0] = clear ? 0 : c.r;
        out[1] = clear ? 0 : c.g;
        out[2] = clear ? 0 : c.b;
        if (transparent) {
            out[3] = clear ? 0 : 255;
        }
    }
    pixels.reset();
    index.clear();
    index.shrink_to_fit();
    vips::VImage quantised =
        vips::VImage::new_from_memory(mapped.data(), mapped.size(), width, height, bands, VIPS_FORMAT_UCHAR);
    quantised = quantised.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    with_metadata(quantised, nullptr)
        .gifsave_target(target_on(file),
                        vips::VImage::option()->set("strip", true)->set("dither", 0.0)->set("effort", 10));
}

} // namespace chenglan
