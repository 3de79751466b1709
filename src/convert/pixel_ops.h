// Pixel helpers shared by the conversion and the LIVP cover export.
#pragma once

#include <vips/vips8>

#include <array>

namespace chenglan {

using RgbColour = std::array<double, 3>;
inline constexpr RgbColour WHITE{255.0, 255.0, 255.0};

// Composites transparency onto `bg` (result RGB, 8-bit); converts 16/32-bit grey to RGB;
// every other layout is returned unchanged.
vips::VImage flatten_alpha(const vips::VImage& img, const RgbColour& bg = WHITE);

} // namespace chenglan
