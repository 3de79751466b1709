#include "imaging/colour.h"

#include "imaging/gobject_ptr.h"
#include "imaging/pixel_ops.h"

#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace chenglan {

namespace {

// What a profile is, whatever pixels it is attached to.
struct ProfileKind {
    bool usable = false;
    ProfileSpace space = ProfileSpace::NONE;
    bool srgb_like = false;
};

// A colour of the probe counts as sRGB's when it comes back within this many levels: two sRGB profiles
// of different makes differ by one level here and there.
constexpr int SRGB_TOLERANCE = 2;

// Runs `colours` (8-bit samples of `channels` bands) from `profile` to sRGB, relative colorimetric, and
// gives the largest difference of a sample from the colour it came from (grey compared with each of
// R, G and B); nothing when lcms cannot build the transform.
std::optional<int> srgb_distance(cmsContext context, cmsHPROFILE profile, int channels,
                                 const std::vector<unsigned char>& colours) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(context);
    if (srgb == nullptr) {
        return std::nullopt;
    }
    cmsHTRANSFORM transform =
        cmsCreateTransformTHR(context, profile, channels == 1 ? TYPE_GRAY_8 : TYPE_RGB_8, srgb, TYPE_RGB_8,
                              INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsCloseProfile(srgb);
    if (transform == nullptr) {
        return std::nullopt;
    }
    const std::size_t count = colours.size() / static_cast<std::size_t>(channels);
    std::vector<unsigned char> out(count * 3);
    cmsDoTransform(transform, colours.data(), out.data(), static_cast<cmsUInt32Number>(count));
    cmsDeleteTransform(transform);
    int distance = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (int band = 0; band < 3; ++band) {
            const int from = colours[i * channels + (channels == 1 ? 0 : band)];
            distance = std::max(distance, std::abs(from - out[i * 3 + band]));
        }
    }
    return distance;
}

ProfileKind classify(std::string_view bytes) {
    ProfileKind kind;
    // lcms reports problems through its context's logger, which by default says nothing.
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (context == nullptr) {
        return kind;
    }
    cmsHPROFILE profile =
        cmsOpenProfileFromMemTHR(context, bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
    if (profile != nullptr) {
        const cmsProfileClassSignature device = cmsGetDeviceClass(profile);
        const bool describes_pixels = device == cmsSigInputClass || device == cmsSigDisplayClass ||
                                      device == cmsSigOutputClass || device == cmsSigColorSpaceClass;
        const cmsColorSpaceSignature space = cmsGetColorSpace(profile);
        if (describes_pixels && space == cmsSigCmykData) {
            kind.usable = cmsIsIntentSupported(profile, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT) ||
                          cmsIsIntentSupported(profile, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT);
            kind.space = ProfileSpace::CMYK;
        } else if (describes_pixels && (space == cmsSigRgbData || space == cmsSigGrayData)) {
            const bool grey = space == cmsSigGrayData;
            std::vector<unsigned char> probe;
            if (grey) {
                for (int level = 0; level < 256; ++level) {
                    probe.push_back(static_cast<unsigned char>(level));
                }
            } else {
                for (int r = 0; r < 256; r += 15) {
                    for (int g = 0; g < 256; g += 15) {
                        for (int b = 0; b < 256; b += 15) {
                            probe.insert(probe.end(),
                                         {static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                                          static_cast<unsigned char>(b)});
                        }
                    }
                }
            }
            const std::optional<int> distance = srgb_distance(context, profile, grey ? 1 : 3, probe);
            kind.usable = distance.has_value();
            kind.space = grey ? ProfileSpace::GREY : ProfileSpace::RGB;
            kind.srgb_like = distance && *distance <= SRGB_TOLERANCE;
        }
        cmsCloseProfile(profile);
    }
    cmsDeleteContext(context);
    return kind;
}

// Photos of one camera or one editor share a profile: each distinct one is looked at once. Large profiles
// (CMYK tables of a megabyte) are not kept; they need no probe and open quickly.
constexpr std::size_t CACHED_PROFILE_BYTES = 64 * 1024;
constexpr std::size_t CACHED_PROFILES = 32;

ProfileKind kind_of(std::string_view bytes) {
    static std::mutex mutex;
    static std::map<std::string, ProfileKind, std::less<>> known;
    if (bytes.size() <= CACHED_PROFILE_BYTES) {
        std::lock_guard lock(mutex);
        if (auto found = known.find(bytes); found != known.end()) {
            return found->second;
        }
    }
    const ProfileKind kind = classify(bytes);
    if (bytes.size() <= CACHED_PROFILE_BYTES) {
        std::lock_guard lock(mutex);
        if (known.size() >= CACHED_PROFILES) {
            known.clear();
        }
        known.emplace(std::string(bytes), kind);
    }
    return kind;
}

int colour_bands(const vips::VImage& img) {
    return img.bands() - (has_alpha_band(img) ? 1 : 0);
}

} // namespace

ColourFacts colour_facts(const vips::VImage& img) {
    ColourFacts facts;
    facts.cmyk = img.interpretation() == VIPS_INTERPRETATION_CMYK;
    if (img.get_typeof(VIPS_META_ICC_NAME) == 0) {
        return facts;
    }
    std::size_t size = 0;
    const void* data = img.get_blob(VIPS_META_ICC_NAME, &size);
    const ProfileKind kind = kind_of(std::string_view(static_cast<const char*>(data), size));
    const int bands = colour_bands(img);
    const bool fits = kind.usable && (kind.space == ProfileSpace::CMYK   ? facts.cmyk
                                      : kind.space == ProfileSpace::RGB  ? !facts.cmyk && bands == 3
                                      : kind.space == ProfileSpace::GREY ? !facts.cmyk && bands == 1
                                                                         : false);
    if (!fits) {
        facts.profile = ProfileState::UNUSABLE;
        return facts;
    }
    facts.space = kind.space;
    // lcms converts 8- and 16-bit samples; other depths are passed on as they are, with their profile.
    const bool convertible = img.format() == VIPS_FORMAT_UCHAR || img.format() == VIPS_FORMAT_USHORT;
    facts.profile =
        kind.srgb_like || (!convertible && !facts.cmyk) ? ProfileState::SRGB_LIKE : ProfileState::OWN;
    return facts;
}

bool needs_conversion(const ColourFacts& facts) {
    return facts.cmyk || facts.profile == ProfileState::OWN;
}

vips::VImage to_srgb(const vips::VImage& img, bool keep_grey) {
    const ColourFacts facts = colour_facts(img);
    if (!needs_conversion(facts)) {
        return img;
    }
    vips::VImage source = img;
    if (facts.profile != ProfileState::OWN) {
        source = img.copy(); // CMYK whose profile cannot be used: libvips' built-in one instead
        source.remove(VIPS_META_ICC_NAME);
    }
    const bool deep = img.format() == VIPS_FORMAT_USHORT;
    vips::VOption* options = vips::VImage::option()
                                 ->set("embedded", true)
                                 ->set("intent", VIPS_INTENT_PERCEPTUAL)
                                 ->set("depth", deep ? 16 : 8);
    if (facts.cmyk) {
        // Press profiles commonly link their perceptual table to the colorimetric one (libvips' built-in
        // profile does), so perceptual alone gives the colorimetric result: the paper's black as a milky
        // grey. Black-point compensation maps it onto the screen's black, as print-to-screen rendering does.
        options->set("input_profile", "cmyk")->set("black_point_compensation", true);
    }
    vips::VImage out = source.icc_transform("srgb", options);
    if (keep_grey && !facts.cmyk && colour_bands(img) == 1) {
        // A grey curve maps greys to greys: any one of the three bands holds the value.
        vips::VImage grey = out.extract_band(1);
        if (has_alpha_band(img)) {
            grey = grey.bandjoin(out.extract_band(3));
        }
        out = grey.copy(vips::VImage::option()->set("interpretation", deep ? VIPS_INTERPRETATION_GREY16
                                                                           : VIPS_INTERPRETATION_B_W));
    } else {
        out = out.copy();
    }
    out.remove(VIPS_META_ICC_NAME);
    return out;
}

const std::string& srgb_profile() {
    static std::once_flag once;
    static std::string bytes;
    std::call_once(once, [] {
        VipsBlob* loaded = nullptr;
        const int failed = vips_profile_load("srgb", &loaded, nullptr);
        const BlobPtr blob(loaded);
        if (failed != 0 || blob == nullptr) {
            throw vips::VError();
        }
        bytes.assign(blob_view(blob));
    });
    return bytes;
}

} // namespace chenglan
