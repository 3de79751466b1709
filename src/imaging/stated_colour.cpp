/*
 * Turns the numeric colour codes stated for a picture into pixels or metadata that colour-managed
 * code can use. A pair of codes for primaries and transfer is sorted into one of three uses: leave
 * the pixels alone, attach an ICC profile, or map HDR light down to 16-bit sRGB. Profiles are
 * loaded from libvips or built with Little CMS, then kept in a map shared by the process under a
 * mutex. The HDR path derives its matrices from the table of primaries and marks its result with a
 * metadata field that can be queried later.
 */
#include "imaging/stated_colour.h"

#include "imaging/gobject_ptr.h"
#include "imaging/pixel_ops.h"

#include <lcms2.h>

#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace chenglan {

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

struct Primaries {
    int code;
    double rx, ry, gx, gy, bx, by, wx, wy;
    const char* name;
};

constexpr double D65X = 0.3127, D65Y = 0.3290;

// The primaries of ITU-T H.273 with the chromaticities of their red, green, blue and white.
constexpr Primaries PRIMARIES[] = {
    {1, 0.640, 0.330, 0.300, 0.600, 0.150, 0.060, D65X, D65Y, "BT.709"},
    {4, 0.670, 0.330, 0.210, 0.710, 0.140, 0.080, 0.310, 0.316, "BT.470 M"},
    {5, 0.640, 0.330, 0.290, 0.600, 0.150, 0.060, D65X, D65Y, "BT.601 625"},
    {6, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, D65X, D65Y, "BT.601 525"},
    {7, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, D65X, D65Y, "SMPTE 240M"},
    {8, 0.681, 0.319, 0.243, 0.692, 0.145, 0.049, 0.310, 0.316, "Generic film"},
    {9, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046, D65X, D65Y, "BT.2020"},
    {10, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0 / 3, 1.0 / 3, "CIE XYZ"},
    {11, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351, "DCI-P3"},
    {12, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, D65X, D65Y, "Display P3"},
    {22, 0.630, 0.340, 0.295, 0.605, 0.155, 0.077, D65X, D65Y, "EBU 3213"},
};

// Null for a code outside the table. Callers that need an entry substitute their own default:
// BT.2020 when tone mapping, BT.709 when building a profile.
const Primaries* primaries_of(int code) {
    for (const Primaries& p : PRIMARIES) {
        if (p.code == code) {
            return &p;
        }
    }
    return nullptr;
}

constexpr int TRANSFER_PQ = 16;
constexpr int TRANSFER_HLG = 18;

// Transfers whose curve is taken as sRGB's: sRGB itself, BT.709 and its relatives (cameras and phones
// write either for the same pixels), and unspecified.
bool srgb_like_transfer(int transfer) {
    // Written as a list of exceptions, so an unknown code also counts as sRGB-like.
    return transfer != 4 && transfer != 5 && transfer != 8 && transfer != TRANSFER_PQ &&
           transfer != TRANSFER_HLG;
}

bool srgb_primaries(int code) {
    return code == 1 || primaries_of(code) == nullptr; // unspecified and unknown codes are taken as sRGB's
}

// Applied to a column vector, the product performs `b` first and then `a`.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                m[i][j] += a[i][k] * b[k][j];
            }
        }
    }
    return m;
}

// Cofactors divided by the determinant; the matrix passed in must be invertible.
Matrix inverse(const Matrix& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix r{};
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// Scales a chromaticity to Y = 1. D65 (0.3127, 0.3290) gives about (0.950, 1, 1.089).
std::array<double, 3> xyz_of(double x, double y) {
    return {x / y, 1.0, (1 - x - y) / y};
}

// Linear RGB of `p` to CIE XYZ, white at Y = 1.
Matrix rgb_to_xyz(const Primaries& p) {
    const auto r = xyz_of(p.rx, p.ry);
    const auto g = xyz_of(p.gx, p.gy);
    const auto b = xyz_of(p.bx, p.by);
    const Matrix columns{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
    const auto w = xyz_of(p.wx, p.wy);
    const Matrix inv = inverse(columns);
    // The chromaticities fix only the direction of each primary, not its strength. Solving columns
    // × s = white finds the strengths at which R = G = B = 1 gives exactly the white point.
    std::array<double, 3> s{};
    for (int i = 0; i < 3; ++i) {
        s[i] = inv[i][0] * w[0] + inv[i][1] * w[1] + inv[i][2] * w[2];
    }
    Matrix m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m[i][j] = columns[i][j] * s[j];
        }
    }
    return m;
}

// Bradford adaptation from the white of `from` to D65.
Matrix to_d65(const Primaries& from) {
    // Adaptation scales each cone response by the ratio of the two whites, then returns to XYZ. A
    // source white that is already D65 gives ratios of 1, so the result is the identity up to
    // rounding.
    const Matrix bradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    const auto src = xyz_of(from.wx, from.wy);
    const auto dst = xyz_of(D65X, D65Y);
    std::array<double, 3> cone_src{}, cone_dst{};
    for (int i = 0; i < 3; ++i) {
        cone_src[i] = bradford[i][0] * src[0] + bradford[i][1] * src[1] + bradford[i][2] * src[2];
        cone_dst[i] = bradford[i][0] * dst[0] + bradford[i][1] * dst[1] + bradford[i][2] * dst[2];
    }
    Matrix scale{};
    for (int i = 0; i < 3; ++i) {
        scale[i][i] = cone_dst[i] / cone_src[i];
    }
    return multiply(inverse(bradford), multiply(scale, bradford));
}

// Linear light of `from`'s primaries to linear BT.709.
Matrix to_bt709(const Primaries& from) {
    const Primaries& bt709 = *primaries_of(1);
    // Read from right to left: source RGB to XYZ, white moved to D65, XYZ to BT.709.
    return multiply(inverse(rgb_to_xyz(bt709)), multiply(to_d65(from), rgb_to_xyz(from)));
}

// VIPS_MATRIX takes the column before the row, hence j, i. Row i of `m` then yields output band i
// in recomb.
vips::VImage matrix_image(const Matrix& m) {
    vips::VImage image = vips::VImage::new_matrix(3, 3);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            *VIPS_MATRIX(image.get_image(), j, i) =
                m[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
        }
    }
    return image;
}

// The caller frees the curve. Codes 4, 5 and 8 become pure powers of 2.2, 2.8 and 1.0; any other
// code gets the sRGB curve, where a signal of 0.5 gives about 0.214 of linear light.
cmsToneCurve* curve_for(cmsContext context, int transfer) {
    if (transfer == 4 || transfer == 5 || transfer == 8) {
        const double gamma = transfer == 4 ? 2.2 : transfer == 5 ? 2.8 : 1.0;
        return cmsBuildGamma(context, gamma);
    }
    const double srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(context, 4, srgb);
}

// Returns the serialised profile, or an empty string when a step needed to make it fails. A
// missing description alone does not stop it.
std::string lcms_profile(const Primaries& p, int transfer) {
    std::string bytes;
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (context == nullptr) {
        return bytes;
    }
    const cmsCIExyY white{p.wx, p.wy, 1.0};
    const cmsCIExyYTRIPLE primaries{{p.rx, p.ry, 1.0}, {p.gx, p.gy, 1.0}, {p.bx, p.by, 1.0}};
    cmsToneCurve* curve = curve_for(context, transfer);
    // One curve serves all three channels, so it is freed once below.
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile =
        curve != nullptr ? cmsCreateRGBProfileTHR(context, &white, &primaries, curves) : nullptr;
    if (profile != nullptr) {
        const std::string description = std::string(p.name) + (transfer == 8 ? " (linear)" : "");
        if (cmsMLU* mlu = cmsMLUalloc(context, 1)) {
            cmsMLUsetASCII(mlu, "en", "US", description.c_str());
            cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
            cmsMLUfree(mlu);
        }
        cmsUInt32Number size = 0;
        // The first call, without a buffer, only reports the size needed; the second writes the
        // bytes.
        if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
            bytes.resize(size);
            if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) {
                bytes.clear();
            }
        }
        cmsCloseProfile(profile);
    }
    if (curve != nullptr) {
        cmsFreeToneCurve(curve);
    }
    // Deleted last, because the curve and the profile were made in this context.
    cmsDeleteContext(context);
    return bytes;
}

std::string library_profile(const char* name) {
    VipsBlob* loaded = nullptr;
    if (vips_profile_load(name, &loaded, nullptr) != 0 || loaded == nullptr) {
        // A failure here is not final, since the caller falls back to lcms_profile, so its message
        // must not stay in libvips' error buffer.
        vips_error_clear();
        return {};
    }
    const BlobPtr blob(loaded);
    return std::string(blob_view(blob));
}

// Only the presence of this field counts; its value is not read.
constexpr const char* HDR_MAPPED = "chenglan-hdr-mapped";

// Per-band maximum of a three-band image, as one band.
vips::VImage largest_band(const vips::VImage& rgb) {
    const vips::VImage r = rgb.extract_band(0);
    const vips::VImage g = rgb.extract_band(1);
    const vips::VImage b = rgb.extract_band(2);
    const vips::VImage rg = (r > g).ifthenelse(r, g);
    return (rg > b).ifthenelse(rg, b);
}

// Takes PQ or HLG pixels, grey or colour, to three sRGB bands of 16 bits, plus alpha if there was
// one. The steps run on linear light in which 1 is diffuse white, and nothing is clipped at the
// top before the highlights are compressed.
vips::VImage tone_mapped(const vips::VImage& img, const CodedColour& colour) {
    const bool alpha = has_alpha_band(img);
    const int colour_bands = img.bands() - (alpha ? 1 : 0);
    vips::VImage signal = img.extract_band(0, vips::VImage::option()->set("n", colour_bands));
    if (colour_bands == 1) {
        signal = signal.bandjoin({signal, signal});
    }
    const double full = img.format() == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    const vips::VImage v = signal.cast(VIPS_FORMAT_FLOAT).linear(1.0 / full, 0.0);
    constexpr double DIFFUSE_WHITE = 203.0; // cd/m²
    // An unknown code is taken as BT.2020, so the lookup finds an entry whatever the input.
    const Primaries& from = *primaries_of(primaries_of(colour.primaries) != nullptr ? colour.primaries : 9);
    vips::VImage light; // linear, diffuse white at 1
    if (colour.transfer == TRANSFER_PQ) {
        constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
                         c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
        const vips::VImage t = v.pow(1.0 / m2);
        const vips::VImage excess = t.linear(1.0, -c1);
        // Near black the difference turns negative, and a fractional power of it would have no
        // real value. At the other end, v = 1 makes numerator and denominator equal, so the light
        // is 10000 / 203, about 49 times diffuse white.
        const vips::VImage numerator = (excess > 0.0).ifthenelse(excess, 0.0);
        light = (numerator / t.linear(-c3, c2)).pow(1.0 / m1).linear(10000.0 / DIFFUSE_WHITE, 0.0);
    } else {
        // HLG: the inverse of its curve gives scene light; the reference display of 1000 cd/m² (system
        // gamma 1.2) gives display light.
        constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.5599107295; // c = 0.5 - a ln(4a)
        const vips::VImage low = v.pow(2.0).linear(1.0 / 3, 0.0);
        const vips::VImage high = v.linear(1.0 / a, -c / a).exp().linear(1.0 / 12, b / 12);
        // The two branches meet at v = 0.5, where both give 1/12; v = 1 gives 1.
        const vips::VImage scene = (v <= 0.5).ifthenelse(low, high);
        const Matrix to_xyz = rgb_to_xyz(from);
        const vips::VImage luminance =
            scene.recomb(vips::VImage::new_matrixv(3, 1, to_xyz[1][0], to_xyz[1][1], to_xyz[1][2]));
        // The exponent is the system gamma less one, because the scene value itself supplies the
        // first power. One factor for all three channels keeps their ratios. A grey signal of 0.75
        // gives scene light of about 0.265, then 203 cd/m², which is 1 here.
        light = scene * luminance.pow(0.2).linear(1000.0 / DIFFUSE_WHITE, 0.0);
    }
    vips::VImage linear = light.recomb(matrix_image(to_bt709(from)));
    // Colours outside BT.709 come out of the matrix with negative channels, which the power in the
    // encoding below cannot take.
    linear = (linear > 0.0).ifthenelse(linear, 0.0);
    // Highlights: the largest channel above the knee is compressed towards 1, all three by the same factor.
    constexpr double KNEE = 0.8;
    const vips::VImage peak = largest_band(linear);
    // Computes 1 - 0.2 × exp(-(peak - 0.8) / 0.2). A peak of 0.8 stays 0.8, so there is no step at
    // the knee; 1 becomes about 0.926, and larger peaks approach 1.
    const vips::VImage compressed =
        peak.linear(-1.0 / (1 - KNEE), KNEE / (1 - KNEE)).exp().linear(-(1 - KNEE), 1.0);
    linear = linear * (peak > KNEE).ifthenelse(compressed / peak, 1.0);
    const vips::VImage encoded =
        (linear <= 0.0031308)
            .ifthenelse(linear.linear(12.92, 0.0), linear.pow(1 / 2.4).linear(1.055, -0.055));
    // The cast truncates, so the added 0.5 rounds to nearest; full scale becomes 65535.5 and still
    // ends at 65535.
    vips::VImage out = encoded.linear(65535.0, 0.5).cast(VIPS_FORMAT_USHORT);
    if (alpha) {
        vips::VImage a_band = img.extract_band(img.bands() - 1);
        if (img.format() != VIPS_FORMAT_USHORT) {
            // Alpha is not light, so it skips the curves and is only rescaled: 255 becomes 65535,
            // matching the depth of the colour bands it joins.
            a_band = a_band.cast(VIPS_FORMAT_FLOAT).linear(65535.0 / full, 0.5).cast(VIPS_FORMAT_USHORT);
        }
        out = out.bandjoin(a_band);
    }
    out = out.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    // A profile carried over from the source would describe the old pixels, and a later conversion
    // would apply it to values that are now sRGB.
    if (out.get_typeof(VIPS_META_ICC_NAME) != 0) {
        out.remove(VIPS_META_ICC_NAME);
    }
    out.set(HDR_MAPPED, 1);
    return out;
}

} // namespace

CodedColourUse coded_colour_use(const CodedColour& colour) {
    // The transfer is tested first, so PQ with BT.709 primaries is still tone mapped. Otherwise
    // codes 1/1 count as sRGB, while 12/13 and 1/8 need a profile.
    if (colour.transfer == TRANSFER_PQ || colour.transfer == TRANSFER_HLG) {
        return CodedColourUse::TONE_MAP;
    }
    if (srgb_primaries(colour.primaries) && srgb_like_transfer(colour.transfer)) {
        return CodedColourUse::AS_SRGB;
    }
    return CodedColourUse::PROFILE;
}

std::optional<std::string> profile_for(const CodedColour& colour) {
    if (coded_colour_use(colour) != CodedColourUse::PROFILE) {
        return std::nullopt;
    }
    // Unknown primaries get here only with an unusual transfer, such as 2 with 4, and are taken as
    // BT.709.
    const int primaries = primaries_of(colour.primaries) != nullptr ? colour.primaries : 1;
    const bool srgb_curve = srgb_like_transfer(colour.transfer);
    // Each distinct space is made once per process.
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::string> made;
    // All sRGB-like transfers share the key 13, so 12/1 and 12/13 use the same profile.
    const std::pair key{primaries, srgb_curve ? 13 : colour.transfer};
    // Held while the profile is made, so threads asking for the same space wait instead of
    // building it twice.
    std::lock_guard lock(mutex);
    auto found = made.find(key);
    if (found == made.end()) {
        std::string bytes = primaries == 12 && srgb_curve ? library_profile("p3") : std::string();
        if (bytes.empty()) {
            bytes = lcms_profile(*primaries_of(primaries), key.second);
        }
        // An empty result is stored too, so a space that failed once is not tried again in this
        // process.
        found = made.emplace(key, std::move(bytes)).first;
    }
    if (found->second.empty()) {
        return std::nullopt;
    }
    return found->second;
}

vips::VImage with_coded_colour(const vips::VImage& img, const CodedColour& colour) {
    // Alpha is left out of the count, so RGBA qualifies and grey with alpha does not.
    const bool rgb = img.bands() - (has_alpha_band(img) ? 1 : 0) == 3;
    switch (coded_colour_use(colour)) {
    case CodedColourUse::AS_SRGB:
        return img;
    case CodedColourUse::TONE_MAP:
        return tone_mapped(img, colour);
    case CodedColourUse::PROFILE:
        break;
    }
    const std::optional<std::string> profile = profile_for(colour);
    if (!profile || !rgb) {
        return img; // grey pixels keep their values: a grey curve other than sRGB's is left as it is
    }
    // The field is set on a copy, so the caller's image keeps its own metadata. The bytes are
    // copied as well, because `profile` ends with this function.
    vips::VImage out = img.copy();
    vips_image_set_blob_copy(out.get_image(), VIPS_META_ICC_NAME, profile->data(), profile->size());
    return out;
}

bool mapped_from_hdr(const vips::VImage& img) {
    return img.get_typeof(HDR_MAPPED) != 0;
}

} // namespace chenglan
