#include "imaging/geometry.h"

#include "base/job_types.h"
#include "imaging/pixel_ops.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace chenglan {

vips::VImage first_frame(const vips::VImage& img) {
    try {
        if (img.get_typeof(VIPS_META_PAGE_HEIGHT) != 0) {
            int page_height = img.get_int(VIPS_META_PAGE_HEIGHT);
            if (page_height > 0 && page_height < img.height()) {
                vips::VImage frame = img.extract_area(0, 0, img.width(), page_height).copy();
                frame.remove(VIPS_META_PAGE_HEIGHT);
                frame.remove(VIPS_META_N_PAGES);
                return frame;
            }
        }
    } catch (const vips::VError&) {
        vips_error_clear();
    }
    return img;
}

int orientation_of(const vips::VImage& img) {
    return img.get_typeof(VIPS_META_ORIENTATION) != 0 ? img.get_int(VIPS_META_ORIENTATION) : 1;
}

bool turns_quarter(int orientation) {
    return orientation >= 5 && orientation <= 8;
}

bool turns(int orientation) {
    return orientation >= 2 && orientation <= 8;
}

vips::VImage upright(const vips::VImage& img) {
    return turns(orientation_of(img)) ? img.autorot() : img;
}

vips::VImage resample(const vips::VImage& img, int width, int height) {
    if (width == img.width() && height == img.height()) {
        return img;
    }
    const bool alpha = has_alpha_band(img);
    const VipsBandFormat format = img.format();
    vips::VImage source = alpha ? img.premultiply() : img;
    vips::VImage scaled = source.resize(static_cast<double>(width) / img.width(),
                                        vips::VImage::option()
                                            ->set("vscale", static_cast<double>(height) / img.height())
                                            ->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (alpha) {
        scaled = scaled.unpremultiply().cast(format);
    }
    // The filter's own rounding of the output size may differ by a pixel from the size decided here.
    if (scaled.width() != width || scaled.height() != height) {
        scaled = scaled
                     .embed(0, 0, std::max(width, scaled.width()), std::max(height, scaled.height()),
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY))
                     .extract_area(0, 0, width, height);
    }
    return scaled;
}

std::pair<int, int> limited_size(int width, int height, long long resize_longer) {
    const int longer = std::max(width, height);
    if (resize_longer <= 0 || longer <= resize_longer) {
        return {width, height};
    }
    const double scale = static_cast<double>(resize_longer) / longer;
    // nearbyint under the default rounding mode takes a half to the even neighbour.
    const int new_width = static_cast<int>(std::nearbyint(width * scale));
    const int new_height = static_cast<int>(std::nearbyint(height * scale));
    if (new_width < 1 || new_height < 1) {
        throw ItemError("缩放后图片的宽或高为 0 像素（" + std::to_string(width) + "×" +
                        std::to_string(height) + " → " + std::to_string(new_width) + "×" +
                        std::to_string(new_height) + "），请调大长边限制");
    }
    return {new_width, new_height};
}

} // namespace chenglan
