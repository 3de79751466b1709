#include "image_input/image_open.h"

#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/path_utils.h"
#include "image_input/svg_renderers.h"

#include <cctype>
#include <cstring>
#include <fstream>

namespace chenglan {

namespace {

vips::VOption* raster_options(int page = -1, const RasterAccess& access = {}) {
    const VipsAccess mode = access.sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
    vips::VOption* options =
        vips::VImage::option()->set("access", mode)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    if (page >= 0) {
        options->set("page", page);
    }
    if (access.jpeg_shrink > 1) {
        options->set("shrink", access.jpeg_shrink);
    }
    return options;
}

// An ICO (type 1) or CUR (type 2) directory header: reserved 0, type, entry count.
bool looks_like_ico(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    unsigned char head[6] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) {
        return false;
    }
    return head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0 &&
           (head[4] != 0 || head[5] != 0);
}

// An icon file holds several pictures; the one with the most pixels is the one to convert.
vips::VImage open_largest_icon(const std::string& path, vips::VImage first) {
    int pages = first.get_typeof(VIPS_META_N_PAGES) != 0 ? first.get_int(VIPS_META_N_PAGES) : 1;
    vips::VImage best = first;
    long long best_area = static_cast<long long>(first.width()) * first.height();
    for (int page = 1; page < pages; ++page) {
        vips::VImage candidate = vips::VImage::new_from_file(path.c_str(), raster_options(page));
        check_pixel_limit(candidate.width(), candidate.height());
        long long area = static_cast<long long>(candidate.width()) * candidate.height();
        if (area > best_area) {
            best = candidate;
            best_area = area;
        }
    }
    return best;
}

bool is_svg_route(const std::string& path) {
    std::string ext = paths::split_ext(path).ext;
    for (char& c : ext) {
        c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    return ext == ".svg" || ext == ".svgz";
}

} // namespace

std::string failure_message(const std::exception& e) {
    std::string message = e.what();
    if (dynamic_cast<const vips::VError*>(&e) != nullptr) {
        vips_error_clear();
        while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
            message.pop_back();
        }
        if (message.empty()) {
            message = "图像处理失败";
        }
    }
    return message;
}

void check_pixel_limit(int width, int height) {
    if (static_cast<long long>(width) * height > MAX_IMAGE_PIXELS) {
        throw ItemError("图像尺寸过大：" + std::to_string(width) + "×" + std::to_string(height) +
                        "，超过上限 " + std::to_string(MAX_IMAGE_PIXELS) + " 像素。");
    }
}

vips::VImage open_raster(const std::string& path) {
    return open_raster(path, RasterAccess{});
}

vips::VImage open_raster(const std::string& path, const RasterAccess& access) {
    try {
        vips::VImage img = vips::VImage::new_from_file(path.c_str(), raster_options(-1, access));
        check_pixel_limit(img.width(), img.height());
        const char* loader = img.get_typeof("vips-loader") != 0 ? img.get_string("vips-loader") : "";
        if (std::strncmp(loader, "magickload", 10) == 0 && looks_like_ico(path)) {
            img = open_largest_icon(path, img);
        }
        return img;
    } catch (const vips::VError& e) {
        throw ItemError(failure_message(e));
    }
}

vips::VImage open_image_any(const std::string& path) {
    if (is_svg_route(path)) {
        return render_svg_cascade(path);
    }
    return open_raster(path);
}

} // namespace chenglan
