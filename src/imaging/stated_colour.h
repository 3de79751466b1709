// Colour stated by code points instead of a profile: the nclx colour of HEIF and AVIF files (primaries,
// transfer characteristics, matrix). The image library decodes such pixels in the stated space but labels
// them as nothing, so they would be read as sRGB. Here they get what the rest of the program understands:
// a profile of the stated space for standard-range pictures, and for HDR pictures (PQ or HLG transfer) a
// mapping to standard-range sRGB, since none of the outputs carries HDR.
#pragma once

#include <vips/vips8>

#include <optional>
#include <string>

namespace chenglan {

// An nclx colour description (ITU-T H.273 code points).
struct CodedColour {
    int primaries = 2; // 1: BT.709/sRGB, 9: BT.2020, 12: Display P3; 2: unspecified
    int transfer = 2;  // 13: sRGB, 1/6/14/15: BT.709, 16: PQ, 18: HLG; 2: unspecified
    int matrix = 2;
    bool full_range = false;
};

// How pixels of a coded colour are to be taken.
enum class CodedColourUse {
    AS_SRGB,  // sRGB's colours (or nothing known about them): as they are
    PROFILE,  // standard range in a space of their own: described by a profile
    TONE_MAP, // high dynamic range: mapped to standard-range sRGB
};

CodedColourUse coded_colour_use(const CodedColour& colour);

// An ICC profile describing standard-range pixels of `colour` (libvips' own Display P3 profile for P3 with
// the sRGB curve, otherwise one made with lcms2 from the primaries and the curve); nothing for sRGB's
// colours and for code points without a definition.
std::optional<std::string> profile_for(const CodedColour& colour);

// The picture as the rest of the program should see it: pixels of a space of their own with a profile
// attached, HDR pixels mapped to 16-bit sRGB (marked so that the item can say so), sRGB pixels as they
// are. Lazy: nothing is computed before the pixels are read.
//
// The HDR mapping is a simple documented operator: the signal is decoded to light (PQ: absolute, HLG: the
// reference display of 1000 cd/m²), divided by the diffuse white of 203 cd/m², taken from the stated
// primaries to BT.709's in linear light, highlights above 80 % of white compressed smoothly towards white
// (by the largest of the three channels, so that hues hold), and encoded with the sRGB curve.
vips::VImage with_coded_colour(const vips::VImage& img, const CodedColour& colour);

// True when the picture's pixels were mapped from HDR to standard range by with_coded_colour.
bool mapped_from_hdr(const vips::VImage& img);

} // namespace chenglan
