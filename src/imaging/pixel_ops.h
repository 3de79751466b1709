// Pixel helpers shared by the conversion and the LIVP cover export.
#pragma once

#include <vips/vips8>

#include <array>
#include <string_view>
#include <vector>

namespace chenglan {

using RgbColour = std::array<double, 3>;
inline constexpr RgbColour WHITE{255.0, 255.0, 255.0};

// How an image stores its pixels, read from what libvips gives. libvips expands palettes on load, so a
// palette source is recognised by the palette metadata its loader leaves (PNG, GIF); such an image with
// an alpha band is a palette image with a transparency entry.
enum class Layout {
    RGB,     // three 8-bit bands (16-bit colour counts here too)
    RGBA,    // RGB plus alpha
    L,       // one 8-bit grey band (bilevel sources load like this too)
    LA,      // grey plus alpha
    P,       // palette source without transparency
    P_TRANS, // palette source with a transparency entry
    I16,     // one 16-bit unsigned grey band
    I32,     // one 32-bit integer grey band
    CMYK,    // kept as the loader gave it
    OTHER,   // anything else (float, signed, multi-band ...), passed on unchanged
};

Layout layout_of(const vips::VImage& img);
bool layout_has_alpha(Layout layout);         // RGBA, LA, and palette with transparency
bool has_alpha_band(const vips::VImage& img); // the last band is alpha (any layout)

// Layout conversions. The results carry no palette metadata, so they classify as RGB / RGBA.
vips::VImage to_rgb(const vips::VImage& img);  // alpha dropped, 8-bit sRGB
vips::VImage to_rgba(const vips::VImage& img); // 8-bit sRGB plus alpha (opaque where there was none)

// Composites transparency onto `bg` (result RGB, 8-bit): colour = bg×(1−a) + colour×a rounded to
// nearest. A palette image without transparency and 16/32-bit grey become RGB; every other layout is
// returned unchanged.
vips::VImage flatten_alpha(const vips::VImage& img, const RgbColour& bg = WHITE);

// An 8-bit RGBA image of width × height with `img` centred on it (odd leftover pixel right/bottom). Mode
// "white": an opaque white canvas with `img` laid over white (opaque throughout). Any other mode: a
// transparent black canvas with the pixels of `img` copied unchanged. `img` must fit.
vips::VImage pad_to(const vips::VImage& img, int width, int height, std::string_view mode = "transparent");

// Icon sizes typed by the user: ascending, distinct, each 8..512, never empty (256 when nothing fits).
std::vector<int> parse_ico_sizes(std::string_view text);

} // namespace chenglan
