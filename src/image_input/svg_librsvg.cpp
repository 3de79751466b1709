#include "image_input/svg_librsvg.h"

#include "base/leftovers.h"
#include "image_input/image_open.h"
#include "image_input/svg_limits.h"
#include "image_input/svg_renderers.h"
#include "imaging/gobject_ptr.h"
#include "imaging/vips_call.h"

// rsvg_handle_get_dimensions is the one call that sizes a drawing that states no size of its own the way
// rsvg-convert does (from its viewBox, else from what it draws).
#define RSVG_DISABLE_DEPRECATION_WARNINGS
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace chenglan {

namespace {

// Cairo draws into surfaces of at most this many pixels a side.
constexpr int MAX_TILE_SIDE = 32767;

struct GErrorOwner {
    GError* error = nullptr;
    ~GErrorOwner() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    std::string text() const {
        std::string out = error != nullptr && error->message != nullptr ? error->message : "";
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
            out.pop_back();
        }
        return out;
    }
};

struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoFree {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

[[noreturn]] void fail_with(std::string_view words, const std::string& said) {
    const std::string message = std::string(words) + (said.empty() ? "" : "：" + said);
    if (is_librsvg_limit(said)) {
        throw SvgLimitError(message);
    }
    throw ItemError(message);
}

// Cairo's premultiplied native-endian ARGB to straight RGBA, in place, rounded as rsvg-convert's PNG
// writer rounds.
void to_straight_rgba(unsigned char* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* p = pixels + 4 * i;
        std::uint32_t argb = 0;
        std::memcpy(&argb, p, 4);
        const unsigned alpha = argb >> 24;
        unsigned red = (argb >> 16) & 0xFF;
        unsigned green = (argb >> 8) & 0xFF;
        unsigned blue = argb & 0xFF;
        if (alpha != 0 && alpha != 255) {
            red = std::min(255u, (red * 255 + alpha / 2) / alpha);
            green = std::min(255u, (green * 255 + alpha / 2) / alpha);
            blue = std::min(255u, (blue * 255 + alpha / 2) / alpha);
        }
        p[0] = static_cast<unsigned char>(red);
        p[1] = static_cast<unsigned char>(green);
        p[2] = static_cast<unsigned char>(blue);
        p[3] = static_cast<unsigned char>(alpha);
    }
}

// Draws the part of the picture that starts at (left, top) into `out` (width × height RGBA pixels, rows
// `stride` bytes apart).
void draw_tile(RsvgHandle* handle, const RsvgRectangle& viewport, double scale, int left, int top, int width,
               int height, unsigned char* out, std::size_t stride) {
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw ItemError("渲染失败：无法分配 " + std::to_string(width) + "×" + std::to_string(height) +
                        " 的画布");
    }
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
    cairo_translate(cr.get(), -left, -top);
    cairo_scale(cr.get(), scale, scale);
    GErrorOwner error;
    if (!rsvg_handle_render_document(handle, cr.get(), &viewport, &error.error)) {
        fail_with("渲染失败", error.text());
    }
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const auto surface_stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
    for (int y = 0; y < height; ++y) {
        unsigned char* row = out + stride * static_cast<std::size_t>(y);
        std::memcpy(row, data + surface_stride * static_cast<std::size_t>(y),
                    4 * static_cast<std::size_t>(width));
        to_straight_rgba(row, static_cast<std::size_t>(width));
    }
}

// Rows `top` to `top + rows` of the whole width into `out`, in tiles that cairo can hold.
void draw_rows(RsvgHandle* handle, const RsvgRectangle& viewport, double scale, int width, int top, int rows,
               unsigned char* out) {
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    for (int left = 0; left < width; left += MAX_TILE_SIDE) {
        draw_tile(handle, viewport, scale, left, top, std::min(MAX_TILE_SIDE, width - left), rows,
                  out + 4 * static_cast<std::size_t>(left), stride);
    }
}

vips::VImage draw_whole(RsvgHandle* handle, const RsvgRectangle& viewport, double scale, int width,
                        int height) {
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    std::vector<unsigned char> pixels(stride * static_cast<std::size_t>(height));
    for (int top = 0; top < height; top += MAX_TILE_SIDE) {
        draw_rows(handle, viewport, scale, width, top, std::min(MAX_TILE_SIDE, height - top),
                  pixels.data() + stride * static_cast<std::size_t>(top));
    }
    VipsImage* image =
        vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 4, VIPS_FORMAT_UCHAR);
    if (image == nullptr) {
        throw ItemError("渲染失败：无法保存渲染结果");
    }
    image->Type = VIPS_INTERPRETATION_sRGB;
    return vips::VImage(image, vips::STEAL);
}

struct VipsImageUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};

// A large picture strip by strip into a temporary file of the image library, removed when the image goes:
// one strip of pixels in memory at a time.
vips::VImage draw_into_file(RsvgHandle* handle, const RsvgRectangle& viewport, double scale, int width,
                            int height) {
    std::unique_ptr<VipsImage, VipsImageUnref> file(
        vips_image_new_temp_file(image_library_temp_pattern().c_str()));
    if (!file) {
        throw vips::VError();
    }
    vips_image_init_fields(file.get(), width, height, 4, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    if (vips_image_write_prepare(file.get()) != 0) {
        throw vips::VError();
    }
    const std::size_t stride = 4 * static_cast<std::size_t>(width);
    const int strip = static_cast<int>(
        std::clamp<long long>(SVG_IN_MEMORY_PIXELS / width, 1, std::min(height, MAX_TILE_SIDE)));
    std::vector<unsigned char> pixels(stride * static_cast<std::size_t>(strip));
    for (int top = 0; top < height; top += strip) {
        const int rows = std::min(strip, height - top);
        draw_rows(handle, viewport, scale, width, top, rows, pixels.data());
        for (int y = 0; y < rows; ++y) {
            if (vips_image_write_line(file.get(), top + y,
                                      pixels.data() + stride * static_cast<std::size_t>(y)) != 0) {
                throw vips::VError();
            }
        }
    }
    return vips::VImage(file.release(), vips::STEAL);
}

} // namespace

bool is_librsvg_limit(std::string_view message) {
    // librsvg's implementation limits: "exceeded more than 500000 referenced elements", "cannot load more
    // than 1000000 XML elements".
    return message.find("exceeded more than") != std::string_view::npos ||
           message.find("cannot load more than") != std::string_view::npos;
}

namespace {

vips::VImage rasterise_handle(RsvgHandle* handle, double scale);

} // namespace

vips::VImage rasterise_svg(std::string_view document, const std::string& base_path, double scale) {
    // The stream is read to its end before the handle is made: the bytes need not outlive this call.
    GBytes* bytes = g_bytes_new_static(document.data(), document.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<GFile> base(g_file_new_for_path(base_path.c_str()));
    GErrorOwner error;
    GObjectPtr<RsvgHandle> handle(rsvg_handle_new_from_stream_sync(
        stream.get(), base.get(), RSVG_HANDLE_FLAGS_NONE, nullptr, &error.error));
    if (!handle) {
        fail_with("无法解析文档", error.text());
    }
    return rasterise_handle(handle.get(), scale);
}

vips::VImage rasterise_svg_file(const std::string& path, double scale) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GErrorOwner error;
    GObjectPtr<RsvgHandle> handle(
        rsvg_handle_new_from_gfile_sync(file.get(), RSVG_HANDLE_FLAGS_NONE, nullptr, &error.error));
    if (!handle) {
        fail_with("无法解析文档", error.text());
    }
    return rasterise_handle(handle.get(), scale);
}

namespace {

vips::VImage rasterise_handle(RsvgHandle* handle, double scale) {
    rsvg_handle_set_dpi(handle, SVG_PIXELS_PER_INCH);
    double own_width = 0;
    double own_height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &own_width, &own_height)) {
        RsvgDimensionData dimensions{};
        rsvg_handle_get_dimensions(handle, &dimensions);
        own_width = dimensions.width;
        own_height = dimensions.height;
    }
    const double wide = std::ceil(own_width * scale - 1e-9);
    const double high = std::ceil(own_height * scale - 1e-9);
    if (!(wide >= 1 && high >= 1)) {
        throw ItemError("文档的尺寸为空（宽或高为 0），没有可绘制的画布");
    }
    if (wide > MAX_SVG_SIDE || high > MAX_SVG_SIDE) {
        throw ItemError("图像尺寸过大：单边超过上限 " + std::to_string(static_cast<long long>(MAX_SVG_SIDE)) +
                        " 像素。");
    }
    const int width = static_cast<int>(wide);
    const int height = static_cast<int>(high);
    check_pixel_limit(width, height);
    const RsvgRectangle viewport{0, 0, own_width, own_height};
    if (static_cast<long long>(width) * height <= SVG_IN_MEMORY_PIXELS) {
        return draw_whole(handle, viewport, scale, width, height);
    }
    return vips_call([&] { return draw_into_file(handle, viewport, scale, width, height); });
}

} // namespace

} // namespace chenglan
