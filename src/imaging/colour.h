// Colour: what an image's ICC profile says about its pixels, and those pixels brought to sRGB through it.
//
// Untagged pixels are read as sRGB by every viewer. Pixels whose profile says otherwise (a wide-gamut
// photo, a grey curve other than sRGB's, any CMYK) look right only while their profile travels with them;
// where it does not, they are converted to sRGB through it.
#pragma once

#include <vips/vips8>

#include <string>

namespace chenglan {

enum class ProfileState {
    NONE,      // no profile
    UNUSABLE,  // damaged, or of a colour space other than the pixels': describes nothing, never carried
    SRGB_LIKE, // its colours are sRGB's (within a level): the pixels need no conversion
    OWN,       // a colour space of its own: the pixels must be converted where it does not travel
};

enum class ProfileSpace { NONE, RGB, GREY, CMYK };

struct ColourFacts {
    ProfileState profile = ProfileState::NONE;
    ProfileSpace space = ProfileSpace::NONE; // of a usable profile
    bool cmyk = false;                       // CMYK pixels: always converted, the output is RGB
};

// Reads the attached profile's header and checks it against the pixels; whether an RGB or grey profile is
// sRGB's is worked out once per distinct profile (a few hundred colours through lcms) and remembered.
ColourFacts colour_facts(const vips::VImage& img);

// True when the pixels must go through their profile to reach sRGB: CMYK, or a profile of their own.
bool needs_conversion(const ColourFacts& facts);

// The pixels in sRGB through their own profile (CMYK without a usable one through libvips' built-in CMYK
// profile), at their own depth (8 or 16 bits), alpha kept, perceptual intent (CMYK with black-point
// compensation). Grey pixels stay one band when `keep_grey`. The result carries no profile. Pixels that
// need no conversion are returned as they are.
vips::VImage to_srgb(const vips::VImage& img, bool keep_grey);

// libvips' built-in sRGB profile, the one to attach to pixels converted to sRGB.
const std::string& srgb_profile();

} // namespace chenglan
