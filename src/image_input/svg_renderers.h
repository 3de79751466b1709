// SVG rasterisation: the four renderers, the blank-result test and the cascade that ties them together.
#pragma once

#include <vips/vips8>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace chenglan {

// How one drawing is rendered.
struct SvgRenderOptions {
    // Times the drawing's own size (its declared size, physical units at SVG_PIXELS_PER_INCH).
    double scale = 1.0;
    // For the outside programs: the document to render in place of the file, written as an SVG file into
    // their private folder (the payload of a note, a page or a data URI, which they cannot read from the
    // file itself). nullptr: the file.
    const std::string* payload = nullptr;
    // When the outside programs of one item must have finished, all runs together.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// A renderer: path of an SVG or SVGZ file → RGBA image in memory (8 bits per channel). Throws on failure
// with the message that the cascade records.
using SvgRenderer = vips::VImage (*)(const std::string& path);
using SvgRendererWith = vips::VImage (*)(const std::string& path, const SvgRenderOptions& options);

struct SvgRendererEntry {
    const char* label;
    SvgRendererWith render;
};

inline constexpr const char* BUILTIN_RENDERER_LABEL = "内置渲染器";
inline constexpr const char* BUILTIN_RENDERER_MISSING = "未安装内置 SVG 渲染引擎。";

// The longest that the outside programs may run for one item, all together: a drawing that keeps one
// busy that long is not worth the next one's time too.
inline constexpr std::chrono::seconds OUTSIDE_PROGRAMS_TIME_BUDGET{120};

vips::VImage try_render_svg_builtin(const std::string& path);
vips::VImage try_render_svg_via_inkscape(const std::string& path);
vips::VImage try_render_svg_via_rsvg(const std::string& path);
vips::VImage try_render_svg_via_magick(const std::string& path);
vips::VImage try_render_svg_builtin(const std::string& path, const SvgRenderOptions& options);
vips::VImage try_render_svg_via_inkscape(const std::string& path, const SvgRenderOptions& options);
vips::VImage try_render_svg_via_rsvg(const std::string& path, const SvgRenderOptions& options);
vips::VImage try_render_svg_via_magick(const std::string& path, const SvgRenderOptions& options);

// The renderers in the order the cascade tries them.
const std::array<SvgRendererEntry, 4>& svg_renderer_table();

// Runs `renderer` on `svg_bytes` written to a private "svg_fix_" folder as "repaired.svg", or gzip-compressed
// as "repaired.svgz" when `path` ends in ".svgz", with the files it names beside `path` (or below) copied
// beside it; the folder is removed whatever happens.
vips::VImage render_svg_with_renderer(SvgRendererWith renderer, const std::string& path,
                                      std::string_view svg_bytes, const SvgRenderOptions& options = {});

// The blank-result test: false when every pixel is fully transparent. A picture of one opaque (or
// partly transparent) colour is a drawing of that colour. An image that cannot be tested counts as visible.
bool image_has_visible_content(const vips::VImage& img);

// Renderings up to this many pixels (64 MB as RGBA) are held in memory.
inline constexpr long long SVG_IN_MEMORY_PIXELS = 1LL << 24;

// Any image as 8-bit sRGB with alpha, without reading its pixels yet.
vips::VImage as_rgba(const vips::VImage& img);
// The same, held: in memory up to SVG_IN_MEMORY_PIXELS, else rendered strip by strip into a temporary file
// of the image library that goes when the image is released, so that one drawing never holds a
// gigapixel canvas in memory. `reopen_sequential` gives the same image for one top-to-bottom read (for the
// large case; without it `img` is read). Refuses a size beyond the pixel limit before any pixel is read.
// The result names no loader: it is a rendering, not the file it came from.
vips::VImage hold_as_rgba(const vips::VImage& img,
                          const std::function<vips::VImage()>& reopen_sequential = {});

// The renderer cascade with the viewBox repair; throws ItemError("SVG 读取失败：…") listing every entry.
// A document that no renderer should be given (see check_svg_document, read_file_bytes) fails before the
// first one runs, with "SVG 读取失败：" and the reason.
// `scale` draws it that many times its own size.
vips::VImage render_svg_cascade(const std::string& path, double scale = 1.0);

} // namespace chenglan
