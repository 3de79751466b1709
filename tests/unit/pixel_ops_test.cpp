#include "imaging/pixel_ops.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace chenglan {
namespace {

// An 8-bit image from explicit pixel values, row by row.
vips::VImage from_pixels(const std::vector<std::uint8_t>& pixels, int width, int height, int bands) {
    vips::VImage img(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands,
                                                     VIPS_FORMAT_UCHAR));
    VipsInterpretation interpretation = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    return img.copy(vips::VImage::option()->set("interpretation", interpretation));
}

std::vector<double> pixel(const vips::VImage& img, int x, int y) {
    return img.getpoint(x, y);
}

vips::VImage solid(int width, int height, std::vector<double> value) {
    vips::VImage img = (vips::VImage::black(width, height) + value).cast(VIPS_FORMAT_UCHAR);
    return img.copy(vips::VImage::option()->set(
        "interpretation", value.size() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

class PixelOps : public ::testing::Test {
protected:
    void SetUp() override { testing::ensure_core_started(); }
};

TEST_F(PixelOps, FlattenAlphaMixesWithTheBackgroundRoundedToNearest) {
    // Opaque, transparent and two partial pixels whose exact mixes fall just below and above a half.
    vips::VImage rgba =
        from_pixels({200, 100, 0, 255, 200, 100, 0, 0, 200, 100, 0, 128, 10, 20, 30, 1}, 4, 1, 4);
    vips::VImage on_white = flatten_alpha(rgba);
    ASSERT_EQ(on_white.bands(), 3);
    EXPECT_EQ(on_white.format(), VIPS_FORMAT_UCHAR);
    EXPECT_EQ(pixel(on_white, 0, 0), (std::vector<double>{200, 100, 0}));
    EXPECT_EQ(pixel(on_white, 1, 0), (std::vector<double>{255, 255, 255}));
    // 255×127/255 + 200×128/255 = 227.39…; 100 → 177.19…; 0 → 127.
    EXPECT_EQ(pixel(on_white, 2, 0), (std::vector<double>{227, 177, 127}));
    // 255×254/255 + 10/255 = 254.04; 254.08; 254.12.
    EXPECT_EQ(pixel(on_white, 3, 0), (std::vector<double>{254, 254, 254}));

    vips::VImage on_blue = flatten_alpha(rgba, {0, 0, 255});
    EXPECT_EQ(pixel(on_blue, 1, 0), (std::vector<double>{0, 0, 255}));
    // 200×128/255 = 100.39; 100×128/255 = 50.20; 255×127/255 = 127.
    EXPECT_EQ(pixel(on_blue, 2, 0), (std::vector<double>{100, 50, 127}));

    // Grey 0 at alpha 128 on white: 255×127/255 = 127.
    vips::VImage la = from_pixels({0, 128, 90, 255}, 2, 1, 2);
    vips::VImage flat = flatten_alpha(la);
    ASSERT_EQ(flat.bands(), 3);
    EXPECT_EQ(pixel(flat, 0, 0), (std::vector<double>{127, 127, 127}));
    EXPECT_EQ(pixel(flat, 1, 0), (std::vector<double>{90, 90, 90}));
}

TEST_F(PixelOps, FlattenAlphaRoundsEveryColourAlphaAndBackgroundExactly) {
    // Every colour (x) at every alpha (y), over every background value, three at a time in the three
    // bands, against the integer formula.
    std::vector<std::uint8_t> pixels;
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            pixels.insert(pixels.end(), {std::uint8_t(c), std::uint8_t(c), std::uint8_t(c), std::uint8_t(a)});
        }
    }
    vips::VImage rgba = from_pixels(pixels, 256, 256, 4);
    for (int first = 0; first < 256; first += 3) {
        const int bg[3] = {first, std::min(first + 1, 255), std::min(first + 2, 255)};
        vips::VImage flat = flatten_alpha(rgba, {double(bg[0]), double(bg[1]), double(bg[2])});
        std::size_t size = 0;
        auto* out = static_cast<std::uint8_t*>(flat.write_to_memory(&size));
        ASSERT_EQ(size, std::size_t(256 * 256 * 3));
        int wrong = 0;
        for (int a = 0; a < 256; ++a) {
            for (int c = 0; c < 256; ++c) {
                for (int band = 0; band < 3; ++band) {
                    int expected = (c * a + bg[band] * (255 - a) + 127) / 255;
                    wrong += out[(a * 256 + c) * 3 + band] != expected;
                }
            }
        }
        g_free(out);
        ASSERT_EQ(wrong, 0) << "background " << bg[0] << ", " << bg[1] << ", " << bg[2];
    }
}

TEST_F(PixelOps, FlattenAlphaConvertsPaletteAndDeepGreyAndPassesOtherLayouts) {
    testing::ScratchDir dir;
    vips::VImage colours = from_pixels({255, 0, 0, 0, 0, 255}, 2, 1, 3);
    std::string palette_png = dir.file("palette.png");
    colours.pngsave(palette_png.c_str(), vips::VImage::option()->set("palette", true));
    vips::VImage palette = vips::VImage::new_from_file(palette_png.c_str());
    ASSERT_EQ(layout_of(palette), Layout::P);
    vips::VImage palette_flat = flatten_alpha(palette);
    EXPECT_EQ(layout_of(palette_flat), Layout::RGB);
    EXPECT_EQ(pixel(palette_flat, 1, 0), (std::vector<double>{0, 0, 255}));

    vips::VImage deep = (vips::VImage::black(2, 1) + 65535).cast(VIPS_FORMAT_USHORT);
    deep = deep.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    ASSERT_EQ(layout_of(deep), Layout::I16);
    vips::VImage deep_flat = flatten_alpha(deep);
    EXPECT_EQ(deep_flat.bands(), 3);
    EXPECT_EQ(deep_flat.format(), VIPS_FORMAT_UCHAR);
    EXPECT_EQ(pixel(deep_flat, 0, 0), (std::vector<double>{255, 255, 255}));

    vips::VImage grey = solid(2, 1, {77});
    vips::VImage grey_flat = flatten_alpha(grey);
    EXPECT_EQ(grey_flat.bands(), 1);
    EXPECT_EQ(pixel(grey_flat, 0, 0), std::vector<double>{77});

    vips::VImage cmyk = solid(2, 1, {10, 20, 30, 40})
                            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    EXPECT_EQ(flatten_alpha(cmyk).interpretation(), VIPS_INTERPRETATION_CMYK);
    EXPECT_EQ(flatten_alpha(cmyk).bands(), 4);
}

// An icon entry's square: the picture centred on a canvas of its longer side (what the ICO writer asks of
// pad_to).
vips::VImage squared(const vips::VImage& img, std::string_view mode) {
    const int side = std::max(img.width(), img.height());
    return pad_to(img, side, side, mode);
}

TEST_F(PixelOps, PadToSquareCentresWithTheOddPixelBelowOrRight) {
    struct Case {
        int width, height, x, y, side;
    };
    for (Case c : {Case{300, 200, 0, 50, 300}, Case{301, 200, 0, 50, 301}, Case{200, 301, 50, 0, 301},
                   Case{3, 6, 1, 0, 6}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        vips::VImage red = solid(c.width, c.height, {255, 0, 0});
        vips::VImage square = squared(red, "transparent");
        ASSERT_EQ(square.width(), c.side);
        ASSERT_EQ(square.height(), c.side);
        ASSERT_EQ(square.bands(), 4);
        EXPECT_EQ(pixel(square, c.x, c.y), (std::vector<double>{255, 0, 0, 255}));
        EXPECT_EQ(pixel(square, c.x + c.width - 1, c.y + c.height - 1),
                  (std::vector<double>{255, 0, 0, 255}));
        if (c.y > 0) {
            EXPECT_EQ(pixel(square, c.x, c.y - 1), (std::vector<double>{0, 0, 0, 0}));
        }
        if (c.y + c.height < c.side) {
            EXPECT_EQ(pixel(square, c.x, c.y + c.height), (std::vector<double>{0, 0, 0, 0}));
            // The margin below is the larger one.
            EXPECT_EQ(c.side - c.y - c.height, (c.side - c.height + 1) / 2);
        }
        if (c.x > 0) {
            EXPECT_EQ(pixel(square, c.x - 1, c.y), (std::vector<double>{0, 0, 0, 0}));
        }
        vips::VImage white = squared(red, "white");
        EXPECT_EQ(pixel(white, c.side - 1, c.side - 1), (std::vector<double>{255, 255, 255, 255}));
        EXPECT_EQ(pixel(white, c.x, c.y), (std::vector<double>{255, 0, 0, 255}));
    }
}

TEST_F(PixelOps, PadToSquareAppliesAlphaOnce) {
    vips::VImage half = from_pixels({200, 100, 0, 128, 200, 100, 0, 128}, 2, 1, 4);
    // On transparency the pixels are copied as they are: an anti-aliased edge keeps its colour and alpha.
    EXPECT_EQ(pixel(squared(half, "transparent"), 0, 0), (std::vector<double>{200, 100, 0, 128}));
    // On white each pixel is laid over white once: its colour mixed by a = 128/255, opaque.
    EXPECT_EQ(pixel(squared(half, "white"), 0, 0), (std::vector<double>{227, 177, 127, 255}));
    EXPECT_EQ(pixel(squared(half, "white"), 0, 1), (std::vector<double>{255, 255, 255, 255}));
    // Any other mode word means transparent.
    EXPECT_EQ(pixel(squared(half, "blue"), 0, 1), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(squared(half, "blue"), 1, 0), (std::vector<double>{200, 100, 0, 128}));
}

TEST(ParseIcoSizes, ReadsSizesAsTyped) {
    struct Case {
        const char* text;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {"16,32,48,256", {16, 32, 48, 256}},
        {"32x32", {32}},
        {"16 32 48", {16, 32, 48}},
        {"16;32;48", {16, 32, 48}},
        {"64x32", {64}},
        {"32X16", {32}},
        {"256，16×16", {16, 256}},
        {"３２", {32}},               // full-width digits
        {"٤٨", {48}},                 // Arabic-Indic digits
        {"4, 1024", {256}},           // out of range on both sides
        {"8, 512, 513, 7", {8, 512}}, // the bounds themselves are kept
        {"abc", {256}},
        {"", {256}},
        {"   \t ", {256}},
        {"16px", {256}}, // "x" splits, and the right side has no digits
        {"16p", {16}},   // letters are dropped around the digits
        {"48, 48, 16", {16, 48}},
        {"1²8", {256}},                           // a superscript digit spoils its entry
        {"32, ①6", {32}},                         // so does a circled one
        {"  24\u3000 64 ,, 128 ", {24, 64, 128}}, // ideographic space, empty pieces
        {"99999999999999999999", {256}},          // huge numbers do not wrap around into range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_ico_sizes(c.text), c.sizes) << "text: " << c.text;
    }
}

} // namespace
} // namespace chenglan
