// SVG rasterisation: the four renderers, the blank-result test and the cascade that ties them together.
#pragma once

#include <vips/vips8>

#include <array>
#include <string>
#include <string_view>

namespace chenglan {

// A renderer: path of an SVG or SVGZ file → RGBA image in memory (8 bits per channel). Throws on failure
// with the message that the cascade records.
using SvgRenderer = vips::VImage (*)(const std::string& path);

struct SvgRendererEntry {
    const char* label;
    SvgRenderer render;
};

inline constexpr const char* BUILTIN_RENDERER_LABEL = "内置渲染器";
inline constexpr const char* BUILTIN_RENDERER_MISSING = "未安装内置 SVG 渲染引擎。";

vips::VImage try_render_svg_builtin(const std::string& path);
vips::VImage try_render_svg_via_inkscape(const std::string& path);
vips::VImage try_render_svg_via_rsvg(const std::string& path);
vips::VImage try_render_svg_via_magick(const std::string& path);

// The renderers in the order the cascade tries them.
const std::array<SvgRendererEntry, 4>& svg_renderer_table();

// Runs `renderer` on `svg_bytes` written to a private "svg_fix_" folder as "repaired.svg", or gzip-compressed
// as "repaired.svgz" when `path` ends in ".svgz"; the folder is removed whatever happens.
vips::VImage render_svg_with_renderer(SvgRenderer renderer, const std::string& path,
                                      std::string_view svg_bytes);

// The blank-result test: false when every pixel equals the top-left one and that one is fully opaque or
// fully transparent. An image that cannot be tested counts as visible.
bool image_has_visible_content(const vips::VImage& img);

// Any image as 8-bit sRGB with alpha, fully in memory.
vips::VImage to_rgba_in_memory(const vips::VImage& img);

// The renderer cascade with the viewBox repair; throws ItemError("SVG 读取失败：…") listing every entry.
vips::VImage render_svg_cascade(const std::string& path);

} // namespace chenglan
