#include "convert/pixel_ops.h"

#include <vector>

namespace chenglan {

namespace {

bool is_grey_deep(const vips::VImage& img) {
    return img.bands() == 1 && (img.format() == VIPS_FORMAT_USHORT || img.format() == VIPS_FORMAT_INT ||
                                img.format() == VIPS_FORMAT_UINT || img.format() == VIPS_FORMAT_SHORT);
}

} // namespace

vips::VImage flatten_alpha(const vips::VImage& img, const RgbColour& bg) {
    if (img.has_alpha()) {
        vips::VImage rgba = img.colourspace(VIPS_INTERPRETATION_sRGB);
        std::vector<double> background(bg.begin(), bg.end());
        return rgba.flatten(vips::VImage::option()->set("background", background)).cast(VIPS_FORMAT_UCHAR);
    }
    if (is_grey_deep(img)) {
        return img.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    }
    return img;
}

} // namespace chenglan
