/*
 * Converts synthesised pictures through convert_one_file and judges the result by what is on disk:
 * size, orientation, colours, metadata, message text and leftover files. The usual path is a
 * libvips image written into a scratch folder, one conversion with a single setting changed, and
 * the output loaded again or parsed byte by byte. Tests that need an existing output name to
 * survive, or to clash, call the converter directly, because the fixture's helper deletes the old
 * output first. Some tests alter process-wide state (capability flags, the direct JPEG switch,
 * PATH, the table of output system calls) and put it back afterwards, so they cannot share a
 * process with tests running at the same moment.
 */
#include "base/byte_order.h"
#include "base/fs_utils.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "convert/convert_one.h"
#include "convert/item_messages.h"
#include "image_input/svg_renderers.h"
#include "imaging/capabilities.h"
#include "imaging/geometry.h"
#include "imaging/gobject_ptr.h"
#include "imaging/metadata.h"
#include "imaging/pixel_ops.h"
#include "support/test_support.h"

#include <vips/vips8>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace chenglan {
namespace {

// The pixels are copied, so a temporary vector may be passed; its length must be width × height ×
// bands. The band count picks the interpretation: 1 or 2 bands become grey (the second being
// alpha), 3 or 4 become sRGB (the fourth being alpha). Without a matching interpretation libvips
// would not take the extra band for alpha.
vips::VImage from_pixels(const std::vector<std::uint8_t>& pixels, int width, int height, int bands) {
    vips::VImage img(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands,
                                                     VIPS_FORMAT_UCHAR));
    return img.copy(vips::VImage::option()->set("interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB
                                                                             : VIPS_INTERPRETATION_B_W));
}

// The length of `value` decides the number of bands: black() gives one band of zeros, and adding a
// vector of n numbers spreads it to n bands. {255, 0, 0} therefore makes a three-band red picture.
// The sum is floating point, so it is cast back to 8 bits before saving.
vips::VImage solid(int width, int height, std::vector<double> value) {
    vips::VImage img = (vips::VImage::black(width, height) + value).cast(VIPS_FORMAT_UCHAR);
    return img.copy(vips::VImage::option()->set(
        "interpretation", value.size() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// A photo-like image: a smooth gradient in every band, so that lossy codecs keep it recognisable.
vips::VImage gradient(int width, int height) {
    // xyz() gives each pixel its own coordinates, x in band 0 and y in band 1. Each is scaled so
    // that the last column or row reaches 255: at width 16 the step is 255 / 15 = 17 and column 15
    // holds 255. The max(1, …) keeps a one-pixel side from dividing by zero.
    vips::VImage xyz = vips::VImage::xyz(width, height);
    vips::VImage x = xyz.extract_band(0) * (255.0 / std::max(1, width - 1));
    vips::VImage y = xyz.extract_band(1) * (255.0 / std::max(1, height - 1));
    return vips::VImage::bandjoin({x, y, (x + y) / 2})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::vector<double> pixel(const vips::VImage& img, int x, int y) {
    return img.getpoint(x, y);
}

// Random access lets the tests read pixels in any order and more than once from one image; a
// sequential load would allow a single pass from top to bottom.
vips::VImage load(const std::string& path) {
    return vips::VImage::new_from_file(path.c_str(),
                                       vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
}

// googletest builds a new instance for each test, so the scratch folder and the stop flag are not
// shared between tests and file names only need to be unique within one.
class ConvertOne : public ::testing::Test {
protected:
    void SetUp() override { testing::ensure_core_started(); }

    // The suffix of `name` selects the libvips writer, so "x.png" and "x.jpg" give different
    // formats from the same image. A second call with the same name overwrites the first file,
    // which the loops below rely on.
    std::string fixture(const vips::VImage& img, const std::string& name) {
        std::string path = dir.file(name);
        img.write_to_file(path.c_str());
        return path;
    }

    // Cases in a loop reuse one output name; since an output never replaces a file, the earlier one goes.
    ItemResult convert(const std::string& in, const std::string& out, const ConversionSettings& settings) {
        // Removing a path that does not exist is not an error, so the first round of a loop needs
        // no special case.
        std::filesystem::remove(out);
        ItemResult result = convert_one_file(in, out, settings, not_stopped);
        // With the old output gone nothing can clash, so the name written must be the one asked
        // for. A conversion that throws leaves before this check, and the exception reaches the
        // test.
        EXPECT_EQ(result.out_path, out);
        return result;
    }

    // Only the format is set; the other fields keep the defaults of ConversionSettings, so a test
    // shows just the settings it depends on.
    ConversionSettings settings_for(const std::string& fmt) {
        ConversionSettings s;
        s.fmt = fmt;
        return s;
    }

    testing::ScratchDir dir;
    // Handed to convert_one_file as the stop flag and left false throughout. The test of stopping
    // uses a flag of its own.
    std::atomic<bool> not_stopped{false};
};

TEST_F(ConvertOne, LongerSideLimitRoundsHalvesToEvenAndNeverEnlarges) {
    struct Case {
        int width, height;
        long long limit;
        int out_width, out_height;
    };
    // The shorter side is scaled by limit / longer side and halves go to the even neighbour: 5 ×
    // 512 / 1024 = 2.5 gives 2, while 427 × 320 / 640 = 213.5 gives 214. Rounding halves up would
    // turn the first into 3, and truncating would turn the second into 213. A limit of 0 means no
    // limit, and one equal to or above the longer side leaves the size alone.
    for (Case c : {Case{1024, 5, 512, 512, 2}, Case{640, 427, 320, 320, 214}, Case{400, 300, 100, 100, 75},
                   Case{300, 400, 100, 75, 100}, Case{200, 100, 0, 200, 100}, Case{200, 100, 200, 200, 100},
                   Case{200, 100, 5000, 200, 100}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " limit " +
                     std::to_string(c.limit));
        std::string in = fixture(gradient(c.width, c.height), "size.png");
        std::string out = dir.file("size_out.png");
        ConversionSettings s = settings_for("png");
        s.resize_longer = c.limit;
        ASSERT_TRUE(convert(in, out, s).ok);
        vips::VImage result = load(out);
        EXPECT_EQ(result.width(), c.out_width);
        EXPECT_EQ(result.height(), c.out_height);
    }
    // The pair is width then height. Both shapes are asked for, so that a swap of the two sides
    // would show.
    EXPECT_EQ(limited_size(4000, 3000, 1000), (std::pair<int, int>{1000, 750}));
    EXPECT_EQ(limited_size(3000, 4000, 1000), (std::pair<int, int>{750, 1000}));
}

TEST_F(ConvertOne, LimitThatWouldMakeASideZeroFailsWithoutOutput) {
    std::string in = fixture(gradient(1000, 400), "wide.png");
    std::string out = dir.file("wide.jpg");
    ConversionSettings s = settings_for("jpg");
    // 400 × 1 / 1000 = 0.4 rounds to 0 rows, a size no format can hold. The item has to fail and
    // not be rounded up to 1.
    s.resize_longer = 1;
    // A try block is used so that the wording can be checked as well as the type. FAIL() returns
    // from the test when nothing was thrown.
    try {
        convert(in, out, s);
        FAIL() << "a 0-pixel side must fail";
    } catch (const ItemError& e) {
        EXPECT_NE(std::string(e.what()).find("0 像素"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// Where the pixel at (x, y) of the upright image comes from in a stored image of width w and height h.
std::pair<int, int> stored_position(int orientation, int x, int y, int w, int h) {
    // Orientations 5 to 8 exchange the axes, so there x runs over h columns and y over w rows. For
    // orientation 6 with w = 3 and h = 2, the upright top left (0, 0) comes from the stored (0,
    // 1), the bottom left corner.
    switch (orientation) {
    case 2:
        return {w - 1 - x, y};
    case 3:
        return {w - 1 - x, h - 1 - y};
    case 4:
        return {x, h - 1 - y};
    case 5:
        return {y, x};
    case 6:
        return {y, h - 1 - x};
    case 7:
        return {w - 1 - y, h - 1 - x};
    case 8:
        return {w - 1 - y, x};
    default:
        return {x, y};
    }
}

TEST_F(ConvertOne, EveryExifOrientationIsTurnedUpright) {
    const int w = 3;
    const int h = 2;
    std::vector<std::uint8_t> values;
    // The six pixels get the distinct values 20, 50, 80, 110, 140 and 170, so a pixel that lands
    // in the wrong place cannot match by chance. With orientation 6 the upright top left must read
    // 110, the first value of the second stored row.
    for (int i = 0; i < w * h; ++i) {
        values.push_back(static_cast<std::uint8_t>(20 + 30 * i));
    }
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        vips::VImage stored = from_pixels(values, w, h, 1).copy();
        // The tag is set on a private copy, since images in libvips may be shared between holders
        // and a header should not be changed under another one.
        stored.set(VIPS_META_ORIENTATION, orientation);
        std::string in = fixture(stored, "oriented.tif");
        // Proves that the tag survived the writing of the input. Without it the turned cases would
        // fail for a reason that has nothing to do with the converter.
        ASSERT_EQ(load(in).get_int(VIPS_META_ORIENTATION), orientation);
        std::string out = dir.file("oriented.png");
        ConversionSettings s = settings_for("png");
        // Dropping the metadata must not drop the turn: the tag will be absent from the output, so
        // the pixels themselves have to be upright.
        s.keep_metadata = false;
        ASSERT_TRUE(convert(in, out, s).ok);
        vips::VImage upright = load(out);
        bool turned = orientation >= 5;
        ASSERT_EQ(upright.width(), turned ? h : w);
        ASSERT_EQ(upright.height(), turned ? w : h);
        for (int y = 0; y < upright.height(); ++y) {
            for (int x = 0; x < upright.width(); ++x) {
                auto [sx, sy] = stored_position(orientation, x, y, w, h);
                EXPECT_EQ(pixel(upright, x, y)[0], values[sy * w + sx]) << "at " << x << "," << y;
            }
        }
    }
}

TEST_F(ConvertOne, PhotoWithOrientationSixComesOutUprightThenLimited) {
    vips::VImage photo = gradient(40, 30).copy();
    photo.set(VIPS_META_ORIENTATION, 6);
    std::string in = fixture(photo, "photo.jpg");
    std::string out = dir.file("photo_out.jpg");
    ConversionSettings s = settings_for("jpg");
    ASSERT_TRUE(convert(in, out, s).ok);
    EXPECT_EQ(load(out).width(), 30);
    EXPECT_EQ(load(out).height(), 40);
    // The limit applies to the upright 30×40 picture, so the height becomes 10 and the width
    // follows from it. The first conversion, without a limit, has already shown the turn alone,
    // which separates a wrong turn from a wrong size.
    s.resize_longer = 10;
    ASSERT_TRUE(convert(in, out, s).ok);
    vips::VImage limited = load(out);
    EXPECT_EQ(limited.width(), 8); // 7.5 rounds to the even 8
    EXPECT_EQ(limited.height(), 10);
    EXPECT_EQ(limited.get_int(VIPS_META_ORIENTATION), 1) << "the written EXIF block says upright";
}

// Four solid quadrants, each its own colour: where each ends up shows how the picture was turned.
vips::VImage quadrants(int width, int height) {
    const std::vector<std::vector<double>> colours{
        {220, 30, 30}, {30, 200, 40}, {40, 40, 210}, {230, 220, 40}};
    // Integer halves: an odd side would come out one pixel shorter than asked, so callers pass
    // even sizes.
    const int w = width / 2;
    const int h = height / 2;
    vips::VImage top = solid(w, h, colours[0]).join(solid(w, h, colours[1]), VIPS_DIRECTION_HORIZONTAL);
    vips::VImage bottom = solid(w, h, colours[2]).join(solid(w, h, colours[3]), VIPS_DIRECTION_HORIZONTAL);
    return top.join(bottom, VIPS_DIRECTION_VERTICAL).copy();
}

TEST_F(ConvertOne, ShrunkInputsAreTurnedUprightLikeAFullDecode) {
    // PNG and JPEG inputs that are shrunk are read in one streamed pass (a JPEG decoded at reduced
    // scale) and turned after the shrink; the result must match turning and shrinking the whole picture.
    struct Case {
        const char* name;
        int width, height, limit;
    };
    // The reductions are 4, 8 and about 2.43. The last is no whole number, so some fractional
    // resampling has to follow whatever the decoder can do at reduced scale, and a small
    // misplacement would show there.
    const Case cases[] = {{"q.png", 200, 120, 50}, {"q.jpg", 800, 600, 100}, {"q.jpg", 810, 604, 333}};
    for (const Case& c : cases) {
        for (int orientation : {1, 2, 3, 5, 6, 7, 8}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.width) + " orientation " +
                         std::to_string(orientation));
            vips::VImage stored = quadrants(c.width, c.height);
            stored.set(VIPS_META_ORIENTATION, orientation);
            std::string in = fixture(stored, c.name);
            std::string out = dir.file("q_out.png");
            ConversionSettings s = settings_for("png");
            s.resize_longer = c.limit;
            ASSERT_TRUE(convert(in, out, s).ok);
            vips::VImage result = load(out);

            // The reference starts from the written input and not from the picture in memory, so
            // the losses of the JPEG input are in both sides of the comparison. It turns first and
            // shrinks afterwards, the plain order that the streamed way must match.
            vips::VImage whole = load(in).autorot();
            auto [width, height] = limited_size(whole.width(), whole.height(), c.limit);
            ASSERT_EQ(result.width(), width);
            ASSERT_EQ(result.height(), height);
            // The two axes get scales of their own because rounding makes them differ: 810×604
            // limited to 333 becomes 333×248, which is 0.4111 across and 0.4106 down. One common
            // scale could give a reference of another height.
            vips::VImage reference = whole.resize(double(width) / whole.width(),
                                                  vips::VImage::option()
                                                      ->set("vscale", double(height) / whole.height())
                                                      ->set("kernel", VIPS_KERNEL_LANCZOS3));
            // The quadrant centres hold their colours, wherever the turn took them.
            for (auto [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}) {
                std::vector<double> got = pixel(result, int(fx * width), int(fy * height));
                std::vector<double> want = pixel(reference, int(fx * width), int(fy * height));
                for (int band = 0; band < 3; ++band) {
                    // The centres lie far from the quadrant borders, so resampling hardly touches
                    // them. The allowance of 6 covers codec and rounding differences but not a
                    // swapped quadrant, whose colours differ by far more.
                    EXPECT_NEAR(got[band], want[band], 6) << "at " << fx << "," << fy;
                }
            }
            // Compares the colour bands alone, so that an alpha band in the output would not upset
            // the band count of the subtraction.
            vips::VImage colour = result.extract_band(0, vips::VImage::option()->set("n", 3));
            vips::VImage diff =
                (colour.cast(VIPS_FORMAT_FLOAT) - reference.extract_area(0, 0, width, height)).abs();
            // The mean difference covers the whole area, borders included. It catches a picture
            // shifted by a pixel or so, which the four centre samples would miss.
            EXPECT_LT(diff.avg(), 1.5);
        }
    }
}

// A 2×1 PNG: an opaque red pixel and a fully transparent pixel whose hidden colour is blue.
vips::VImage half_transparent() {
    return from_pixels({255, 0, 0, 255, 0, 0, 255, 0}, 2, 1, 4);
}

TEST_F(ConvertOne, TransparencyIsFlattenedOnWhiteOrDroppedBySetting) {
    std::string in = fixture(half_transparent(), "alpha.png");
    std::string out = dir.file("alpha.bmp");
    ConversionSettings s = settings_for("bmp");
    ASSERT_TRUE(convert(in, out, s).ok);
    vips::VImage white = load(out);
    ASSERT_EQ(white.bands(), 3);
    EXPECT_EQ(pixel(white, 0, 0), (std::vector<double>{255, 0, 0}));
    EXPECT_EQ(pixel(white, 1, 0), (std::vector<double>{255, 255, 255}));

    // Without the white background the alpha band is simply cut off, and the stored colour of a
    // transparent pixel becomes visible. The first conversion gave white at the same place.
    s.bg_white = false;
    ASSERT_TRUE(convert(in, out, s).ok);
    vips::VImage dropped = load(out);
    ASSERT_EQ(dropped.bands(), 3);
    EXPECT_EQ(pixel(dropped, 1, 0), (std::vector<double>{0, 0, 255}))
        << "the colour under transparency shows";

    // PDF and HEIF-family outputs are flattened on white whatever the setting says.
    std::string big = fixture(from_pixels(std::vector<std::uint8_t>(64 * 64 * 4, 0), 64, 64, 4), "clear.png");
    for (const char* fmt : {"pdf", "heic"}) {
        SCOPED_TRACE(fmt);
        // A format that cannot be written here is passed over so that the other one is still
        // tested; the skip after the loop reports it.
        if (!testing::missing_writers({fmt}).empty()) {
            continue; // told below
        }
        std::string flat_out = dir.file(std::string("clear.") + fmt);
        ConversionSettings f = settings_for(fmt);
        f.bg_white = false;
        ASSERT_TRUE(convert(big, flat_out, f).ok);
        vips::VImage flat = load(flat_out);
        EXPECT_EQ(
            flat.bands() == 4 ? flat.extract_band(0, vips::VImage::option()->set("n", 3)).min() : flat.min(),
            flat.bands() == 4 ? flat.extract_band(0, vips::VImage::option()->set("n", 3)).min() : flat.min());
        // The source holds nothing but zero bytes, so dropping its alpha would give black, 0. The
        // bound is 240 and not 255 to leave room for lossy coding.
        EXPECT_GT(flat.extract_band(0).min(), 240) << "white where the source was transparent";
    }
    // Skipping comes last so that the checks which can run here have run; a failure among them is
    // still reported.
    if (const std::string missing = testing::missing_writers({"pdf", "heic"}); !missing.empty()) {
        GTEST_SKIP() << "not installed here: " << missing;
    }
}

TEST_F(ConvertOne, PaletteGifWithTransparentColourBecomesWhite) {
    // The left column is opaque green and the right column fully transparent black. GIF has no
    // partial transparency, so these two states are what the format can carry unchanged.
    vips::VImage frame = from_pixels({0, 200, 0, 255, 0, 0, 0, 0, 0, 200, 0, 255, 0, 0, 0, 0}, 2, 2, 4);
    std::string in = fixture(frame, "transparent.gif");
    std::string out = dir.file("transparent.bmp");
    ASSERT_TRUE(convert(in, out, settings_for("bmp")).ok);
    vips::VImage bmp = load(out);
    EXPECT_EQ(pixel(bmp, 1, 0), (std::vector<double>{255, 255, 255}));
    EXPECT_EQ(pixel(bmp, 0, 0), (std::vector<double>{0, 200, 0}));

    std::string jpg = dir.file("transparent.jpg");
    ASSERT_TRUE(convert(in, jpg, settings_for("jpg")).ok);
    // JPEG is lossy, so the test asks for a high blue value instead of exact white. Both the green
    // pixels and the hidden black have no blue, so either would fail here.
    EXPECT_GT(pixel(load(jpg), 1, 1)[2], 200);
}

TEST_F(ConvertOne, LayoutsReachTheWriterAsTheFormatNeeds) {
    // 16-bit grey to jpg: RGB. 8-bit grey to jpg: stays grey.
    vips::VImage deep = (gradient(16, 16).extract_band(0).cast(VIPS_FORMAT_USHORT) * 257)
                            .cast(VIPS_FORMAT_USHORT)
                            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    std::string deep_in = fixture(deep, "deep.png");
    // Makes sure that the input is stored with 16 bits. Had the writer narrowed it, the next
    // conversion would test the 8-bit case a second time.
    ASSERT_EQ(load(deep_in).format(), VIPS_FORMAT_USHORT);
    std::string out = dir.file("deep.jpg");
    ASSERT_TRUE(convert(deep_in, out, settings_for("jpg")).ok);
    EXPECT_EQ(load(out).bands(), 3);

    std::string grey_in = fixture(gradient(16, 16).extract_band(0), "grey.png");
    ASSERT_TRUE(convert(grey_in, out, settings_for("jpg")).ok);
    EXPECT_EQ(load(out).bands(), 1);
    std::string grey_bmp = dir.file("grey.bmp");
    ASSERT_TRUE(convert(grey_in, grey_bmp, settings_for("bmp")).ok);
    // Readers of BMP may give a grey picture back as one band or as three, so both are accepted.
    // The pixel check that follows tells whether the values are right: column 15 of a 16-pixel
    // gradient is 255.
    EXPECT_EQ(load(grey_bmp).bands() == 1 || load(grey_bmp).bands() == 3, true);
    EXPECT_EQ(pixel(load(grey_bmp), 15, 0)[0], 255);

    // A palette image and grey with alpha become RGBA in TIFF; RGB stays RGB.
    std::string palette_in = dir.file("palette.png");
    // The gradient has no transparent pixel, so the fourth band expected in the TIFF comes from
    // the source being a palette picture and not from what it shows.
    gradient(8, 8).pngsave(palette_in.c_str(), vips::VImage::option()->set("palette", true));
    std::string tiff = dir.file("palette.tiff");
    ASSERT_TRUE(convert(palette_in, tiff, settings_for("tiff")).ok);
    EXPECT_EQ(load(tiff).bands(), 4);
    std::string la_in = fixture(from_pixels({10, 255, 20, 0}, 2, 1, 2), "la.png");
    ASSERT_TRUE(convert(la_in, tiff, settings_for("tiff")).ok);
    EXPECT_EQ(load(tiff).bands(), 4);
    // The grey value is repeated over red, green and blue, and the alpha is carried along as the
    // fourth band.
    EXPECT_EQ(pixel(load(tiff), 0, 0), (std::vector<double>{10, 10, 10, 255}));
    std::string rgb_in = fixture(gradient(8, 8), "rgb.png");
    ASSERT_TRUE(convert(rgb_in, tiff, settings_for("tiff")).ok);
    EXPECT_EQ(load(tiff).bands(), 3);
}

// The entries of an ICO file: directory width byte and decoded PNG.
struct IcoEntry {
    // One byte cannot hold 256, so the ICO directory writes that width as 0.
    int dimension_byte;
    vips::VImage image;
};

// Walks the ICO layout: a 6-byte header (reserved 0, type 1, number of entries), then 16 bytes per
// entry with the data size at +8 and its offset from the start of the file at +12, all
// little-endian. The function returns a value, so it uses EXPECT; the ASSERT macros work only in
// functions that return void.
std::vector<IcoEntry> read_ico(const std::string& path) {
    std::string bytes = testing::read_bytes(path);
    // at() throws on a file that is too short instead of reading past its end. The detour over
    // uint8_t stops bytes above 127 from being extended with their sign, which would spoil the
    // upper bits.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<std::uint8_t>(bytes.at(at))) |
               static_cast<unsigned>(static_cast<std::uint8_t>(bytes.at(at + 1))) << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(u16(0), 0u);
    EXPECT_EQ(u16(2), 1u);
    std::vector<IcoEntry> entries;
    for (unsigned i = 0; i < u16(4); ++i) {
        std::size_t at = 6 + 16 * i;
        unsigned size = u32(at + 8);
        unsigned offset = u32(at + 12);
        EXPECT_LE(offset + size, bytes.size());
        // An image made from a buffer goes on pointing into it. copy_memory() decodes it into
        // memory of its own before `bytes` is destroyed on return.
        vips::VImage png = vips::VImage::new_from_buffer(bytes.data() + offset, size, "").copy_memory();
        entries.push_back({static_cast<std::uint8_t>(bytes[at]), png});
    }
    return entries;
}

TEST_F(ConvertOne, IcoPadsToSquareByModeAndWritesOneEntryPerSize) {
    std::string in = fixture(solid(64, 32, {255, 0, 0}), "wide_icon.png");
    std::string out = dir.file("icon.ico");
    struct Case {
        const char* mode;
        std::vector<double> band;
    };
    // A 64×32 picture in a 64×64 entry has (64 - 32) / 2 = 16 rows of margin above and below, so
    // it fills rows 16 to 47. Rows 15 and 48 must show the margin, rows 16 and 47 the red. The
    // mode "none" still gives a square entry here, with the same transparent margin as
    // "transparent".
    for (Case c : {Case{"transparent", {0, 0, 0, 0}}, Case{"white", {255, 255, 255, 255}},
                   Case{"none", {0, 0, 0, 0}}}) {
        SCOPED_TRACE(c.mode);
        ConversionSettings s = settings_for("ico");
        s.options.set("sizes", std::vector<int>{64});
        s.options.set("square", std::string(c.mode));
        ASSERT_TRUE(convert(in, out, s).ok);
        std::vector<IcoEntry> entries = read_ico(out);
        ASSERT_EQ(entries.size(), 1u);
        const vips::VImage& icon = entries[0].image;
        ASSERT_EQ(icon.width(), 64);
        ASSERT_EQ(icon.height(), 64);
        ASSERT_EQ(icon.bands(), 4);
        EXPECT_EQ(pixel(icon, 0, 15), c.band);
        EXPECT_EQ(pixel(icon, 0, 16), (std::vector<double>{255, 0, 0, 255}));
        EXPECT_EQ(pixel(icon, 63, 47), (std::vector<double>{255, 0, 0, 255}));
        EXPECT_EQ(pixel(icon, 63, 48), c.band);
    }

    // Sizes above 256 are written at 256 (directory byte 0); sizes above the image are scaled up.
    ConversionSettings s = settings_for("ico");
    // The list mixes an ASCII comma, a full-width comma and a space as separators. 512 and 300 are
    // both brought down to 256 and then count as one size, which leaves three entries from four
    // numbers.
    s.options.set("sizes", parse_ico_sizes("16, 48，512 300"));
    ASSERT_TRUE(convert(in, out, s).ok);
    std::vector<IcoEntry> entries = read_ico(out);
    ASSERT_EQ(entries.size(), 3u);
    std::vector<int> bytes_seen;
    for (const IcoEntry& e : entries) {
        bytes_seen.push_back(e.dimension_byte);
        EXPECT_EQ(e.image.width(), e.dimension_byte == 0 ? 256 : e.dimension_byte);
        EXPECT_EQ(e.image.width(), e.image.height());
    }
    EXPECT_EQ(bytes_seen, (std::vector<int>{16, 48, 0}));
    // In the 256 entry the picture is scaled four times to 256×128 and fills rows 64 to 191, so
    // the centre lies well inside the red.
    EXPECT_EQ(pixel(entries[2].image, 128, 128), (std::vector<double>{255, 0, 0, 255}));
}

// Reads the compression from the file's first directory instead of asking a library, so the test
// sees what other readers will see. The directory is a 2-byte count followed by 12-byte entries. 0
// means that the tag is absent, which matches none of the expected values.
unsigned tiff_compression_tag(const std::string& path) {
    std::string b = testing::read_bytes(path);
    // A TIFF states its byte order in its first two bytes, "II" for little-endian and "MM" for
    // big-endian, and the numbers after them follow it. Both orders are handled, so the test does
    // not depend on what the writer prefers.
    bool little = b.substr(0, 2) == "II";
    auto u16 = [&](std::size_t at) {
        unsigned lo = static_cast<std::uint8_t>(b.at(at)), hi = static_cast<std::uint8_t>(b.at(at + 1));
        return little ? lo | hi << 8 : hi | lo << 8;
    };
    auto u32 = [&](std::size_t at) {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    std::size_t ifd = u32(4);
    for (unsigned i = 0; i < u16(ifd); ++i) {
        std::size_t entry = ifd + 2 + 12 * i;
        if (u16(entry) == 259) {
            // The value field starts at +8. A 16-bit value stands at its beginning in either byte
            // order, so the same position serves both.
            return u16(entry + 8);
        }
    }
    return 0;
}

TEST_F(ConvertOne, TiffCompressionFollowsTheSetting) {
    std::string in = fixture(gradient(32, 32), "plain.png");
    struct Case {
        const char* value;
        unsigned tag;
    };
    // The numbers are the codes that the TIFF format assigns: 8 for deflate, 5 for LZW and 1 for
    // no compression.
    for (Case c : {Case{"tiff_deflate", 8}, Case{"tiff_lzw", 5}, Case{"raw", 1}}) {
        SCOPED_TRACE(c.value);
        ConversionSettings s = settings_for("tiff");
        s.options.set("compression", std::string(c.value));
        std::string out = dir.file(std::string(c.value) + ".tiff");
        ASSERT_TRUE(convert(in, out, s).ok);
        EXPECT_EQ(tiff_compression_tag(out), c.tag);
        EXPECT_EQ(load(out).extract_band(0).avg(), load(in).extract_band(0).avg()) << "lossless";
    }
}

// Packs the bands of each pixel into one 32-bit number and counts the different ones: {255, 0, 0}
// becomes 0xFF0000. This holds for 8-bit images of at most four bands; a fifth band would push the
// first one out of the key.
std::size_t distinct_colours(const vips::VImage& img) {
    vips::VImage flat = img.copy_memory();
    std::size_t length = 0;
    auto* data = static_cast<std::uint8_t*>(flat.write_to_memory(&length));
    std::set<std::uint32_t> seen;
    const int bands = flat.bands();
    for (std::size_t i = 0; i + bands <= length; i += bands) {
        std::uint32_t key = 0;
        for (int b = 0; b < bands; ++b) {
            key = key << 8 | data[i + b];
        }
        seen.insert(key);
    }
    // write_to_memory() hands over a buffer allocated by GLib, so it goes back through g_free and
    // not through delete or free.
    g_free(data);
    return seen.size();
}

TEST_F(ConvertOne, GifHoldsAtMostTheChosenNumberOfColoursAndOneFrame) {
    std::string in = fixture(gradient(64, 64), "many.png");
    // The source must have more colours than the largest palette, or the limit would be met
    // without reducing anything.
    ASSERT_GT(distinct_colours(load(in)), 256u);
    // Colour tables in GIF have sizes that are powers of two. 7 and 200 therefore check that the
    // limit counts the colours in use and is not rounded up to the table, 8 or 256.
    for (int colours : {2, 7, 16, 200, 256}) {
        for (bool dither : {true, false}) {
            SCOPED_TRACE(std::to_string(colours) + (dither ? " dithered" : " plain"));
            ConversionSettings s = settings_for("gif");
            s.options.set("colors", colours);
            s.options.set("dither", dither);
            std::string out = dir.file("many.gif");
            ASSERT_TRUE(convert(in, out, s).ok);
            vips::VImage gif = load(out);
            std::size_t found = distinct_colours(gif);
            EXPECT_LE(found, static_cast<std::size_t>(colours));
            // The lower bound catches a picture that collapsed to a single colour, which would
            // satisfy any upper limit.
            EXPECT_GE(found, static_cast<std::size_t>(std::min(colours, 2)));
            EXPECT_EQ(gif.get_int(VIPS_META_N_PAGES), 1);
        }
    }

    // An animated source gives a single frame: the first.
    vips::VImage frames =
        solid(8, 8, {255, 0, 0}).join(solid(8, 8, {0, 0, 255}), VIPS_DIRECTION_VERTICAL).copy();
    // libvips keeps an animation as one tall image with its frames stacked; the page height says
    // where to cut. 16 rows with a page height of 8 make two frames, red first.
    frames.set(VIPS_META_PAGE_HEIGHT, 8);
    std::string animated = dir.file("animated.gif");
    frames.gifsave(animated.c_str());
    ASSERT_EQ(vips::VImage::new_from_file(animated.c_str(), vips::VImage::option()->set("n", -1))
                  .get_int(VIPS_META_N_PAGES),
              2);
    std::string gif_out = dir.file("first.gif");
    ASSERT_TRUE(convert(animated, gif_out, settings_for("gif")).ok);
    // n = -1 asks for all frames. A plain load returns just the first one, so a second frame left
    // in the output would go unnoticed.
    vips::VImage all = vips::VImage::new_from_file(gif_out.c_str(), vips::VImage::option()->set("n", -1));
    EXPECT_EQ(all.get_int(VIPS_META_N_PAGES), 1);
    EXPECT_EQ(all.height(), 8);
    std::string png_out = dir.file("first.png");
    ASSERT_TRUE(convert(animated, png_out, settings_for("png")).ok);
    EXPECT_EQ(load(png_out).height(), 8);
    EXPECT_GT(pixel(load(png_out), 4, 4)[0], 200);
}

// A JPEG with EXIF (a camera make and orientation 6), an ICC profile and an XMP packet.
std::string photo_with_metadata(testing::ScratchDir& dir) {
    // Transforming from sRGB to sRGB leaves the colours practically as they are but attaches an
    // ICC profile, which a synthesised image does not have by itself.
    vips::VImage photo =
        gradient(40, 30).icc_transform("srgb", vips::VImage::option()->set("input_profile", "srgb"));
    photo = photo.cast(VIPS_FORMAT_UCHAR).copy();
    photo.set(VIPS_META_ORIENTATION, 6);
    photo.set("exif-ifd0-Make", "ChenglanCam");
    static const char xmp[] = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
    // The blob is copied into the image. `sizeof xmp - 1` leaves out the terminating zero of the
    // string literal, which is not part of the packet.
    vips_image_set_blob_copy(photo.get_image(), VIPS_META_XMP_NAME, xmp, sizeof xmp - 1);
    std::string path = dir.file("meta.jpg");
    photo.jpegsave(path.c_str());
    return path;
}

TEST_F(ConvertOne, MetadataIsCarriedExactlyWhenKeptAndNotAtAllOtherwise) {
    std::string in = photo_with_metadata(dir);
    vips::VImage source = load(in);
    // The input has to hold the three kinds of metadata, otherwise the checks for absence below
    // would pass on nothing.
    ASSERT_NE(source.get_typeof(VIPS_META_EXIF_NAME), 0u);
    ASSERT_NE(source.get_typeof(VIPS_META_ICC_NAME), 0u);
    ASSERT_NE(source.get_typeof(VIPS_META_XMP_NAME), 0u);
    std::size_t icc_size = 0;
    const void* icc = source.get_blob(VIPS_META_ICC_NAME, &icc_size);
    // get_blob() returns a pointer that belongs to the image. The bytes are copied into a string
    // so that they can be compared after each conversion.
    std::string source_icc(static_cast<const char*>(icc), icc_size);

    for (const char* fmt : {"jpg", "png", "webp", "tiff", "avif", "heif", "jxl"}) {
        if (!testing::missing_writers({fmt}).empty()) {
            continue; // told below
        }
        for (bool keep : {true, false}) {
            SCOPED_TRACE(std::string(fmt) + (keep ? " kept" : " dropped"));
            ConversionSettings s = settings_for(fmt);
            s.keep_metadata = keep;
            std::string out = dir.file(std::string("meta_out.") + fmt);
            ASSERT_TRUE(convert(in, out, s).ok);
            vips::VImage result = load(out);
            EXPECT_EQ(result.width(), 30) << "upright whatever happens to the metadata";
            // The XMP packet is absent in both rounds: it is not carried over even when metadata
            // is kept, unlike the EXIF block and the profile.
            EXPECT_EQ(result.get_typeof(VIPS_META_XMP_NAME), 0u);
            // libvips 8.14 writes no EXIF into TIFF and JPEG XL files.
            const bool exif_written = std::string(fmt) != "tiff" && std::string(fmt) != "jxl";
            EXPECT_EQ(result.get_typeof(VIPS_META_EXIF_NAME) != 0, keep && exif_written);
            // A JPEG XL decoder always describes the colours it gives back with a profile of its own making.
            const bool profile_of_its_own = std::string(fmt) == "jxl";
            if (!profile_of_its_own) {
                EXPECT_EQ(result.get_typeof(VIPS_META_ICC_NAME) != 0, keep);
            }
            if (keep && !profile_of_its_own && result.get_typeof(VIPS_META_ICC_NAME) != 0) {
                std::size_t size = 0;
                const void* data = result.get_blob(VIPS_META_ICC_NAME, &size);
                // Byte for byte, since a profile that was rebuilt or converted on the way could
                // still describe the colours slightly differently.
                EXPECT_EQ(std::string(static_cast<const char*>(data), size), source_icc);
                if (result.get_typeof(VIPS_META_EXIF_NAME) != 0) {
                    ASSERT_NE(result.get_typeof("exif-ifd0-Make"), 0u);
                    // libvips presents an EXIF string together with details about its type and
                    // length. The expected text is therefore read from the input in the same way
                    // instead of being spelled out.
                    EXPECT_EQ(std::string(result.get_string("exif-ifd0-Make")),
                              std::string(load(in).get_string("exif-ifd0-Make")));
                }
                if (result.get_typeof(VIPS_META_ORIENTATION) != 0) { // HEIF loaders leave it out
                    EXPECT_EQ(result.get_int(VIPS_META_ORIENTATION), 1);
                }
            }
        }
    }
    if (const std::string missing = testing::missing_writers({"avif", "heif", "jxl"}); !missing.empty()) {
        GTEST_SKIP() << "not installed here: " << missing;
    }
}

// Small pictures reach JPEG through libjpeg directly; the file must be the one libvips' writer makes
// from the same input and settings, byte for byte. Pictures with metadata to carry, or too large, keep
// libvips' writer.
TEST_F(ConvertOne, DirectJpegPathWritesTheSameFileAsTheLibraryWriter) {
    vips::VImage rgb = gradient(61, 47);
    // The alpha runs from 60 to 187 across the picture, partly transparent everywhere, so the
    // blend with white involves rounding at each pixel and the two paths must round alike.
    vips::VImage alpha = rgb.bandjoin((rgb.extract_band(0) * 0.5 + 60).cast(VIPS_FORMAT_UCHAR))
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    vips::VImage deep = (rgb.cast(VIPS_FORMAT_USHORT) * 257)
                            .cast(VIPS_FORMAT_USHORT)
                            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    vips::VImage grey_alpha =
        alpha.extract_band(1)
            .bandjoin(alpha.extract_band(3))
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    const std::string photo = photo_with_metadata(dir); // EXIF orientation 6 and an ICC profile
    struct Case {
        const char* name;
        std::string in;
        int quality;
        bool progressive;
        bool keep_metadata;
        long long longer_side;
        bool direct;
    };
    // The last column says whether the direct path is expected. It may be combined with kept
    // metadata for the synthesised PNGs, which have none to carry. The photo takes it only once
    // its metadata is dropped, and 1100×1000 is 1.1 million pixels, above the size the direct path
    // accepts.
    const Case cases[] = {
        {"grey", fixture(rgb.extract_band(1), "p_grey.png"), 95, true, true, 0, true},
        {"rgb q95", fixture(rgb, "p_rgb.png"), 95, true, true, 0, true},
        {"rgb q75 baseline", fixture(rgb, "p_rgb.png"), 75, false, true, 0, true},
        {"alpha on white", fixture(alpha, "p_alpha.png"), 90, true, true, 0, true},
        {"grey and alpha", fixture(grey_alpha, "p_grey_alpha.png"), 85, true, true, 0, true},
        {"16-bit (libvips narrows it while writing)", fixture(deep, "p_deep.png"), 95, true, true, 0, false},
        {"turned, metadata dropped", photo, 95, true, false, 0, true},
        {"turned and limited", photo, 80, true, false, 20, true},
        {"metadata kept", photo, 95, true, true, 0, false},
        {"over a million pixels", fixture(gradient(1100, 1000), "p_large.png"), 90, true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionSettings s = settings_for("jpg");
        s.options.set("quality", c.quality);
        s.options.set("progressive", c.progressive);
        s.keep_metadata = c.keep_metadata;
        s.resize_longer = c.longer_side;
        const std::string out = dir.file("parity.jpg");
        // The counter runs on through the whole process, so only the difference across one
        // conversion says something. It proves which path was taken; two equal files would not,
        // since the library's writer might have made both.
        const std::uint64_t before = direct_encoding_count();
        ASSERT_TRUE(convert(c.in, out, s).ok);
        EXPECT_EQ(direct_encoding_count() - before, c.direct ? 1u : 0u);
        const std::string direct = testing::read_bytes(out);
        allow_direct_encoding(false);
        const bool library_ok = convert(c.in, out, s).ok;
        // The switch goes back on before the assertion below. A failed ASSERT returns at once and
        // would leave the direct path off for the tests that follow.
        allow_direct_encoding(true);
        ASSERT_TRUE(library_ok);
        const std::string library = testing::read_bytes(out);
        EXPECT_EQ(direct.size(), library.size());
        // Compared inside EXPECT_TRUE so that a difference does not print two whole files into the
        // log.
        EXPECT_TRUE(direct == library) << "the two paths wrote different bytes";
    }
}

TEST_F(ConvertOne, HeicAndHeifDifferOnlyByName) {
    if (const std::string missing = testing::missing_writers({"heic", "heif"}); !missing.empty()) {
        GTEST_SKIP() << "not installed here: " << missing;
    }
    std::string in = fixture(gradient(32, 24), "for_heif.png");
    std::string heic = dir.file("same.heic");
    std::string heif = dir.file("same.heif");
    ASSERT_TRUE(convert(in, heic, settings_for("heic")).ok);
    ASSERT_TRUE(convert(in, heif, settings_for("heif")).ok);
    vips::VImage a = load(heic);
    vips::VImage b = load(heif);
    // Both names must lead to the same codec. The loader reports the compression of each file, and
    // the pixel comparison then shows that the encoding settings were the same as well.
    EXPECT_EQ(a.get_string("heif-compression"), std::string("hevc"));
    EXPECT_EQ(b.get_string("heif-compression"), std::string("hevc"));
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.bands(), b.bands());
    EXPECT_EQ((a - b).abs().max(), 0.0);
}

TEST_F(ConvertOne, StopFlagSkipsWithoutOpeningOrWriting) {
    std::atomic<bool> stopped{true};
    std::string out = dir.file("never.jpg");
    // The input does not exist, so opening it would raise an error. Getting a skipped result back
    // shows that the flag is looked at before the input is touched.
    ItemResult result = convert_one_file(dir.file("does-not-exist.png"), out, settings_for("jpg"), stopped);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.skipped);
    EXPECT_EQ(result.out_path, out);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(ConvertOne, InputIsReadByContentNotByExtension) {
    std::string png_named_jpg = dir.file("png-with-jpeg-extension.jpg");
    // pngsave() writes PNG data whatever the path ends in, so the content and the extension
    // contradict each other on purpose.
    half_transparent().pngsave(png_named_jpg.c_str());
    std::string out = dir.file("by_content.png");
    ASSERT_TRUE(convert(png_named_jpg, out, settings_for("png")).ok);
    // PNG can hold transparency, so nothing is flattened, and even the blue hidden under the
    // transparent pixel is carried over.
    EXPECT_EQ(pixel(load(out), 1, 0), (std::vector<double>{0, 0, 255, 0}));
}

TEST_F(ConvertOne, FailedSaveLeavesNoFileAndKeepsWhatWasThere) {
    // WEBP cannot store a side above 16383 pixels.
    std::string in = fixture(solid(17000, 2, {1, 2, 3}), "too_wide.png");
    std::string out = dir.file("too_wide.webp");
    EXPECT_THROW(convert(in, out, settings_for("webp")), ItemError);
    EXPECT_FALSE(std::filesystem::exists(out));

    testing::write_bytes(out, "earlier");
    // Called directly, because the fixture's convert() would first delete the very file whose
    // survival is checked.
    EXPECT_THROW(convert_one_file(in, out, settings_for("webp"), not_stopped), ItemError);
    EXPECT_EQ(testing::read_bytes(out), "earlier");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    // The whole folder is compared and not just the output name, so a temporary file left by
    // either failed attempt would show up.
    EXPECT_EQ(names, (std::set<std::string>{"too_wide.png", "too_wide.webp"}))
        << "nothing else is left behind";
}

TEST_F(ConvertOne, UnknownFormatAndMissingWriterFailWithTheirMessages) {
    std::string in = fixture(solid(4, 4, {1, 2, 3}), "any.png");
    try {
        convert(in, dir.file("any.xyz"), settings_for("xyz"));
        FAIL();
    } catch (const ItemError& e) {
        EXPECT_STREQ(e.what(), "不支持的输出格式：xyz");
    }

    // The flags belong to the process. The writer is only declared absent for this test, which
    // works the same whether or not AVIF can be written here.
    CapabilityFlags saved = capability_flags();
    CapabilityFlags without = saved;
    without.set_writable("avif", false);
    set_capability_flags(without);
    std::string out = dir.file("any.avif");
    try {
        convert(in, out, settings_for("avif"));
        // ADD_FAILURE() records the failure and carries on. FAIL() would return and leave the
        // altered flags behind for the tests that follow.
        ADD_FAILURE() << "the guard must fire";
    } catch (const ItemError& e) {
        EXPECT_NE(std::string(e.what()).find("AVIF"), std::string::npos) << e.what();
    }
    set_capability_flags(saved);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(ConvertOne, UnreadableInputFails) {
    std::string broken = dir.file("broken.jpg");
    testing::write_bytes(broken, "not an image at all");
    EXPECT_THROW(convert(broken, dir.file("broken.png"), settings_for("png")), std::exception);
}

// A drawing that the in-process rasteriser renders blank and a stand-in Inkscape draws red: the output
// must be the drawing the cascade accepted, whatever the format.
TEST_F(ConvertOne, AnSvgIsConvertedAsTheCascadeRenderedIt) {
    const std::string bin = dir.file("bin/inkscape");
    const std::string red = dir.file("red.png");
    vips::VImage drawing = solid(40, 20, {255, 255, 255}).copy_memory();
    // The rectangle covers columns 10 to 29 and rows 5 to 14, so the pixel read later at (20, 10)
    // lies inside it. The blank drawing has no red there.
    drawing.draw_rect({230, 0, 0}, 10, 5, 20, 10, vips::VImage::option()->set("fill", true));
    drawing.pngsave(red.c_str());
    // The script looks through its arguments for the export file name and copies the prepared PNG
    // there. It calls /bin/cp by its full path because PATH will hold only the script's own
    // folder.
    testing::write_bytes(
        bin, "#!/bin/sh\nfor a; do case \"$a\" in --export-filename=*) out=\"${a#--export-filename=}\";; "
             "esac; done; /bin/cp " +
                 red + " \"$out\"\n");
    chmod(bin.c_str(), 0755);
    // The old value is copied at once: the pointer from getenv() may no longer be valid after
    // setenv() changes the variable.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH is replaced and not extended, so an Inkscape installed on the machine cannot be found
    // in place of the script.
    setenv("PATH", utf8_path(fs_path(bin).parent_path()).c_str(), 1);
    const std::string svg = dir.file("empty-drawing.svg");
    testing::write_bytes(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"></svg>)");
    for (const char* fmt : {"png", "jpg", "webp", "tiff"}) {
        SCOPED_TRACE(fmt);
        const std::string out = dir.file(std::string("drawn.") + fmt);
        ItemResult result = convert(svg, out, settings_for(fmt));
        ASSERT_TRUE(result.ok);
        std::vector<double> middle = pixel(load(out), 20, 10);
        // The thresholds leave room for the lossy formats. White would fail the green check and
        // black the red one, so only the red drawing passes both.
        EXPECT_GT(middle[0], 200) << "red, as the renderer drew it";
        EXPECT_LT(middle[1], 30);
        if (middle.size() == 4) {
            EXPECT_EQ(middle[3], 255);
        }
    }
    // The environment belongs to the whole process, so later tests would otherwise look for
    // programs in this scratch folder.
    setenv("PATH", old_path.c_str(), 1);
}

TEST_F(ConvertOne, ANameTakenAfterPlanningIsNeverReplaced) {
    std::string in = fixture(gradient(20, 10), "late.png");
    std::string planned = dir.file("late.jpg");
    testing::write_bytes(planned, "written by another program after planning");
    // Called directly since the planned name has to stay occupied. The result must report the
    // other name, because the caller learns only from out_path where the picture went.
    ItemResult result = convert_one_file(in, planned, settings_for("jpg"), not_stopped);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.out_path, dir.file("late (1).jpg")) << "the name actually written";
    EXPECT_EQ(testing::read_bytes(planned), "written by another program after planning");
    EXPECT_EQ(load(result.out_path).width(), 20);

    // A run offers the next name it has not reserved itself.
    std::vector<std::string> asked;
    // The callback receives the name that turned out to be taken and returns the one to try next.
    // Here that takes precedence over the numbering of the converter itself, and a single question
    // is enough because the offered name is free.
    result = convert_one_file(in, planned, settings_for("jpg"), not_stopped, [&](const std::string& taken) {
        asked.push_back(taken);
        return dir.file("late (7).jpg");
    });
    EXPECT_EQ(asked, std::vector<std::string>{planned});
    EXPECT_EQ(result.out_path, dir.file("late (7).jpg"));
}

// libheif writes files for sizes the HEVC and AV1 encoders refuse, or that its reader refuses, and reports
// success: the file is read back and such an item fails.
TEST_F(ConvertOne, AnOutputThatDoesNotReadBackFailsAndIsNotKept) {
    if (!capability_flags().can_write("heic")) {
        GTEST_SKIP() << "no HEIC writer here";
    }
    struct Case {
        const char* fmt;
        int width, height;
    };
    // (A HEIC wider than the reader's 16384 takes the same way, after a long encode: 17000×2000 fails with
    // "HEIC 格式无法保存 17000×2000 的图片" too.)
    for (Case c : {Case{"heic", 16, 5000}, Case{"heic", 4500, 16}, Case{"avif", 70000, 2}}) {
        const std::string size = std::to_string(c.width) + "×" + std::to_string(c.height);
        SCOPED_TRACE(std::string(c.fmt) + " " + size);
        if (std::string(c.fmt) == "avif" && !capability_flags().can_write("avif")) {
            continue;
        }
        const std::string label = std::string(c.fmt) == "avif" ? "AVIF" : "HEIC";
        // The input lies in the fixture's folder, so a second folder holds nothing but output and
        // can be expected to be empty.
        testing::ScratchDir out_dir;
        std::string in = fixture(solid(c.width, c.height, {90, 120, 150}), "odd_size.png");
        std::string out = paths::join(out_dir.path(), std::string("odd_size.") + c.fmt);
        std::string message = testing::message_of([&] { convert(in, out, settings_for(c.fmt)); });
        EXPECT_NE(message.find(label + " 格式无法保存 " + size + " 的图片"), std::string::npos) << message;
        EXPECT_TRUE(std::filesystem::is_empty(out_dir.path())) << "nothing is left in the output folder";
    }
}

TEST_F(ConvertOne, EveryLegalOutputNameWorks) {
    std::string in = fixture(gradient(12, 8), "named.png");
    std::string chinese;
    // Each of these characters takes 3 bytes in UTF-8: 78 of them are 234 bytes, 239 with ".tiff",
    // still under the usual limit of 255 bytes for a file name.
    for (int i = 0; i < 78; ++i) {
        chinese += "长";
    }
    for (const char* fmt : {"png", "jpg", "tiff", "bmp"}) {
        SCOPED_TRACE(fmt);
        const std::string ext = std::string(".") + fmt;
        // The first name uses the full 255 bytes. A temporary name formed by adding anything to it
        // would be too long for the file system, so this shows that none is built that way.
        for (const std::string& name : {std::string(255 - ext.size(), 'n') + ext, chinese + ext}) {
            ItemResult result = convert(in, dir.file(name), settings_for(fmt));
            ASSERT_TRUE(result.ok);
            EXPECT_EQ(load(result.out_path).width(), 12);
        }
    }
}

TEST_F(ConvertOne, MessagesAreOneLineAboutTheInputAndTheOutput) {
    // Inputs cut in half: where the damage shows only while the output is written, the writer adds a line
    // of its own naming the file it gave up on.
    std::vector<std::string> cut_inputs;
    for (const char* name : {"whole.jpg", "whole.png", "whole.webp"}) {
        std::string bytes = testing::read_bytes(fixture(gradient(300, 200), name));
        cut_inputs.push_back(dir.file(std::string("cut-") + name));
        // Half a file keeps its header, so each input is recognised and opened, and the damage
        // appears later, while the pixels are read.
        testing::write_bytes(cut_inputs.back(), bytes.substr(0, bytes.size() / 2));
    }
    std::string png_bytes = testing::read_bytes(fixture(gradient(30, 20), "small.png"));
    // A PNG starts with an 8-byte signature; each chunk then has a 4-byte length, a 4-byte type,
    // its data and a 4-byte checksum. The checksum thus lies at at + 8 + length, and the next
    // chunk begins 12 + length further on.
    for (std::size_t at = 8; at + 12 <= png_bytes.size();) { // every chunk's checksum flipped
        const std::size_t length = be_at(png_bytes, at, 4);
        for (std::size_t i = 0; i < 4; ++i) {
            // Inverting all the bits guarantees a wrong checksum, while the chunk lengths and the
            // data stay intact. The checksum is then the only thing the decoder can complain
            // about.
            png_bytes[at + 8 + length + i] = static_cast<char>(~png_bytes[at + 8 + length + i]);
        }
        at += 12 + length;
    }
    std::string bad_crc = dir.file("bad-crc.png");
    testing::write_bytes(bad_crc, png_bytes);

    for (const char* fmt : {"png", "jpg", "webp", "tiff"}) {
        SCOPED_TRACE(fmt);
        for (const std::string& in : cut_inputs) {
            const std::string message = testing::message_of(
                [&] { convert(in, dir.file(std::string("cut.") + fmt), settings_for(fmt)); });
            // message_of() gives this text when nothing was thrown, so a damaged picture that
            // converted quietly is a failure. The generic wording checked next is refused too,
            // since it would tell the user nothing about the cause.
            EXPECT_NE(message, "(no failure)") << in;
            EXPECT_NE(message, "图像处理失败") << in << ": the cause is named";
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            EXPECT_EQ(message.find(".part"), std::string::npos) << message;
            EXPECT_EQ(message.find(".cl-"), std::string::npos) << message;
            // The last checks keep the writer's own line, which names the file it gave up on, out
            // of a message that should speak of the input and the output.
            EXPECT_EQ(message.find("unable to write"), std::string::npos) << message;
        }
        const std::string crc = testing::message_of(
            [&] { convert(bad_crc, dir.file(std::string("crc.") + fmt), settings_for(fmt)); });
        // The text has to say that a checksum is wrong, whichever output format was being written
        // at the time.
        EXPECT_NE(crc.find("校验和"), std::string::npos) << crc;
    }
}

// A decoder that fails on every strip of a damaged file repeats itself; the message keeps the first
// distinct lines and counts the others.
TEST_F(ConvertOne, LibraryLinesAreKeptDistinctAndFew) {
    std::string many_repeats;
    // i % 2 yields just two different lines out of twenty, in turn. Removing only neighbouring
    // repeats would leave all twenty.
    for (int i = 0; i < 20; ++i) {
        many_repeats += "TIFFReadEncodedStrip: Read error on strip " + std::to_string(i % 2) + "\n";
    }
    std::string many_distinct;
    // Nine different lines, passed in twice below: five are kept and the other four are counted.
    // The second copy must not raise the count to thirteen.
    for (int i = 0; i < 9; ++i) {
        many_distinct += "line " + std::to_string(i) + "\n";
    }
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"one line\n", "one line"},
        {"a\nb\na\n  b  \nc", "a；b；c"},
        {many_repeats,
         "TIFFReadEncodedStrip: Read error on strip 0；TIFFReadEncodedStrip: Read error on strip 1"},
        {many_distinct + many_distinct, "line 0；line 1；line 2；line 3；line 4…（另有 4 条）"},
    };
    // In the second case "  b  " counts as a repeat of "b" because the spaces around a line are
    // removed before comparing. Lines are joined with a full-width semicolon, which keeps the
    // message on one line.
    for (const Case& c : cases) {
        EXPECT_EQ(item_message(c.text), c.expected) << c.text;
    }
    // The lines that say why come before the warnings a decoder printed on the way, and the program's words
    // come first.
    std::string tiff;
    // The tag numbers 300 to 305 make the six warnings distinct, so repeats cannot explain their
    // going. With the two lines of the cause there are eight: the cause and three warnings are
    // kept, and three are counted.
    for (int i = 0; i < 6; ++i) {
        tiff += "tiff2vips: TIFFFetchNormalTag: Defined set_field_type of custom tag " +
                std::to_string(300 + i) + " is TIFF_SETGET_UNDEFINED and thus tag is not read from file\n";
    }
    tiff += "source: bad seek to 2147483392\ntiff2vips: required field 262 missing\n";
    const std::string message = failure_text(tiff);
    // rfind() with position 0 can match only at the start, so it asks whether the message begins
    // with this text. The cause stands last in the library's output but must be first here.
    EXPECT_EQ(
        message.rfind(
            "文件已损坏或不完整：source: bad seek to 2147483392；tiff2vips: required field 262 missing；", 0),
        0u)
        << message;
    EXPECT_NE(message.find("…（另有 3 条）"), std::string::npos) << message;
    EXPECT_EQ(failure_text("gifload_source: no frames in GIF"),
              "GIF 文件中没有任何图像：gifload_source: no frames in GIF");
    // Text that is already the program's own passes through unchanged, without a second
    // explanation in front of it.
    EXPECT_EQ(failure_text("JPG 最大只能保存 65500×65500 像素"), "JPG 最大只能保存 65500×65500 像素");
}

// A picture larger than the output format can describe fails before it is decoded, naming the limit, the
// picture's size and the way out; with the longer side limited it converts.
TEST_F(ConvertOne, ASizeTheFormatCannotHoldIsSaidAsSuch) {
    struct Case {
        const char* fmt;
        int width, height;
        const char* expected;
    } cases[] = {
        // libjpeg's own limit is 65500, below what its header fields could hold.
        {"jpg", 65520, 16,
         "JPG 最大只能保存 65500×65500 像素，这张图片为 65520×16；可设置长边限制后再转换。"},
        {"jpg", 32, 65501,
         "JPG 最大只能保存 65500×65500 像素，这张图片为 32×65501；可设置长边限制后再转换。"},
        {"webp", 16384, 8,
         "WEBP 最大只能保存 16383×16383 像素，这张图片为 16384×8；可设置长边限制后再转换。"},
    };
    // The expected text is compared in full, numbers included, because the user reads from it both
    // the limit and the size of the picture. The output must not exist either, not even as an
    // empty file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        const std::string in = fixture(solid(c.width, c.height, {200, 30, 30}), "long.png");
        const std::string out = dir.file(std::string("long.") + c.fmt);
        EXPECT_EQ(testing::message_of([&] { convert(in, out, settings_for(c.fmt)); }), c.expected);
        EXPECT_FALSE(std::filesystem::exists(out));
        ConversionSettings limited = settings_for(c.fmt);
        // 4000 is large enough to keep the thin side alive: 16 × 4000 / 65520 = 0.98 rounds to 1.
        // A much smaller limit would bring that side to 0 and fail for another reason.
        limited.resize_longer = 4000;
        ASSERT_TRUE(convert(in, out, limited).ok);
        EXPECT_EQ(std::max(load(out).width(), load(out).height()), 4000);
    }
    // The limit itself is a size the encoder takes.
    const std::string edge = fixture(solid(65500, 1, {200, 30, 30}), "edge.png");
    ASSERT_TRUE(convert(edge, dir.file("edge.jpg"), settings_for("jpg")).ok);
    EXPECT_EQ(load(dir.file("edge.jpg")).width(), 65500);
}

// Noise in every band: any change of a single value shows.
vips::VImage noise(int width, int height, int bands, int seed) {
    // Each band has its own seed, so the planes differ and a mix-up of bands would show, while the
    // picture is the same on each run. The large spread around the middle pushes many values to 0
    // and 255, the ends where colour conversions tend to clip.
    std::vector<vips::VImage> planes;
    for (int band = 0; band < bands; ++band) {
        planes.push_back(vips::VImage::gaussnoise(
            width, height, vips::VImage::option()->set("sigma", 90.0)->set("seed", seed + band)));
    }
    return vips::VImage::bandjoin(planes)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

TEST_F(ConvertOne, LosslessAvifGivesBackEveryPixel) {
    if (!capability_flags().can_write("avif")) {
        GTEST_SKIP() << "no AVIF writer here";
    }
    VipsBlob* blob = nullptr;
    // The call hands over a reference to the profile, which stays valid for the loop and is given
    // back at the end of the test. Each source image receives a copy of the bytes.
    ASSERT_EQ(vips_profile_load("srgb", &blob, nullptr), 0);
    std::size_t profile_size = 0;
    const void* profile = vips_blob_get(blob, &profile_size);
    for (int bands : {3, 4}) {
        for (bool keep : {true, false}) {
            SCOPED_TRACE(std::to_string(bands) + " bands" + (keep ? ", metadata kept" : ""));
            vips::VImage source = noise(64, 48, bands, 10 * bands).copy();
            // An sRGB profile: written beside the pixels when kept.
            vips_image_set_blob_copy(source.get_image(), VIPS_META_ICC_NAME, profile, profile_size);
            std::string in = fixture(source, "noise.png");
            std::string out = dir.file("noise.avif");
            ConversionSettings s = settings_for("avif");
            s.options.set("lossless", true);
            s.keep_metadata = keep;
            ASSERT_TRUE(convert(in, out, s).ok);
            vips::VImage back = load(out);
            ASSERT_EQ(back.bands(), bands);
            // The input file is loaded again as the reference. A maximum of 0 over the signed
            // differences means that no value in any band changed, the alpha included; an average
            // could hide a few wrong pixels.
            EXPECT_EQ((back.cast(VIPS_FORMAT_INT) - load(in).cast(VIPS_FORMAT_INT)).abs().max(), 0.0);
            EXPECT_EQ(back.get_typeof(VIPS_META_ICC_NAME) != 0, keep);
        }
    }
    vips_area_unref(VIPS_AREA(blob));
}

TEST_F(ConvertOne, PaletteTransparencySurvivesIntoGif) {
    // A transparent corner, a half-transparent pixel and opaque colours, as a palette PNG (tRNS) and as a
    // GIF with a transparent colour.
    vips::VImage rgba =
        from_pixels({0, 0, 0, 0, 200, 30, 30, 255, 30, 200, 30, 255, 30, 30, 200, 255}, 2, 2, 4);
    std::string palette_png = dir.file("palette.png");
    rgba.pngsave(palette_png.c_str(), vips::VImage::option()->set("palette", true));
    std::string gif = fixture(rgba, "palette.gif");
    for (const std::string& in : {palette_png, gif}) {
        SCOPED_TRACE(in);
        // The loaders record these fields for palette pictures only. The check makes sure that the
        // input was really stored with a palette and not as plain RGBA.
        ASSERT_NE(load(in).get_typeof(in.ends_with(".png") ? "palette-bit-depth" : "gif-palette"), 0u);
        std::string out = dir.file("palette_out.gif");
        ASSERT_TRUE(convert(in, out, settings_for("gif")).ok);
        vips::VImage result = load(out);
        ASSERT_EQ(result.bands(), 4);
        EXPECT_EQ(pixel(result, 0, 0)[3], 0) << "transparent stays transparent";
        // Small flat pictures need only a few colours, so the exact values must survive. A second
        // round of colour reduction, or dithering, could shift them.
        EXPECT_EQ(pixel(result, 1, 0), (std::vector<double>{200, 30, 30, 255}));
        EXPECT_EQ(pixel(result, 1, 1), (std::vector<double>{30, 30, 200, 255}));
    }
}

TEST_F(ConvertOne, IconEdgesKeepTheirAlphaOnTransparencyAndMixOnWhite) {
    // A non-square icon with a half-transparent blue edge; the entry size is the picture's width, so
    // no resampling blurs what is checked.
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            const bool edge = x == 0 || y == 0;
            // The top row and the left column get alpha 128, the rest is opaque. The colour is the
            // same blue throughout, so any change at the edge comes from the way transparency is
            // treated.
            pixels.insert(pixels.end(), {0, 0, 255, static_cast<std::uint8_t>(edge ? 128 : 255)});
        }
    }
    std::string in = fixture(from_pixels(pixels, 64, 32, 4), "edge_icon.png");
    struct Case {
        const char* mode;
        std::vector<double> edge, margin;
    };
    // On white, an edge pixel with alpha 128 becomes 255 × (255 - 128) / 255 = 127 in red and
    // green and stays 255 in blue. On a transparent margin it keeps its 128: blending it into the
    // empty canvas would darken it or lower its alpha a second time.
    for (Case c :
         {Case{"transparent", {0, 0, 255, 128}, {0, 0, 0, 0}}, Case{"none", {0, 0, 255, 128}, {0, 0, 0, 0}},
          Case{"white", {127, 127, 255, 255}, {255, 255, 255, 255}}}) {
        SCOPED_TRACE(c.mode);
        ConversionSettings s = settings_for("ico");
        s.options.set("sizes", std::vector<int>{64});
        s.options.set("square", std::string(c.mode));
        std::string out = dir.file("edge_icon.ico");
        ASSERT_TRUE(convert(in, out, s).ok);
        std::vector<IcoEntry> entries = read_ico(out);
        ASSERT_EQ(entries.size(), 1u);
        // The 32 rows are centred in 64, so row 16 is the first of the picture, row 17 the second
        // and row 15 the last of the margin. Column 10 avoids the half-transparent left edge.
        EXPECT_EQ(pixel(entries[0].image, 10, 16), c.edge) << "the picture's first row";
        EXPECT_EQ(pixel(entries[0].image, 10, 17), (std::vector<double>{0, 0, 255, 255}));
        EXPECT_EQ(pixel(entries[0].image, 10, 15), c.margin);
    }
}

// The peak memory of chenglan-cli converting `in` to `fmt`, in MiB.
double cli_peak_mib(const std::string& in, const std::string& out_dir, const std::string& fmt) {
    const std::string cli = std::string(CHENGLAN_BINARY_DIR) + "/chenglan-cli";
    std::vector<std::string> args{cli, "convert", "-o", out_dir, "-f", fmt, in};
    std::vector<char*> argv;
    // argv holds pointers into the strings of `args`, so that vector must not change until the
    // program has been started. posix_spawn expects a null pointer at the end of the list.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, cli.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    // wait4() reports the use of this one child, unlike getrusage(), which would mix it with other
    // children already waited for. Linux gives the peak in KiB, hence the division by 1024.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_maxrss / 1024.0;
}

TEST_F(ConvertOne, ALongThinIconCostsWhatItsEntriesCost) {
    // Squared at full size, an 8000×100 picture would be an 8000×8000 canvas (hundreds of MB); scaled to
    // each entry first, it costs about what it takes to hold the picture once.
    std::string in = fixture(solid(8000, 100, {20, 160, 90}), "thin.png");
    testing::ScratchDir out_dir;
    const double peak = cli_peak_mib(in, out_dir.path(), "ico");
    // Checked before the upper bound, since -1 would satisfy it.
    ASSERT_GT(peak, 0) << "chenglan-cli failed";
#if !defined(__SANITIZE_ADDRESS__) // the address sanitizer's own bookkeeping would swamp the figure
    EXPECT_LT(peak, 200.0);
#endif
    // The output takes the input's name with the new extension.
    std::vector<IcoEntry> entries = read_ico(paths::join(out_dir.path(), "thin.ico"));
    ASSERT_EQ(entries.size(), 4u); // 16, 32, 48 and 256 by default
    const vips::VImage& largest = entries.back().image;
    ASSERT_EQ(largest.width(), 256);
    // 100 × 256 / 8000 = 3.2 rows of picture in the middle, transparency above and below.
    EXPECT_EQ(pixel(largest, 128, 127), (std::vector<double>{20, 160, 90, 255}));
    EXPECT_EQ(pixel(largest, 128, 100), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(largest, 128, 150), (std::vector<double>{0, 0, 0, 0}));
}

// An EXIF block (orientation 6) whose second IFD holds `thumbnail`, a small JPEG.
std::string exif_with_thumbnail(const std::string& thumbnail) {
    // The length is given because the header contains zero bytes, at which a plain C string would
    // end. Its last four bytes say that the first directory starts at offset 8.
    std::string tiff("II*\0\x08\0\0\0", 8);
    auto u16 = [&](unsigned v) { tiff += testing::le(v, 2); };
    auto u32 = [&](unsigned v) { tiff += testing::le(v, 4); };
    u16(1);                      // IFD0: one entry
    u16(0x0112), u16(3), u32(1); // Orientation, SHORT, one value:
    u16(6), u16(0);              //   6
    // The first directory takes 2 + 12 + 4 = 18 bytes from offset 8, so the second begins at 26.
    // Offsets count from the start of the TIFF header and not from the "Exif" prefix added at the
    // end.
    u32(26);                     // next IFD: the thumbnail's
    u16(2);
    // The second directory has two entries and takes 2 + 24 + 4 = 30 bytes, so the thumbnail
    // follows at 26 + 30 = 56. Adding an entry to either directory means recomputing these
    // offsets.
    u16(0x0201), u16(4), u32(1), u32(56); // JPEGInterchangeFormat
    u16(0x0202), u16(4), u32(1), u32(static_cast<unsigned>(thumbnail.size()));
    u32(0);
    return std::string("Exif\0\0", 6) + tiff + thumbnail;
}

TEST_F(ConvertOne, TheExifThumbnailDoesNotOutliveTurning) {
    // The encoded bytes are copied into the string before the temporary holder of the blob is gone
    // at the end of the statement.
    const std::string thumbnail(blob_view(BlobPtr(gradient(16, 12).jpegsave_buffer())));
    const std::string exif = exif_with_thumbnail(thumbnail);
    for (int orientation : {1, 6}) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        vips::VImage photo = gradient(40, 30).copy();
        vips_image_set_blob_copy(photo.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
        // The block itself says 6, but the orientation to be tested is set on the image, and the
        // writer brings the block into line with it. The same block can therefore serve both
        // rounds.
        photo.set(VIPS_META_ORIENTATION, orientation);
        std::string in = dir.file("thumbnailed.jpg");
        photo.jpegsave(in.c_str());
        ASSERT_NE(testing::read_bytes(in).find(thumbnail), std::string::npos) << "the input holds it";
        for (const char* fmt : {"jpg", "webp", "png"}) {
            SCOPED_TRACE(fmt);
            std::string out = dir.file(std::string("thumbnailed_out.") + fmt);
            ASSERT_TRUE(convert(in, out, settings_for(fmt)).ok);
            // The thumbnail is an already compressed JPEG stored as it is, so searching the file
            // for its exact bytes tells whether it is still there.
            const bool kept = testing::read_bytes(out).find(thumbnail) != std::string::npos;
            EXPECT_EQ(kept, orientation == 1) << "kept only while it still shows the picture as it stands";
            vips::VImage result = load(out);
            EXPECT_EQ(result.width(), orientation == 6 ? 30 : 40);
            ASSERT_NE(result.get_typeof(VIPS_META_EXIF_NAME), 0u) << "the rest of the block stays";
            // Also for the turned photo: the pixels are upright now, and a remaining 6 would make
            // viewers turn them once more.
            EXPECT_EQ(result.get_int(VIPS_META_ORIENTATION), 1);
        }
    }
}

// Where an EXIF block keeps its pointer to the GPS directory: the first directory (the usual place), the
// Exif directory, or the second directory (the thumbnail's). Readers follow it from any of them.
enum class GpsPointer { InFirstDirectory, InExifDirectory, InSecondDirectory };

// An EXIF block with the camera's make and where the picture was taken: a GPS directory whose latitude
// values (out of line) hold the bytes "LOCA".
std::string exif_with_location(GpsPointer where = GpsPointer::InFirstDirectory) {
    std::string tiff("II*\0\x08\0\0\0", 8);
    auto u16 = [&](unsigned v) { tiff += testing::le(v, 2); };
    auto u32 = [&](unsigned v) { tiff += testing::le(v, 4); };
    const bool first = where == GpsPointer::InFirstDirectory;
    const unsigned entries = where == GpsPointer::InSecondDirectory ? 1 : 2;
    // A directory takes 2 bytes of count, 12 per entry and 4 for the next offset. With two entries
    // the part after the first directory starts at 8 + 2 + 24 + 4 = 38, with one entry at 26. If
    // another directory lies between, its single entry adds 18 bytes, which puts the GPS directory
    // at 56 or 44.
    const unsigned middle = 8 + 2 + 12 * entries + 4;             // the Exif or second directory, when used
    const unsigned gps = first ? middle : middle + 2 + 12 + 4;    // 38 in the usual place
    u16(entries);                                                 // IFD0 at 8
    // Values of up to four bytes are stored in the entry itself, and "Cam" with its ending zero
    // fills exactly four. Longer values, like the latitude below, are stored elsewhere and the
    // entry holds their offset.
    u16(0x010F), u16(2), u32(4), tiff += std::string("Cam\0", 4); // Make "Cam"
    if (first) {
        u16(0x8825), u16(4), u32(1), u32(gps); // the GPS directory
    } else if (where == GpsPointer::InExifDirectory) {
        u16(0x8769), u16(4), u32(1), u32(middle); // the Exif directory
    }
    // The link to the second directory follows the entries of the first; 0 says that there is
    // none. This is the one layout in which the chain of directories is used.
    u32(where == GpsPointer::InSecondDirectory ? middle : 0);
    if (!first) {
        u16(1), u16(0x8825), u16(4), u32(1), u32(gps), u32(0);
    }
    u16(2);                                                         // GPS directory: two entries
    u16(0x0001), u16(2), u32(2), tiff += std::string("N\0\0\0", 4); // GPSLatitudeRef "N"
    // Three rationals need 24 bytes and do not fit into the entry. They come right after this
    // directory, 2 + 24 + 4 = 30 bytes from its start, which is offset 68 in the usual layout.
    u16(0x0002), u16(5), u32(3), u32(gps + 2 + 24 + 4);             // GPSLatitude, three rationals
    u32(0);
    // Degrees 31/1, minutes 14/1 and seconds as a large numerator over 1000. Written
    // little-endian, the numerator 0x4C4F4341 appears in the file as the bytes "ACOL", the text
    // the tests search for.
    u32(31), u32(1), u32(14), u32(1), u32(0x4C4F4341), u32(1000);
    return std::string("Exif\0\0", 6) + tiff;
}

// "Drop location only" leaves the rest of the EXIF block and takes every trace of the GPS directory out
// of each output that carries EXIF; without it the location travels.
TEST_F(ConvertOne, DroppingTheLocationKeepsTheRestOfTheMetadata) {
    for (GpsPointer where :
         {GpsPointer::InFirstDirectory, GpsPointer::InExifDirectory, GpsPointer::InSecondDirectory}) {
        // The block goes into the file as it is (an APP1 segment after the start marker): the library would
        // write its own layout.
        const std::string exif = exif_with_location(where);
        std::string jpeg = testing::read_bytes([&] {
            const std::string plain = dir.file("plain.jpg");
            // Written without metadata, so the block inserted below is the only EXIF in the file.
            gradient(40, 30).jpegsave(plain.c_str(), vips::VImage::option()->set("strip", true));
            return plain;
        }());
        // The length of a JPEG segment counts its own two bytes but not the marker, and is stored
        // high byte first. In the usual layout the block has 6 + 92 = 98 bytes, so the field says
        // 100.
        const std::size_t length = exif.size() + 2;
        // Position 2 is just behind the two bytes of the start marker, where readers expect the
        // EXIF segment.
        jpeg.insert(2, std::string("\xFF\xE1") + static_cast<char>(length >> 8) +
                           static_cast<char>(length & 0xFF) + exif);
        const std::string in = dir.file("located.jpg");
        testing::write_bytes(in, jpeg);
        // libvips names the fields of the GPS directory "exif-ifd3-…". Finding one here shows that
        // the reader follows the pointer from this place, so its absence from the output later
        // means that something was removed.
        ASSERT_NE(load(in).get_typeof("exif-ifd3-GPSLatitude"), 0u) << "the input holds a location";
        ASSERT_NE(testing::read_bytes(in).find("ACOL"), std::string::npos);
        for (const char* fmt : {"jpg", "png", "webp", "avif", "heif"}) {
            for (bool strip : {false, true}) {
                SCOPED_TRACE(std::string(fmt) + (strip ? " without location" : " with location") +
                             " pointer " + std::to_string(static_cast<int>(where)));
                ConversionSettings s = settings_for(fmt);
                s.strip_location = strip;
                const std::string out = dir.file(std::string("located_out.") + fmt);
                std::filesystem::remove(fs_path(out));
                ASSERT_TRUE(convert(in, out, s).ok);
                vips::VImage result = load(out);
                ASSERT_NE(result.get_typeof(VIPS_META_EXIF_NAME), 0u);
                ASSERT_NE(result.get_typeof("exif-ifd0-Make"), 0u);
                // Only the start is compared, as libvips adds type details to the value it
                // reports.
                EXPECT_EQ(std::string(result.get_string("exif-ifd0-Make")).substr(0, 3), "Cam");
                EXPECT_EQ(result.get_typeof("exif-ifd3-GPSLatitude") != 0, !strip);
                EXPECT_EQ(result.get_typeof("exif-ifd3-GPSLatitudeRef") != 0, !strip);
                if (strip) {
                    // Readers no longer see the location once its pointer is gone, but the
                    // latitude values could still lie in the block. Searching the raw bytes finds
                    // such remains.
                    EXPECT_EQ(testing::read_bytes(out).find("ACOL"), std::string::npos);
                }
            }
        }
    }
}

// Blocks whose structure cannot be followed lose their EXIF whole when the location must go; a block
// without a location keeps every byte.
TEST(DropLocation, UnreadableBlocksGoWholeAndBlocksWithoutALocationStay) {
    CapturedMetadata cut;
    // 20 bytes are the 6 of the prefix and 14 of the TIFF part, while the first directory runs
    // from offset 8 to 38. The pointer to the location cannot be told from other data, so nothing
    // of the block is kept.
    cut.exif = exif_with_location().substr(0, 20); // the first directory is cut off
    cut.exif_fields = {{"exif-ifd3-GPSLatitude", "31"}, {"exif-ifd0-Make", "Cam"}};
    cut.drop_location();
    EXPECT_FALSE(cut.exif.has_value());
    // The parsed fields go together with the block, the harmless make among them, or the location
    // could be written again from there.
    EXPECT_TRUE(cut.exif_fields.empty());

    CapturedMetadata plain;
    const std::string thumbnail = "no location here";
    plain.exif = exif_with_thumbnail(thumbnail);
    plain.drop_location();
    // Compared with a freshly built block, so that a changed offset or a lost thumbnail would show
    // too.
    EXPECT_EQ(plain.exif, exif_with_thumbnail(thumbnail));

    CapturedMetadata located;
    located.exif = exif_with_location();
    located.drop_location();
    ASSERT_TRUE(located.exif.has_value());
    // The size stays the same although the values are gone, so offsets elsewhere in the block
    // still point to the right places.
    EXPECT_EQ(located.exif->size(), exif_with_location().size());
    EXPECT_EQ(located.exif->find("ACOL"), std::string::npos);
    // One entry left in the first directory: the make.
    EXPECT_EQ(static_cast<unsigned char>((*located.exif)[6 + 8]), 1);
    EXPECT_EQ(static_cast<unsigned char>((*located.exif)[6 + 10]), 0x0F);
}

// A photo with a test chart of fine detail in it: stripes of 2 to 9 pixel periods across and down above,
// soft shapes with grain below.
vips::VImage fine_detail_chart(int width, int height) {
    vips::VImage xyz = vips::VImage::xyz(width, height);
    vips::VImage x = xyz.extract_band(0).cast(VIPS_FORMAT_INT);
    vips::VImage y = xyz.extract_band(1).cast(VIPS_FORMAT_INT);
    // The period grows with x, from 2 at the left edge to between 9 and 10 at the right one. The
    // width must be at least 8, otherwise width / 8 is 0.
    vips::VImage period = x / (width / 8) + 2;
    // A comparison in libvips gives 255 or 0 per pixel, so this maps the stripes to 228 and 28.
    // Staying clear of 0 and 255 leaves room for the overshoot of Lanczos, which would otherwise
    // be clipped.
    vips::VImage across = ((x % period) < (period / 2)).cast(VIPS_FORMAT_DOUBLE) * (200.0 / 255) + 28;
    vips::VImage down = ((y % period) < (period / 2)).cast(VIPS_FORMAT_DOUBLE) * (200.0 / 255) + 28;
    // Noise made at a sixteenth of the size and enlarged gives the soft shapes, and fine noise on
    // top gives the grain. Both are centred on 128, so one 128 is taken off again. The two spare
    // pixels per side make sure that the enlarged picture covers the area cut out.
    vips::VImage texture =
        vips::VImage::gaussnoise(width / 16 + 2, height / 16 + 2, vips::VImage::option()->set("sigma", 50.0))
            .resize(16, vips::VImage::option()->set("kernel", VIPS_KERNEL_CUBIC))
            .extract_area(0, 0, width, height) +
        vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 12.0)) - 128;
    vips::VImage stripes = (x < width / 2).ifthenelse(across, down);
    // The upper third holds the stripes, varying across in its left half and down in its right
    // half; the texture fills the rest. The stripes are what shows moiré, the texture what shows
    // lost detail.
    vips::VImage grey = (y < height / 3).ifthenelse(stripes, texture);
    return vips::VImage::bandjoin({grey, grey + 10, grey - 10})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The signal-to-noise ratio in dB over all bands; higher means closer. The images must agree in
// size and bands. The reference may be fractional, so it is rounded as an 8-bit file would be. The
// lower bound on the mean square avoids dividing by zero for equal images, which then give about
// 148 dB.
double psnr(const vips::VImage& reference, const vips::VImage& img) {
    vips::VImage ref =
        reference.round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR).cast(VIPS_FORMAT_DOUBLE);
    vips::VImage diff = ref - img.cast(VIPS_FORMAT_DOUBLE);
    return 10 * std::log10(255.0 * 255.0 / std::max((diff * diff).avg(), 1e-10));
}

TEST_F(ConvertOne, ShrunkJpegKeepsFineDetailLikeAWholeDecode) {
    // A JPEG shrunk to a quarter for PNG output is read in one pass and may be decoded at reduced scale;
    // TIFF output decodes it whole. Against a true Lanczos3 of the whole picture, the first must be as
    // good as the second (no moiré in the stripes).
    std::string in = dir.file("chart.jpg");
    fine_detail_chart(1600, 1200).jpegsave(in.c_str(), vips::VImage::option()->set("Q", 95));
    // A gap of 0 switches off the quick averaging that libvips may do before the kernel, so the
    // reference is Lanczos3 from the full-size pixels. It is held in memory because both formats
    // are compared with it.
    vips::VImage reference =
        load(in)
            .resize(0.25, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0))
            .copy_memory();
    ASSERT_EQ(reference.width(), 400);
    double quality[2] = {0, 0};
    const char* formats[2] = {"png", "tiff"};
    for (int i = 0; i < 2; ++i) {
        ConversionSettings s = settings_for(formats[i]);
        s.resize_longer = 400;
        std::string out = dir.file(std::string("chart_out.") + formats[i]);
        ASSERT_TRUE(convert(in, out, s).ok);
        quality[i] = psnr(reference, load(out));
    }
    // The two ways are compared with each other and not with a fixed figure, since the loss of the
    // chart itself is the same for both. Half a dB is allowed as the price of the reduced decode.
    EXPECT_GT(quality[0], quality[1] - 0.5)
        << "shrunk " << quality[0] << " dB, whole " << quality[1] << " dB";
}

TEST_F(ConvertOne, PdfPagesAreNotInterpolated) {
    if (!capability_flags().can_write("pdf")) {
        GTEST_SKIP() << "no PDF writer here";
    }
    std::string in = fixture(quadrants(8, 8), "pixel_art.png");
    std::string out = dir.file("pixel_art.pdf");
    ASSERT_TRUE(convert(in, out, settings_for("pdf")).ok);
    const std::string pdf = testing::read_bytes(out);
    // Finds the picture's dictionary in readable form first. Otherwise a PDF that hides it in a
    // compressed stream would pass the next check without proving anything.
    ASSERT_NE(pdf.find("/Subtype /Image"), std::string::npos);
    EXPECT_EQ(pdf.find("/Interpolate true"), std::string::npos);
}

// The output file's system calls made to fail one at a time, as a full disk, a quota or a failing device
// would: the item fails naming its output and the cause, and leaves nothing under the final name and no
// hidden file, whether the file was written unnamed or under a temporary name.
struct FaultyCall {
    // The replaced calls are lambdas without captures, so what they have to know is kept in static
    // members. They describe one fault at a time.
    static inline std::string call;
    static inline int error = 0;
    static inline bool no_unnamed = false;
    // Sets errno only when the named call is the one to fail, as a real system call would. The
    // caller then returns -1, and the code under test reads the cause from errno.
    static bool now(const char* name) {
        if (call == name) {
            errno = error;
            return true;
        }
        return false;
    }
};

// The faults last as long as the object: the constructor fills the process-wide table and the
// destructor puts the real calls back. Two such objects at once would overwrite each other's
// settings.
class FaultyOutput {
public:
    FaultyOutput(std::string call, int error, bool no_unnamed) {
        FaultyCall::call = std::move(call);
        FaultyCall::error = error;
        FaultyCall::no_unnamed = no_unnamed;
        OutputSystemCalls& c = output_system_calls();
        c.open = [](const char* path, int flags, unsigned mode) {
            // O_TMPFILE consists of several bits, one shared with O_DIRECTORY, so the whole mask
            // is compared. This refusal comes before the "open" fault: with both set, the unnamed
            // attempt gets EOPNOTSUPP and the later open under a temporary name gets the chosen
            // error.
            if (FaultyCall::no_unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
                errno = EOPNOTSUPP;
                return -1;
            }
            return FaultyCall::now("open") ? -1 : system_output_calls().open(path, flags, mode);
        };
        c.write = [](int fd, const void* data, std::size_t size) -> long {
            return FaultyCall::now("write") ? -1 : system_output_calls().write(fd, data, size);
        };
        c.fsync = [](int fd) { return FaultyCall::now("fsync") ? -1 : system_output_calls().fsync(fd); };
        c.close = [](int fd) {
            system_output_calls().close(fd); // the descriptor goes either way, as with a real failure
            return FaultyCall::now("close") ? -1 : 0;
        };
        // linkat gives an unnamed file its name, while renameat2 moves a file from its temporary
        // name to the final one. Which of them is reached depends on no_unnamed, so the table of
        // cases has to pair them accordingly.
        c.linkat = [](int a, const char* b, int d, const char* e, int f) {
            return FaultyCall::now("linkat") ? -1 : system_output_calls().linkat(a, b, d, e, f);
        };
        c.renameat2 = [](int a, const char* b, int d, const char* e, unsigned f) {
            return FaultyCall::now("renameat2") ? -1 : system_output_calls().renameat2(a, b, d, e, f);
        };
    }
    ~FaultyOutput() { output_system_calls() = system_output_calls(); }
};

// A disk that syncs slowly holds up only the item whose file it syncs: the sync and the naming come after
// the library's hold, so another worker's failed item gets its repeat (which needs every hold released)
// and its own message meanwhile.
struct SlowSync {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    // Both flags only go from false to true, so the first SlowSync in a process is the one that
    // holds a sync back. They are read and written under the mutex.
    static inline bool syncing = false;
    static inline bool released = false;
    SlowSync() {
        output_system_calls().fsync = [](int fd) {
            {
                // The hook announces that a sync has begun and then waits for the release. The
                // inner block ends before the real fsync, so the mutex is not held during it and
                // other threads can still use the flags.
                std::unique_lock lock(mutex);
                syncing = true;
                changed.notify_all();
                changed.wait(lock, [] { return released; });
            }
            return ::fsync(fd);
        };
    }
    ~SlowSync() {
        // Lets a waiting sync go before the table is restored, or its thread would stay blocked
        // with nobody left to wake it.
        release();
        output_system_calls() = system_output_calls();
    }
    static void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    static bool wait_syncing() {
        std::unique_lock lock(mutex);
        // Returns false after 60 seconds, so a conversion that never reaches its sync fails the
        // test instead of hanging it.
        return changed.wait_for(lock, std::chrono::seconds(60), [] { return syncing; });
    }
};

TEST_F(ConvertOne, AFailingItemIsNotHeldUpByAnotherItemsSlowSync) {
    const std::string good = fixture(gradient(300, 200), "good.png");
    // A scan that still reaches its end marker but holds a restart marker where the file has none: the
    // decoder's complaint fails the item inside the library's work, and its message needs a repeat alone.
    std::string jpeg = testing::read_bytes(fixture(gradient(300, 200), "source.jpg"));
    // 200 bytes past the start-of-scan marker lies within the compressed picture data, so the
    // headers stay valid and decoding begins normally.
    const std::size_t scan = jpeg.find("\xFF\xDA") + 200;
    jpeg[scan] = '\xFF';
    jpeg[scan + 1] = '\xD5';
    const std::string damaged = dir.file("damaged.jpg");
    testing::write_bytes(damaged, jpeg);

    SlowSync slow;
    auto writing = std::async(std::launch::async, [&] {
        return convert_one_file(good, dir.file("good-out.png"), settings_for("png"), not_stopped);
    });
    // The damaged item starts only when the good one is known to be inside its sync. Otherwise it
    // might finish before there is anything to be held up by.
    ASSERT_TRUE(SlowSync::wait_syncing());
    auto failing = std::async(std::launch::async, [&] {
        return testing::message_of([&] {
            convert_one_file(damaged, dir.file("damaged-out.png"), settings_for("png"), not_stopped);
        });
    });
    // Deadlock guard only: with the sync under the hold the failing item would wait for the release.
    const bool finished = failing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Released before the results are fetched: writing.get() waits for the very sync that is let
    // go here. The outcome is already stored in `finished`, so the release cannot affect it.
    SlowSync::release();
    EXPECT_TRUE(finished) << "the failing item waited for another item's sync";
    EXPECT_TRUE(failing.get().starts_with("图像数据损坏"));
    EXPECT_TRUE(writing.get().ok);
}

TEST_F(ConvertOne, EveryFailingOutputCallFailsTheItemAndLeavesNothing) {
    struct Case {
        const char* call;
        int error;
        bool no_unnamed; // the file system has no unnamed files: a hidden temporary name instead
        const char* cause;
    };
    // Running out of space and exceeding a quota share one cause text, and a device error has
    // another. linkat appears only with unnamed files, renameat2 and open only with a temporary
    // name, and write, fsync and close fail in both ways of writing.
    const std::vector<Case> cases = {
        {"write", ENOSPC, false, "磁盘空间不足"},  {"write", EDQUOT, false, "磁盘空间不足"},
        {"write", EIO, false, "磁盘读写错误"},     {"write", ENOSPC, true, "磁盘空间不足"},
        {"fsync", EIO, false, "磁盘读写错误"},     {"fsync", ENOSPC, true, "磁盘空间不足"},
        {"close", EIO, true, "磁盘读写错误"},      {"close", EDQUOT, false, "磁盘空间不足"},
        {"linkat", ENOSPC, false, "磁盘空间不足"}, {"linkat", EIO, false, "磁盘读写错误"},
        {"renameat2", EIO, true, "磁盘读写错误"},  {"renameat2", EDQUOT, true, "磁盘空间不足"},
        {"open", EIO, true, "磁盘读写错误"},
    };
    const std::string in = fixture(gradient(64, 48), "in.png");
    // Takes the "/x" off again to get the path of a folder of its own, apart from the input, so
    // that it can be checked for being empty.
    const std::string folder = dir.file("out/x").substr(0, dir.file("out/x").size() - 2);
    std::filesystem::create_directories(folder);
    for (const std::string fmt : {"jpg", "png"}) {
        for (const Case& c : cases) {
            const std::string what =
                fmt + " " + c.call + " " + std::to_string(c.error) + (c.no_unnamed ? " named" : " unnamed");
            const std::string out = folder + "/in." + fmt;
            std::string message;
            {
                // The faulty calls are gone at the end of this block, so the checks below and the
                // next round start with the real ones.
                FaultyOutput faulty(c.call, c.error, c.no_unnamed);
                message =
                    testing::message_of([&] { convert_one_file(in, out, settings_for(fmt), not_stopped); });
            }
            EXPECT_NE(message.find("无法写入“" + out + "”：" + c.cause), std::string::npos)
                << what << ": " << message;
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << what << ": nothing named, nothing hidden";
            // Starting each case with a new folder keeps a leftover from one failure from being
            // blamed on the next case.
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
        }
    }
    // And with the calls back, the same conversion works.
    EXPECT_TRUE(convert_one_file(in, folder + "/in.jpg", settings_for("jpg"), not_stopped).ok);
}

// An icon made from a small drawing has its large entries drawn at their size, not enlarged from the
// small rendering: the 256-pixel entry matches the drawing rendered directly at 256 pixels.
TEST_F(ConvertOne, IconEntriesOfADrawingAreDrawnAtTheirSize) {
    const std::string shapes = R"(<circle cx="8" cy="8" r="6" fill="none" stroke="#036" stroke-width="1"/>)"
                               R"(<path d="M2 14 L14 2" stroke="#c00" stroke-width="0.5"/>)";
    const std::string in = dir.file("small.svg");
    testing::write_bytes(in, R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)" + shapes +
                                 "</svg>");
    const std::string direct = dir.file("direct.svg");
    // The same shapes in the same 16-unit view box, drawn on 256 pixels, so each unit covers 16
    // pixels. This is what the large entry should look like if the drawing is scaled and not its
    // pixels.
    testing::write_bytes(direct, R"(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" )"
                                 R"(viewBox="0 0 16 16">)" +
                                     shapes + "</svg>");
    const vips::VImage reference = try_render_svg_builtin(direct);
    ConversionSettings s = settings_for("ico");
    s.options.set("sizes", std::vector<int>{16, 256});
    const std::string out = dir.file("small.ico");
    ASSERT_TRUE(convert(in, out, s).ok);
    std::vector<IcoEntry> entries = read_ico(out);
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(entries[1].image.width(), 256);
    ASSERT_EQ(entries[1].image.bands(), reference.bands());
    // 40 dB allows a mean square difference of about 6.5, room for small rounding differences. A
    // 16-pixel rendering enlarged sixteen times blurs these thin lines far beyond that.
    EXPECT_GE(psnr(reference, entries[1].image), 40.0);
    EXPECT_EQ(entries[0].image.width(), 16);
}

// A GIF whose image data stops without its end-of-information code (with or without a clear code at its
// start) is drawn whole, as every viewer draws it: white here, not white with black where the last code was.
TEST_F(ConvertOne, GifWithoutItsEndCodeIsDrawnWhole) {
    // 3×3 and 16×16 white pictures, two-colour palette (black, white), LZW minimum code size 2.
    const std::string head3 = std::string("GIF89a\x03\x00\x03\x00\x80\x00\x00", 13) +
                              std::string("\x00\x00\x00\xff\xff\xff", 6) +
                              std::string("\x2c\x00\x00\x00\x00\x03\x00\x03\x00\x00\x02", 11);
    const std::string head16 = std::string("GIF89a\x10\x00\x10\x00\x80\x00\x00", 13) +
                               std::string("\x00\x00\x00\xff\xff\xff", 6) +
                               std::string("\x2c\x00\x00\x00\x00\x10\x00\x10\x00\x00\x02", 11);
    struct Case {
        const char* name;
        std::string bytes;
        int side;
    } cases[] = {
        {"whole.gif", head3 + std::string("\x03\x8c\x7f\x05\x00\x3b", 6), 3},
        {"no-eoi.gif", head3 + std::string("\x02\x8c\x7f\x00\x3b", 5), 3},
        {"no-clear-and-eoi.gif", head3 + std::string("\x02\xf1\x0f\x00\x3b", 5), 3},
        {"no-eoi-16.gif",
         head16 + std::string("\x0d\x8c\x8f\xa9\xcb\xed\x0f\xa3\x9c\xb4\xda\x8b\xb3\x3e\x00\x3b", 16), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(c.name);
        testing::write_bytes(in, c.bytes);
        const std::string out = dir.file("drawn.png");
        ASSERT_TRUE(convert(in, out, settings_for("png")).ok);
        const vips::VImage img = load(out);
        EXPECT_EQ(img.width(), c.side);
        // The minimum runs over all pixels and bands, so a single black pixel where the data stops
        // would bring it to 0.
        EXPECT_EQ(img.min(), 255) << "white everywhere";
    }
}

} // namespace
} // namespace chenglan
