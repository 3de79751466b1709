#include "livp/cover.h"

#include "base/output_file.h"
#include "base/paths.h"
#include "image_input/image_open.h"
#include "imaging/colour.h"
#include "imaging/geometry.h"
#include "imaging/output_target.h"
#include "imaging/pixel_ops.h"
#include "imaging/vips_call.h"

#include <vips/vips8>

#include <algorithm>
#include <mutex>
#include <optional>

namespace chenglan {

namespace {

// The cover written and checked into an unnamed file (or one under a short temporary name) in `img_dir`;
// decoding and encoding need no lock.
void write_cover(const std::string& src_img_path, const UnpackSettings& settings, OutputFile& file) {
    if (!can_read_back_with("jpegload")) {
        throw ItemError("当前环境没有 JPEG 写入器，无法生成封面");
    }
    vips::VImage img = open_raster_unlocked(src_img_path).autorot();
    auto [width, height] = cover_size(img.width(), img.height(), settings.cover_longer);
    if (width != img.width() || height != img.height()) {
        img = resample(img, width, height);
    }
    // The cover carries no profile: its colours are brought to sRGB through the still's own profile.
    img = flatten_alpha(to_srgb(img, true), WHITE);
    // Progressive, optimised entropy coding, nothing but the pixels: what the JPEG writer does without
    // metadata.
    write_verified(
        {.save = [&](OutputFile& out) { save_jpeg_pixels(img, out, settings.jpeg_quality, true, true); },
         .read_back =
             [&](OutputFile& out) { check_with_library("jpegload", {}, out, img.width(), img.height()); },
         .label = "JPG",
         .width = img.width(),
         .height = img.height()},
        file);
}

} // namespace

std::pair<int, int> cover_size(int width, int height, long long cover_longer) {
    long long longer = std::max(width, height);
    if (cover_longer <= 0 || longer <= cover_longer) {
        return {width, height};
    }
    // side × cover_longer / longer in exact integers, halves to the even neighbour.
    auto scaled = [&](long long side) {
        long long num = side * cover_longer;
        long long q = num / longer;
        long long twice_rest = 2 * (num % longer);
        if (twice_rest > longer || (twice_rest == longer && q % 2 == 1)) {
            ++q;
        }
        return static_cast<int>(std::max<long long>(q, 1));
    };
    return {scaled(width), scaled(height)};
}

std::string export_cover(const std::string& src_img_path, const std::string& base, const std::string& img_dir,
                         const UnpackSettings& settings, livp_detail::Naming& naming,
                         const std::optional<FileTime>& modified) {
    const std::string wanted = paths::join(img_dir, base + "_cover.jpg");
    // The work starts from a new, empty file each time, so that it can be repeated (vips_call.h).
    std::optional<OutputFile> file;
    vips_call([&] {
        file.emplace(wanted);
        write_cover(src_img_path, settings, *file);
    });
    if (modified) {
        file->set_modified_time(*modified);
    }
    return naming.commit(*file, wanted);
}

} // namespace chenglan
