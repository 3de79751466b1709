#include "imaging/decode_here.h"

#include "imaging/gobject_ptr.h"

#include <cstring>
#include <stdexcept>

namespace chenglan {

namespace {

// The whole picture in a region, computed on this thread.
GObjectPtr<VipsRegion> prepared_whole(const vips::VImage& img) {
    GObjectPtr<VipsRegion> region(vips_region_new(img.get_image()));
    VipsRect whole{0, 0, img.width(), img.height()};
    if (vips_region_prepare(region.get(), &whole) != 0) {
        throw vips::VError();
    }
    return region;
}

} // namespace

DecodedPixels decode_here(const vips::VImage& img) {
    if (img.format() != VIPS_FORMAT_UCHAR || img.coding() != VIPS_CODING_NONE) {
        throw std::invalid_argument("decode_here: 8-bit pixels expected");
    }
    const GObjectPtr<VipsRegion> region = prepared_whole(img);
    const std::size_t row = static_cast<std::size_t>(img.width()) * static_cast<std::size_t>(img.bands());
    DecodedPixels out;
    out.data.reset(new unsigned char[row * static_cast<std::size_t>(img.height())]);
    for (int y = 0; y < img.height(); ++y) {
        std::memcpy(out.data.get() + row * static_cast<std::size_t>(y), VIPS_REGION_ADDR(region.get(), 0, y),
                    row);
    }
    out.rows = {out.data.get(), img.width(), img.height(), img.bands()};
    return out;
}

} // namespace chenglan
