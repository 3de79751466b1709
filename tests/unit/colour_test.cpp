// Colours that survive a conversion: pixels whose profile does not reach the file with them come out in
// sRGB through their own profile, and a written profile always describes the written pixels.
#include "convert/convert_one.h"
#include "imaging/capabilities.h"
#include "imaging/colour.h"
#include "imaging/gobject_ptr.h"
#include "support/test_support.h"

#include <vips/vips8>

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace chenglan {
namespace {

// Profiles that Debian's libgs-common ships: a press CMYK profile other than libvips' built-in one, and a
// grey profile with a linear curve (far from sRGB's).
const std::string GS_PROFILES = "/usr/share/color/icc/ghostscript/";
const std::string CMYK_PROFILE = GS_PROFILES + "default_cmyk.icc";
const std::string LINEAR_GREY_PROFILE = GS_PROFILES + "ps_gray.icc";

// The number of values sets the number of bands: adding {40, 200, 60} to the one-band black image
// gives three bands, {100} keeps one. The cast brings the sum, which is no longer 8-bit, back to
// bytes.
vips::VImage flat(int width, int height, std::vector<double> value) {
    vips::VImage img = (vips::VImage::black(width, height) + value).cast(VIPS_FORMAT_UCHAR);
    // Three or more bands are declared sRGB and fewer are declared grey, since after the
    // arithmetic nothing else says how the numbers are to be read.
    return img.copy(vips::VImage::option()->set(
        "interpretation", value.size() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// Returns the bytes of a profile built into libvips ("srgb", "cmyk", "p3"). The load is checked
// with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string builtin_profile(const char* name) {
    VipsBlob* blob = nullptr;
    EXPECT_EQ(vips_profile_load(name, &blob, nullptr), 0);
    // The temporary BlobPtr lives until the end of this statement, so the string has copied the
    // bytes before the blob is let go.
    return std::string(blob_view(BlobPtr(blob)));
}

vips::VImage tagged(vips::VImage img, const std::string& profile) {
    // Passing a VImage by value copies only the handle. Without this copy the profile would be set
    // on the caller's image too, and `cmyk` or `rgb` below would no longer be untagged.
    img = img.copy();
    vips_image_set_blob_copy(img.get_image(), VIPS_META_ICC_NAME, profile.data(), profile.size());
    return img;
}

// Random access lets a test read points in any order and come back to earlier rows, which
// sequential access does not allow.
vips::VImage load(const std::string& path) {
    return vips::VImage::new_from_file(path.c_str(),
                                       vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
}

std::string profile_of(const vips::VImage& img) {
    // Asking for a blob that is not there throws in the C++ binding, so absence is tested first
    // and reported as an empty string.
    if (img.get_typeof(VIPS_META_ICC_NAME) == 0) {
        return {};
    }
    std::size_t size = 0;
    const void* data = img.get_blob(VIPS_META_ICC_NAME, &size);
    return std::string(static_cast<const char*>(data), size);
}

// The colour space a profile's header declares ("RGB ", "GRAY", "CMYK"), or "" for none.
std::string profile_space(const vips::VImage& img) {
    const std::string profile = profile_of(img);
    // An ICC header keeps its colour space signature in bytes 16 to 19, hence at least 20 bytes.
    // The signature is four characters long, so RGB comes with a trailing space.
    return profile.size() >= 20 ? profile.substr(16, 4) : std::string();
}

// What a colour-managed viewer shows for the middle pixel of `img`, in sRGB.
std::vector<double> seen_as_srgb(const vips::VImage& img) {
    // With "embedded" set, the image's own profile is the source of the transform. The result is
    // three bands of sRGB, also for a one-band grey input.
    return img
        .icc_transform("srgb",
                       vips::VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_PERCEPTUAL))
        .getpoint(img.width() / 2, img.height() / 2);
}

// Compares only as many bands as `want` has; further bands in `got` are ignored. A grey level can
// so be checked against band 0 of an RGB result.
void expect_near(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    // A fatal failure here leaves only this helper: it prevents a read past the end of `got`, but
    // the calling test goes on.
    ASSERT_GE(got.size(), want.size());
    for (std::size_t band = 0; band < want.size(); ++band) {
        EXPECT_NEAR(got[band], want[band], tolerance) << "band " << band;
    }
}

class Colour : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensure_core_started();
        // A fatal failure in SetUp keeps the test body from running, so a missing profile is
        // reported here and not as a wrong colour later.
        ASSERT_TRUE(std::filesystem::exists(CMYK_PROFILE)) << "Debian's libgs-common provides it";
    }

    ItemResult convert(const std::string& in, const std::string& out, const ConversionSettings& settings) {
        // The tests write to the same name several times, for example patches.png with and without
        // metadata. Removing the old file first means that what is loaded afterwards comes from
        // this conversion.
        std::filesystem::remove(out);
        return convert_one_file(in, out, settings, not_stopped);
    }

    ConversionSettings settings_for(const std::string& fmt, bool keep_metadata) {
        ConversionSettings s;
        s.fmt = fmt;
        s.keep_metadata = keep_metadata;
        return s;
    }

    testing::ScratchDir dir;
    // The stop flag given to each conversion; no test here sets it.
    std::atomic<bool> not_stopped{false};
};

// A CMYK sample through `profile` to libvips' sRGB by lcms itself, with `intent` and `flags`.
std::vector<double> lcms_to_srgb(const std::string& profile, const std::vector<double>& cmyk, int intent,
                                 cmsUInt32Number flags) {
    // Calling lcms directly gives a reference that does not depend on the conversion code under
    // test.
    cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    const std::string srgb = builtin_profile("srgb");
    cmsHPROFILE out = cmsOpenProfileFromMem(srgb.data(), static_cast<cmsUInt32Number>(srgb.size()));
    EXPECT_TRUE(in != nullptr && out != nullptr);
    cmsHTRANSFORM transform = cmsCreateTransform(in, TYPE_CMYK_8, out, TYPE_RGB_8, intent, flags);
    EXPECT_TRUE(transform != nullptr);
    unsigned char from[4];
    for (int band = 0; band < 4; ++band) {
        // One byte per ink, 0 for none and 255 for full, as TYPE_CMYK_8 expects. `cmyk` must hold
        // at least four values.
        from[band] = static_cast<unsigned char>(cmyk[band]);
    }
    unsigned char to[3] = {};
    cmsDoTransform(transform, from, to, 1);
    cmsDeleteTransform(transform);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    return {double(to[0]), double(to[1]), double(to[2])};
}

// Sum of the absolute differences over the first three bands, which both arguments must have: {10,
// 20, 30} against {15, 20, 18} gives 5 + 0 + 12 = 17. The thresholds of 20 in the tests are such
// sums, not a limit for each band.
double distance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (std::size_t band = 0; band < 3; ++band) {
        sum += std::abs(a[band] - b[band]);
    }
    return sum;
}

TEST_F(Colour, CmykComesOutPerceptualWithBlackPointCompensationWhateverTheWriter) {
    // Patches of 8 × 8 (whole JPEG blocks): a green, pure K, a rich black and paper white, stored as a
    // CMYK JPEG with a press profile and without any (libvips' built-in one then).
    const std::vector<double> green{180, 20, 200, 10};
    const std::vector<std::vector<double>> patches{green, {0, 0, 0, 255}, {153, 102, 102, 255}, {0, 0, 0, 0}};
    std::vector<vips::VImage> columns;
    for (const std::vector<double>& patch : patches) {
        columns.push_back((vips::VImage::black(8, 8, vips::VImage::option()->set("bands", 4)) + patch)
                              .cast(VIPS_FORMAT_UCHAR));
    }
    // The four patches are joined into one row of 32 × 8. The interpretation marks the bands as
    // inks, so that the files are written as CMYK; the loop below asserts this after loading.
    vips::VImage cmyk = vips::VImage::arrayjoin(columns).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    const std::string press = testing::read_bytes(CMYK_PROFILE);
    const std::string with_profile = dir.file("press.jpg");
    tagged(cmyk, press).jpegsave(with_profile.c_str(), vips::VImage::option()->set("Q", 100));
    const std::string without_profile = dir.file("bare.jpg");
    cmyk.jpegsave(without_profile.c_str(), vips::VImage::option()->set("Q", 100));

    // Were the two profiles to give nearly the same green, the checks below could not tell which
    // of them the pixels had been read through.
    ASSERT_GT(distance(lcms_to_srgb(press, green, INTENT_PERCEPTUAL, 0),
                       lcms_to_srgb(builtin_profile("cmyk"), green, INTENT_PERCEPTUAL, 0)),
              20)
        << "the file's own profile differs from libvips' built-in one";

    struct Case {
        // A pointer, so that the loop can tell the two input files apart by address when it
        // decides whether a profile must be present.
        const std::string* in;
        std::string profile; // the one the pixels are read through
    };
    for (const Case& c : {Case{&with_profile, press}, Case{&without_profile, builtin_profile("cmyk")}}) {
        const vips::VImage input = load(*c.in);
        ASSERT_EQ(input.interpretation(), VIPS_INTERPRETATION_CMYK);
        // Both profiles link their perceptual table to the colorimetric one: only black-point compensation
        // tells the intended rendering from the colorimetric one, and it does most on the blacks.
        const std::vector<double> k = input.getpoint(12, 4);
        // x = 12 is the middle of the second patch (8 to 15), the pure K one. The gap of more than
        // 20 makes sure that the small tolerances below cannot accept the colorimetric rendering.
        ASSERT_GT(distance(lcms_to_srgb(c.profile, k, INTENT_PERCEPTUAL, cmsFLAGS_BLACKPOINTCOMPENSATION),
                           lcms_to_srgb(c.profile, k, INTENT_RELATIVE_COLORIMETRIC, 0)),
                  20);
        for (const char* fmt : {"png", "bmp", "jpg", "tiff"}) {
            for (bool keep : {true, false}) {
                SCOPED_TRACE(*c.in + " → " + fmt + (keep ? " with metadata" : " without metadata"));
                const std::string out = dir.file(std::string("patches.") + fmt);
                ASSERT_TRUE(convert(*c.in, out, settings_for(fmt, keep)).ok);
                const vips::VImage result = load(out);
                EXPECT_EQ(result.bands(), 3);
                // Visits x = 4, 12, 20 and 28, the middle of each patch, away from the edges where
                // neighbouring colours meet.
                for (int x = 4; x < 32; x += 8) {
                    SCOPED_TRACE("patch at x " + std::to_string(x));
                    // The expected colour starts from the decoded input, not from the patch's
                    // nominal inks, so losses in the input JPEG do not count. JPEG output is lossy
                    // once more and gets a tolerance of 2 instead of 1.
                    expect_near(result.getpoint(x, 4),
                                lcms_to_srgb(c.profile, input.getpoint(x, 4), INTENT_PERCEPTUAL,
                                             cmsFLAGS_BLACKPOINTCOMPENSATION),
                                std::string(fmt) == "jpg" ? 2 : 1);
                }
                // A kept profile is sRGB's, never the CMYK one beside RGB pixels.
                const std::string space = profile_space(result);
                EXPECT_TRUE(space.empty() || space == "RGB ") << space;
                // Only the press file has a profile to replace, so only there must the output
                // carry sRGB's, byte for byte. For BMP, for the bare input and without metadata
                // the check above is enough.
                if (keep && std::string(fmt) != "bmp" && c.in == &with_profile) {
                    EXPECT_TRUE(profile_of(result) == srgb_profile()) << "sRGB's profile";
                }
            }
        }
    }
}

TEST_F(Colour, WideGamutPixelsKeepTheirLookWhereTheirProfileDoesNotTravel) {
    const std::string p3 = builtin_profile("p3");
    const std::string in = dir.file("p3.png");
    tagged(flat(8, 8, {40, 200, 60}), p3).pngsave(in.c_str());
    const std::vector<double> seen = seen_as_srgb(load(in));
    // Guards the test: if the P3 pixel looked like the same numbers in sRGB, an unconverted output
    // would pass as converted.
    ASSERT_GT(std::abs(seen[0] - 40) + std::abs(seen[2] - 60), 20) << "a colour outside sRGB's look";

    struct Case {
        const char* fmt;
        bool keep;
        // True where the output must hold sRGB numbers and not the P3 profile, false where both
        // the stored numbers and the profile must come through unchanged.
        bool converted;
    };
    // PNG appears twice: without metadata its profile is dropped and the pixels must be converted,
    // with metadata both stay. BMP, GIF and PDF are expected to be converted even when metadata is
    // kept.
    for (Case c : {Case{"png", false, true}, Case{"webp", false, true}, Case{"png", true, false},
                   Case{"tiff", true, false}, Case{"bmp", true, true}, Case{"gif", true, true},
                   Case{"pdf", true, true}}) {
        SCOPED_TRACE(std::string(c.fmt) + (c.keep ? " with metadata" : " without metadata"));
        if (!testing::missing_writers({c.fmt}).empty()) {
            continue; // told below
        }
        const std::string out = dir.file(std::string("p3_out.") + c.fmt);
        ASSERT_TRUE(convert(in, out, settings_for(c.fmt, c.keep)).ok);
        const vips::VImage result = load(out);
        if (c.converted) {
            expect_near(result.getpoint(4, 4), seen, std::string(c.fmt) == "webp" ? 3 : 1);
            EXPECT_FALSE(profile_of(result) == p3);
        } else {
            EXPECT_EQ(result.getpoint(4, 4), (std::vector<double>{40, 200, 60})) << "untouched";
            EXPECT_TRUE(profile_of(result) == p3) << "the profile travels with its pixels";
        }
    }

    // sRGB pixels, tagged or not, are not touched.
    for (const std::string& profile : {builtin_profile("srgb"), std::string()}) {
        SCOPED_TRACE(profile.empty() ? "untagged" : "tagged sRGB");
        const std::string plain = dir.file("plain.png");
        vips::VImage noise = vips::VImage::gaussnoise(16, 16, vips::VImage::option()->set("sigma", 60.0));
        // Three differently turned copies of the noise give bands that vary independently, so many
        // colours are tried. The picture must be square, or the turned band would not match the
        // others in size.
        vips::VImage rgb = vips::VImage::bandjoin({noise, noise.rot90(), noise.flip(VIPS_DIRECTION_VERTICAL)})
                               .cast(VIPS_FORMAT_UCHAR)
                               .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        (profile.empty() ? rgb : tagged(rgb, profile)).pngsave(plain.c_str());
        const std::string out = dir.file("plain_out.png");
        ASSERT_TRUE(convert(plain, out, settings_for("png", false)).ok);
        // A largest absolute difference of 0 means that every sample in every band is equal.
        EXPECT_EQ((load(out).cast(VIPS_FORMAT_INT) - load(plain).cast(VIPS_FORMAT_INT)).abs().max(), 0);
    }
    // Comes last because GTEST_SKIP returns from the test; inside the loop it would drop the
    // remaining formats and the sRGB checks.
    if (const std::string missing = testing::missing_writers({"bmp", "gif", "pdf"}); !missing.empty()) {
        GTEST_SKIP() << "not installed here: " << missing;
    }
}

TEST_F(Colour, AGreyProfileNeverRidesOnRgbPixels) {
    std::string grey_profile = testing::read_bytes(LINEAR_GREY_PROFILE);
    const std::string in = dir.file("grey.jpg");
    tagged(flat(16, 16, {100}), grey_profile).jpegsave(in.c_str(), vips::VImage::option()->set("Q", 100));
    ASSERT_EQ(load(in).bands(), 1);
    const double seen = seen_as_srgb(load(in))[0];
    // The stored 100 and the level seen through the profile must be far apart, or the tolerance of
    // 3 below would also accept pixels that were never converted.
    ASSERT_GT(std::abs(seen - 100), 20) << "the profile's curve is not sRGB's";

    struct Case {
        const char* fmt;
        bool bg_white;
        bool keep;
    };
    std::vector<Case> cases{{"webp", true, true}, {"jpg", false, true}, {"jpg", true, false}};
    for (const char* fmt : {"avif", "heic"}) {
        // AVIF and HEIC join the table only where they can be written here, so a missing encoder
        // does not fail the test.
        if (capability_flags().can_write(fmt)) {
            cases.push_back({fmt, true, true});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fmt) + (c.bg_white ? "" : " without white background") +
                     (c.keep ? " with metadata" : " without metadata"));
        ConversionSettings s = settings_for(c.fmt, c.keep);
        s.bg_white = c.bg_white;
        const std::string out = dir.file(std::string("grey_out.") + c.fmt);
        ASSERT_TRUE(convert(in, out, s).ok);
        const vips::VImage result = load(out);
        const std::string space = profile_space(result);
        // A case may end up as RGB or as grey. RGB may have no profile or an RGB one; grey must
        // have none, because its level was already converted and the linear profile would change
        // it a second time.
        if (result.bands() >= 3) {
            EXPECT_TRUE(space.empty() || space == "RGB ") << "a " << space << " profile on RGB pixels";
        } else {
            EXPECT_TRUE(space.empty()) << "converted grey is untagged, read as sRGB's grey";
        }
        // `want` has one value, so only the first band is compared, whether the output is grey or
        // RGB.
        expect_near(result.getpoint(8, 8), {seen}, 3);
    }

    // Grey written as grey with its profile kept: nothing changes.
    const std::string out = dir.file("grey_kept.jpg");
    ASSERT_TRUE(convert(in, out, settings_for("jpg", true)).ok);
    EXPECT_EQ(load(out).bands(), 1);
    EXPECT_EQ(profile_space(load(out)), "GRAY");
    // The expected level is the stored 100 and not `seen`: the profile is still there to interpret
    // it, so converting the pixel as well would apply the curve twice.
    EXPECT_NEAR(load(out).getpoint(8, 8)[0], 100, 1);
}

TEST_F(Colour, FactsTellWhatAProfileMeansForThePixels) {
    const std::string grey = testing::read_bytes(LINEAR_GREY_PROFILE);
    const vips::VImage rgb = flat(2, 2, {1, 2, 3});
    struct Case {
        const char* name;
        vips::VImage img;
        ProfileState state;
    };
    // The state depends on profile and pixels together: the same grey profile is UNUSABLE on three
    // bands and OWN on one. The damaged entry keeps 200 bytes of the P3 profile, so its 128-byte
    // header is whole and still says RGB while the data after it is cut off.
    const Case cases[] = {
        {"untagged", rgb, ProfileState::NONE},
        {"sRGB", tagged(rgb, builtin_profile("srgb")), ProfileState::SRGB_LIKE},
        {"P3", tagged(rgb, builtin_profile("p3")), ProfileState::OWN},
        {"grey profile on RGB", tagged(rgb, grey), ProfileState::UNUSABLE},
        {"damaged", tagged(rgb, builtin_profile("p3").substr(0, 200)), ProfileState::UNUSABLE},
        {"linear grey", tagged(flat(2, 2, {9}), grey), ProfileState::OWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(colour_facts(c.img).profile, c.state);
    }
}

} // namespace
} // namespace chenglan
