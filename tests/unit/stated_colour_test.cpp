// Colour stated by nclx code points: wide-gamut pictures keep their colours (a profile where the output
// carries one, converted where it does not), HDR pictures are mapped to standard-range sRGB.
#include "base/paths.h"
#include "convert/convert_one.h"
#include "imaging/stated_colour.h"
#include "support/heif_fixture.h"
#include "support/test_support.h"

#include <vips/vips8>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace chenglan {
namespace {

// Turns a signal of 0 to 1 into linear light: 0.5 gives about 0.214. The matrices hold for light,
// not for signals, so colours pass through here first.
double srgb_decode(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double srgb_encode(double v) {
    // Colours outside sRGB leave the matrix below 0 or above 1. The clamp cuts them to the border
    // and keeps negative values away from the curve.
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

using Rgb = std::array<double, 3>;

// 8-bit colour of `space` (sRGB curve) in sRGB, through a linear-light matrix to BT.709 (published values,
// rounded to four places).
Rgb to_srgb_by_matrix(const Rgb& colour, const double (&m)[3][3]) {
    Rgb linear{}, out{};
    for (int i = 0; i < 3; ++i) {
        linear[i] = srgb_decode(colour[i] / 255);
    }
    // A P3 colour (60, 200, 80) has linear red 0.045 and green 0.578, so its sRGB red is 1.2249 *
    // 0.045 - 0.2247 * 0.578 = -0.07, which the clamp turns into 0.
    for (int i = 0; i < 3; ++i) {
        out[i] = 255 * srgb_encode(m[i][0] * linear[0] + m[i][1] * linear[1] + m[i][2] * linear[2]);
    }
    return out;
}

// Each row adds up to about 1, here and in the next table, so equal red, green and blue stay equal
// and a grey keeps its level.
constexpr double P3_TO_709[3][3] = {{1.2249, -0.2247, 0}, {-0.0420, 1.0419, 0}, {-0.0197, -0.0786, 1.0979}};
constexpr double BT2020_TO_709[3][3] = {
    {1.6605, -0.5876, -0.0728}, {-0.1246, 1.1329, -0.0083}, {-0.0182, -0.1006, 1.1187}};

TEST(CodedColour, EachStatedSpaceIsTakenTheWayItsCodePointsSay) {
    struct Case {
        int primaries, transfer;
        CodedColourUse use;
    };
    // Transfers 16 (PQ) and 18 (HLG) lead to tone mapping whatever the primaries, even with 2.
    // Primaries 1 alone do not make a picture sRGB: with transfer 8 it needs a profile.
    const Case cases[] = {
        {1, 13, CodedColourUse::AS_SRGB},   {1, 1, CodedColourUse::AS_SRGB},
        {2, 2, CodedColourUse::AS_SRGB},    {12, 13, CodedColourUse::PROFILE},
        {9, 1, CodedColourUse::PROFILE},    {11, 13, CodedColourUse::PROFILE},
        {1, 8, CodedColourUse::PROFILE},    {9, 16, CodedColourUse::TONE_MAP},
        {12, 18, CodedColourUse::TONE_MAP}, {2, 16, CodedColourUse::TONE_MAP},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coded_colour_use({c.primaries, c.transfer, 6, true}), c.use)
            << c.primaries << "/" << c.transfer;
        // The two functions must agree: a profile exists exactly where the use asks for one, so a
        // caller never finds it missing there.
        EXPECT_EQ(profile_for({c.primaries, c.transfer, 6, true}).has_value(),
                  c.use == CodedColourUse::PROFILE);
    }
}

// A flat picture of `colour` with a profile made for `space`, converted to sRGB by libvips as the program
// does.
Rgb through_profile(const CodedColour& space, const Rgb& colour) {
    // Adding three numbers to a one-band picture gives three bands, so each pixel holds the
    // colour.
    vips::VImage img = (vips::VImage::black(4, 4) + std::vector<double>{colour[0], colour[1], colour[2]})
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    img = with_coded_colour(img, space);
    // With "embedded" set, the transform starts from the profile just attached; that profile is
    // what the test measures.
    const vips::VImage srgb = img.icc_transform("srgb", vips::VImage::option()->set("embedded", true));
    const std::vector<double> p = srgb.getpoint(1, 1);
    return {p[0], p[1], p[2]};
}

TEST(CodedColour, ProfilesMadeForWideSpacesGiveTheirPublishedColours) {
    testing::ensure_core_started();
    struct Case {
        CodedColour space;
        const double (*matrix)[3][3];
    };
    // The expected colours use the sRGB curve for both spaces, though the second states transfer
    // 1. So its profile must use that curve too: read with BT.709's own curve, grey 128 would come
    // out near 140, far beyond the tolerance of 2.5.
    const Case cases[] = {{{12, 13, 6, true}, &P3_TO_709}, {{9, 1, 9, false}, &BT2020_TO_709}};
    for (const Case& c : cases) {
        for (const Rgb& colour :
             {Rgb{200, 100, 50}, Rgb{90, 160, 120}, Rgb{128, 128, 128}, Rgb{60, 70, 200}}) {
            const Rgb expected = to_srgb_by_matrix(colour, *c.matrix);
            const Rgb got = through_profile(c.space, colour);
            for (int i = 0; i < 3; ++i) {
                if (expected[i] > 1 && expected[i] < 254) { // colours outside sRGB are clipped either way
                    EXPECT_NEAR(got[i], expected[i], 2.5) << c.space.primaries << " (" << colour[0] << ","
                                                          << colour[1] << "," << colour[2] << ")";
                }
            }
        }
    }
}

// PQ's signal for a luminance in cd/m².
double pq_signal(double nits) {
    constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
                     c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    // At 10000 cd/m² y is 1 and both sums below are 19.6875, so the signal is 1; 203 cd/m² gives
    // about 0.58.
    const double y = std::pow(nits / 10000, m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

class NclxPictures : public ::testing::Test {
protected:
    // The pictures are coded as HEVC (and AV1) by the image library: without the codecs there are none.
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test gets as far as
        // encoding without its codec.
        if (const std::string missing = testing::missing_writers({"heic", "avif"}); !missing.empty()) {
            GTEST_SKIP() << "not installed here: " << missing;
        }
    }

    // A HEIF file of one coded picture with the given colour box (none when `colr` is empty).
    std::string heif_file(const std::string& name, const testing::CodedPicture& picture,
                          const std::string& colr) {
        // The primary number must match the id of the one item. The coded bytes go in untouched,
        // so files made from the same picture differ only in the colour they state.
        testing::HeifLayout layout;
        layout.primary = 1;
        testing::HeifItem item{
            .id = 1,
            .type = picture.type,
            .hidden = false,
            .data = picture.data,
            .in_item_data = false,
            .properties = {picture.config, testing::ispe_box(picture.width, picture.height)}};
        // Without this box the file says nothing in nclx form about its colour.
        if (!colr.empty()) {
            item.properties.push_back(colr);
        }
        layout.items.push_back(item);
        const std::string path = dir.file(name);
        testing::write_bytes(path, testing::write_heif(layout));
        return path;
    }
    ItemResult convert(const std::string& in, const std::string& fmt, bool keep_metadata) {
        ConversionSettings settings;
        settings.fmt = fmt;
        settings.out_dir = dir.path();
        settings.keep_metadata = keep_metadata;
        // p3.heic becomes p3-out.jpg. The suffix also keeps an AVIF input from being its own
        // output when the target is AVIF.
        const std::string out =
            paths::join(dir.path(), paths::split_ext(paths::last_component(in)).stem + "-out." + fmt);
        // Runs with and without metadata share this name. A file left by the earlier one could
        // pass for the new result.
        std::filesystem::remove(out);
        return convert_one_file(in, out, settings, stopped);
    }
    // Needs at least three bands; a fourth, such as alpha, is ignored.
    static Rgb at(const vips::VImage& img, int x, int y) {
        const std::vector<double> p = img.getpoint(x, y);
        return {p[0], p[1], p[2]};
    }
    static vips::VImage load(const std::string& path) {
        // The tests read single points here and there, not row by row from the top, which
        // sequential access would not allow.
        return vips::VImage::new_from_file(path.c_str(),
                                           vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
    }

    testing::ScratchDir dir;
    // Stays false, so no conversion is asked to stop.
    std::atomic<bool> stopped{false};
};

TEST_F(NclxPictures, DisplayP3ByCodePointsKeepsItsColoursInEveryOutput) {
    // Four flat patches of colours well inside P3 and partly outside sRGB.
    const std::vector<Rgb> patches = {{220, 60, 40}, {60, 200, 80}, {180, 150, 60}, {70, 90, 200}};
    vips::VImage picture = vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3));
    for (int i = 0; i < 4; ++i) {
        const vips::VImage patch =
            (vips::VImage::black(32, 32) + std::vector<double>(patches[i].begin(), patches[i].end()));
        // Patch i goes to column i % 2 and row i / 2: patch 1 is top right, at (32, 0), and patch
        // 2 bottom left, at (0, 32).
        picture = picture.insert(patch, (i % 2) * 32, (i / 2) * 32);
    }
    picture = picture.cast(VIPS_FORMAT_UCHAR)
                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    for (const bool av1 : {false, true}) {
        // Encoded once per codec. The reference and the P3 file wrap these same bytes, so the loss
        // of the first encoding is in both and cannot be taken for a colour error.
        const testing::CodedPicture coded = testing::encode_picture(picture, 8, av1);
        const std::string kind = av1 ? ".avif" : ".heic";
        // The decoded P3 values as the library gives them when the same code points name sRGB.
        const vips::VImage plain =
            load(heif_file("plain" + kind, coded, testing::colr_nclx_box(1, 13, 6, true)));
        const std::string p3 = heif_file("p3" + kind, coded, testing::colr_nclx_box(12, 13, 6, true));
        for (const char* fmt : {"jpg", "png", "webp", "tiff", "avif"}) {
            for (bool keep : {true, false}) {
                SCOPED_TRACE(kind + " → " + fmt + (keep ? " with metadata" : " without metadata"));
                const ItemResult result = convert(p3, fmt, keep);
                ASSERT_TRUE(result.ok) << result.error.value_or("");
                vips::VImage out = load(result.out_path);
                // With metadata the output keeps its P3 values and a profile to read them by.
                // Without it there is no profile, so the pixels themselves must already be sRGB.
                EXPECT_EQ(out.get_typeof(VIPS_META_ICC_NAME) != 0, keep)
                    << "a profile where metadata travels";
                // Brings both kinds of output to sRGB, so that one set of expected values serves
                // for them.
                if (out.get_typeof(VIPS_META_ICC_NAME) != 0) {
                    out = out.icc_transform("srgb", vips::VImage::option()->set("embedded", true));
                }
                // Lossy AV1 moves a colour by a few levels more than the other codecs.
                const double tolerance = av1 || std::string(fmt) == "avif" ? 6.0 : 4.0;
                for (int i = 0; i < 4; ++i) {
                    // The centre of the 32-pixel patch, (48, 48) for the last one: lossy codecs
                    // blur colours across the edges.
                    const int x = (i % 2) * 32 + 16, y = (i / 2) * 32 + 16;
                    const Rgb expected = to_srgb_by_matrix(at(plain, x, y), P3_TO_709);
                    const Rgb got = at(out, x, y);
                    for (int band = 0; band < 3; ++band) {
                        // Where the matrix result was clipped, the exact value depends on how each
                        // way treats colours outside sRGB, so such a band is not compared.
                        if (expected[band] > 1 && expected[band] < 254) {
                            EXPECT_NEAR(got[band], expected[band], tolerance)
                                << "patch " << i << " band " << band;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(NclxPictures, HdrIsMappedToStandardRangeAndTheItemSaysSo) {
    // Grey patches at 20, 203 (diffuse white), 1000 and 4000 cd/m², coded with PQ in 10 bits.
    const double nits[] = {20, 203, 1000, 4000};
    vips::VImage picture = vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3));
    for (int i = 0; i < 4; ++i) {
        // The patch has one band, which insert repeats over the three of the picture, making it
        // grey. The signal of 0 to 1 is spread over the 16-bit range.
        picture = picture.insert(vips::VImage::black(32, 32) + 65535 * pq_signal(nits[i]), (i % 2) * 32,
                                 (i / 2) * 32);
    }
    picture = picture.cast(VIPS_FORMAT_USHORT)
                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    const testing::CodedPicture coded = testing::encode_picture(picture, 10);
    for (const char* fmt : {"jpg", "png"}) {
        const ItemResult result =
            convert(heif_file("pq.heic", coded, testing::colr_nclx_box(9, 16, 9, true)), fmt, true);
        ASSERT_TRUE(result.ok) << result.error.value_or("");
        EXPECT_NE(result.note.find("HDR"), std::string::npos) << result.note;
        vips::VImage out = load(result.out_path);
        // An 8-bit output must have no profile at all; for a 16-bit one the condition is false
        // either way, so this check does not bind it.
        EXPECT_EQ(out.get_typeof(VIPS_META_ICC_NAME) != 0 && out.format() == VIPS_FORMAT_UCHAR, false)
            << "sRGB pixels carry no other profile";
        if (out.format() == VIPS_FORMAT_USHORT) {
            // 65535 / 257 = 255, so 16-bit levels land on the 8-bit scale of the limits below.
            out = (out / 257.0).cast(VIPS_FORMAT_UCHAR);
        }
        // One level per patch, in order of rising luminance. Diffuse white counts as light 1.0, so
        // 20 cd/m² is 20 / 203 = 0.099 and is expected near level 88.
        std::vector<double> levels;
        for (int i = 0; i < 4; ++i) {
            const Rgb p = at(out, (i % 2) * 32 + 16, (i / 2) * 32 + 16);
            EXPECT_NEAR(p[0], p[1], 2) << "greys stay grey";
            EXPECT_NEAR(p[1], p[2], 2) << "greys stay grey";
            levels.push_back(p[1]);
        }
        // Below the knee light is kept as it is; diffuse white is near white; highlights stay in order.
        EXPECT_NEAR(levels[0], 255 * srgb_encode(20.0 / 203), 3) << fmt;
        // Diffuse white stays a little under 255, which leaves some levels for the highlights.
        EXPECT_GT(levels[1], 235) << fmt;
        // Equal levels are allowed here and in the next check: the brightest patches may meet at
        // the top, but a brighter one must not come out darker.
        EXPECT_GE(levels[2], levels[1]) << fmt;
        EXPECT_GE(levels[3], levels[2]) << fmt;
        EXPECT_LE(levels[3], 255) << fmt;
    }
    // HLG: three quarters of the signal is diffuse white on the reference display.
    vips::VImage hlg = (vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3)) + 65535 * 0.75)
                           .cast(VIPS_FORMAT_USHORT)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    const ItemResult result = convert(
        heif_file("hlg.heic", testing::encode_picture(hlg, 10), testing::colr_nclx_box(9, 18, 9, true)),
        "png", true);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    vips::VImage out = load(result.out_path);
    // The picture is flat and grey, so one band of one point stands for it.
    const double white = out.getpoint(32, 32)[1] / (out.format() == VIPS_FORMAT_USHORT ? 257.0 : 1.0);
    // Light 1.0 lies above the knee, where the range from 0.8 up is compressed: 0.8 + 0.2 * 0.632
    // = 0.926 of light, which the sRGB curve puts at about level 247.
    EXPECT_NEAR(white, 255 * srgb_encode(0.8 + 0.2 * (1 - std::exp(-1.0))), 3);
}

} // namespace
} // namespace chenglan
