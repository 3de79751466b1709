#include "base/fs_utils.h"
#include "convert/convert_one.h"
#include "convert/formats.h"
#include "convert/read_plan.h"
#include "imaging/jpeg_reduce.h"
#include "imaging/lanczos_reduce.h"
#include "support/test_support.h"

#include <vips/vips8>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace chenglan {
namespace {

using vips::VImage;

// Photo-like pixels: a gradient, soft blobs, grain, and a strip of fine stripes near the top, where a
// resampler's geometry or filter shows first.
VImage photo(int width, int height, int bands, int seed) {
    VImage xyz = VImage::xyz(width, height);
    VImage x = xyz.extract_band(0);
    VImage y = xyz.extract_band(1);
    VImage t = x * (0.6 / width) + y * (0.4 / height);
    VImage blobs = VImage::gaussnoise(width / 16 + 2, height / 16 + 2,
                                      VImage::option()->set("sigma", 40.0)->set("seed", seed))
                       .resize(16, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC))
                       .extract_area(0, 0, width, height) -
                   128;
    VImage grain =
        VImage::gaussnoise(width, height, VImage::option()->set("sigma", 8.0)->set("seed", seed + 1)) - 128;
    VImage stripes = ((x.cast(VIPS_FORMAT_INT) % 3) < 1).ifthenelse(60.0, -60.0);
    VImage base = t * 180 + 40 + blobs + grain + (y < height / 8).ifthenelse(stripes, 0.0);
    std::vector<VImage> channels{base, base * 0.8 + 30, (base - 20) * 1.1};
    VImage img = bands == 3 ? VImage::bandjoin(channels) : base;
    return img.cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation",
                                    bands == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

VImage load(const std::string& path) {
    return VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_RANDOM));
}

// The careful reference of bench/quality.cpp: the whole picture decoded, turned upright, Lanczos3 in double
// precision (no box shrink first, and scaled up so that the library's rounding between its passes does
// not show) to the size given, rounded and clipped as a writer stores it.
VImage reference(const std::string& path, int width, int height) {
    VImage upright = load(path).autorot().cast(VIPS_FORMAT_DOUBLE) * 1024;
    return (upright
                .resize(static_cast<double>(width) / upright.width(),
                        VImage::option()
                            ->set("vscale", static_cast<double>(height) / upright.height())
                            ->set("kernel", VIPS_KERNEL_LANCZOS3)
                            ->set("gap", 0.0))
                .extract_area(0, 0, width, height) /
            1024)
        .round(VIPS_OPERATION_ROUND_RINT)
        .cast(VIPS_FORMAT_UCHAR)
        .cast(VIPS_FORMAT_DOUBLE);
}

double psnr(const VImage& reference, const VImage& picture) {
    VImage diff = reference - picture.cast(VIPS_FORMAT_DOUBLE);
    const double mse = (diff * diff).avg();
    return mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
}

class JpegReduce : public ::testing::Test {
protected:
    void SetUp() override { testing::ensure_core_started(); }
    void TearDown() override { allow_reducing_here(true); }

    std::string jpeg(const VImage& img, const std::string& name, const std::string& options) {
        const std::string path = dir.file(name);
        img.write_to_file((path + options).c_str());
        return path;
    }

    testing::ScratchDir dir;
    std::atomic<bool> not_stopped{false};
};

// The kernel alone against libvips' Lanczos3 in double precision: same geometry, same edges, same
// weights, to within the rounding of single precision.
TEST_F(JpegReduce, KernelMatchesTheLibrarysLanczos3) {
    struct Case {
        int in_width, in_height, out_width, out_height, bands;
    };
    const Case cases[] = {
        {400, 300, 160, 120, 3}, // the main job's 2.5
        {401, 299, 160, 119, 1}, // odd sizes, grey
        {333, 50, 333, 20, 3},   // one side kept
        {800, 64, 100, 8, 3},    // the largest scale taken
        {37, 23, 5, 3, 3},       // a handful of pixels, most taps beyond an edge
        {1000, 3, 400, 1, 1},    // a single output row
        {1024, 64, 600, 37, 1},  // grey, a whole number of blocks wide: the taps reach past the row
        {257, 255, 256, 254, 3}, // barely smaller
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_width) + "x" + std::to_string(c.in_height) + " → " +
                     std::to_string(c.out_width) + "x" + std::to_string(c.out_height));
        VImage in = photo(c.in_width, c.in_height, c.bands, 7).copy_memory();
        std::vector<unsigned char> out(static_cast<std::size_t>(c.out_width * c.out_height * c.bands), 0);
        LanczosReducer reducer(c.in_width, c.in_height, c.bands, c.out_width, c.out_height, out.data(),
                               static_cast<std::size_t>(c.out_width * c.bands));
        const auto* pixels = static_cast<const unsigned char*>(in.data());
        for (int y = 0; y < c.in_height; ++y) {
            EXPECT_FALSE(reducer.finished());
            reducer.add_row(pixels + static_cast<std::size_t>(y * c.in_width * c.bands));
        }
        ASSERT_TRUE(reducer.finished());
        VImage ours(vips_image_new_from_memory_copy(out.data(), out.size(), c.out_width, c.out_height,
                                                    c.bands, VIPS_FORMAT_UCHAR));
        // libvips 8.14 rounds a double picture's reduction to whole numbers after each pass: on values
        // 1024 times as large that rounding no longer shows.
        VImage theirs = (in.cast(VIPS_FORMAT_DOUBLE) * 1024)
                            .resize(static_cast<double>(c.out_width) / c.in_width,
                                    VImage::option()
                                        ->set("vscale", static_cast<double>(c.out_height) / c.in_height)
                                        ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                        ->set("gap", 0.0))
                            .extract_area(0, 0, c.out_width, c.out_height);
        theirs =
            (theirs / 1024).round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR).cast(VIPS_FORMAT_DOUBLE);
        VImage diff = (theirs - ours.cast(VIPS_FORMAT_DOUBLE)).abs();
        EXPECT_LE(diff.max(), 1.0);
        EXPECT_LT(diff.avg(), 0.02) << "more than a few samples fell on the other side of a half";
    }
}

// The reduction here against the library's way on a table of pictures, both measured against the careful
// reference: never worse. What it does not read goes the library's way.
TEST_F(JpegReduce, ReductionHereIsAsCloseToTheReferenceAsTheLibrarysWay) {
    VImage turned =
        photo(800, 600, 3, 11).icc_transform("srgb", VImage::option()->set("input_profile", "srgb"));
    turned = turned.cast(VIPS_FORMAT_UCHAR).copy();
    turned.set(VIPS_META_ORIENTATION, 6);
    VImage left = photo(999, 601, 3, 12);
    left.set(VIPS_META_ORIENTATION, 8);
    VImage cmyk =
        photo(600, 400, 3, 13).icc_transform("cmyk", VImage::option()->set("input_profile", "srgb"));
    struct Case {
        const char* name;
        std::string in;
        long long longer;
        bool here;
    };
    const Case cases[] = {
        {"4:4:4 at 2.5", jpeg(photo(1000, 750, 3, 1), "full.jpg", "[Q=90]"), 400, true},
        {"4:2:0, odd size", jpeg(photo(1001, 667, 3, 2), "half.jpg", "[Q=85,subsample-mode=on]"), 400, true},
        {"grey", jpeg(photo(900, 600, 1, 3), "grey.jpg", "[Q=90]"), 360, true},
        {"progressive", jpeg(photo(800, 600, 3, 4), "progressive.jpg", "[Q=90,interlace]"), 300, true},
        {"restart markers", jpeg(photo(800, 600, 3, 5), "restart.jpg", "[Q=90,restart-interval=3]"), 300,
         true},
        {"turned by EXIF, with a profile", jpeg(turned, "turned.jpg", "[Q=90]"), 300, true},
        {"4:2:0, odd size, turned a quarter the other way",
         jpeg(left, "left.jpg", "[Q=85,subsample-mode=on]"), 420, true},
        {"the decoder scales by 4 first", jpeg(photo(1600, 1200, 3, 6), "shrink.jpg", "[Q=90]"), 150, true},
        {"barely smaller", jpeg(photo(640, 480, 3, 8), "barely.jpg", "[Q=90]"), 639, true},
        {"beyond the filter's reach after the decoder's 1/8",
         jpeg(photo(3200, 160, 3, 9), "far.jpg", "[Q=90]"), 40, false},
        {"CMYK", jpeg(cmyk, "cmyk.jpg", "[Q=90]"), 240, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionSettings settings;
        settings.fmt = "jpg";
        settings.resize_longer = c.longer;
        VImage outputs[2];
        for (bool here : {true, false}) {
            allow_reducing_here(here);
            const std::string out = dir.file(here ? "here.jpg" : "library.jpg");
            std::filesystem::remove(out);
            const std::uint64_t before = reduced_here_count();
            ASSERT_TRUE(convert_one_file(c.in, out, settings, not_stopped).ok);
            EXPECT_EQ(reduced_here_count() - before, here && c.here ? 1u : 0u);
            outputs[here ? 0 : 1] = load(out);
        }
        const VImage& here = outputs[0];
        const VImage& library = outputs[1];
        ASSERT_EQ(here.width(), library.width());
        ASSERT_EQ(here.height(), library.height());
        ASSERT_EQ(here.bands(), library.bands());
        EXPECT_EQ(here.get_typeof(VIPS_META_EXIF_NAME) != 0, library.get_typeof(VIPS_META_EXIF_NAME) != 0);
        EXPECT_EQ(here.get_typeof(VIPS_META_ICC_NAME) != 0, library.get_typeof(VIPS_META_ICC_NAME) != 0);
        if (here.get_typeof(VIPS_META_ORIENTATION) != 0) {
            EXPECT_EQ(here.get_int(VIPS_META_ORIENTATION), 1);
        }
        if (load(c.in).interpretation() == VIPS_INTERPRETATION_CMYK) {
            continue; // the reference below is made for RGB and grey
        }
        VImage ref = reference(c.in, here.width(), here.height());
        const double ours = psnr(ref, here);
        const double theirs = psnr(ref, library);
        EXPECT_GE(ours, theirs) << ours << " dB against the library's " << theirs << " dB";
        EXPECT_GT(ours, 35.0);
    }
}

// Damage inside a scan is found by the decoder; the item then fails with the words the library's reading
// gives it, as when nothing is reduced here. A harmless quirk converts either way.
TEST_F(JpegReduce, DecoderComplaintsEndAsTheLibrarysWayEnds) {
    const std::string good = testing::read_bytes(jpeg(photo(800, 600, 3, 21), "good.jpg", "[Q=90]"));
    std::string inside = good;
    const std::size_t scan = good.find("\xFF\xDA") + 400;
    inside[scan] = '\xFF';
    inside[scan + 1] = '\xD5'; // a restart marker where the file has none
    const std::size_t dqt = good.find("\xFF\xDB");
    const std::string stray = good.substr(0, dqt) + std::string(3, '\0') + good.substr(dqt);
    struct Case {
        const char* name;
        std::string bytes;
        bool converts;
    };
    const Case cases[] = {{"marker-inside.jpg", inside, false},
                          {"cut-short.jpg", good.substr(0, good.size() * 2 / 3), false},
                          {"stray-bytes.jpg", stray, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(c.name);
        testing::write_bytes(in, c.bytes);
        ConversionSettings settings;
        settings.fmt = "jpg";
        settings.resize_longer = 300;
        std::string messages[2];
        for (bool here : {true, false}) {
            allow_reducing_here(here);
            const std::string out = dir.file("out.jpg");
            std::filesystem::remove(out);
            const std::uint64_t before = reduced_here_count();
            messages[here ? 0 : 1] =
                testing::message_of([&] { convert_one_file(in, out, settings, not_stopped); });
            EXPECT_EQ(reduced_here_count(), before);
            EXPECT_EQ(std::filesystem::exists(out), c.converts);
        }
        EXPECT_EQ(messages[0], messages[1]);
        EXPECT_EQ(messages[0] == "(no failure)", c.converts) << messages[0];
    }
}

// The reduced picture is held whole until it is written: a writer that streams must not make it free.
TEST_F(JpegReduce, ThePictureReducedHereCountsInTheItemsMemory) {
    const std::string path = jpeg(photo(1000, 750, 3, 41), "count.jpg", "[Q=90]");
    const VImage header =
        VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    ConversionSettings settings;
    settings.fmt = "png";
    settings.resize_longer = 400;
    const ReadPlan here = plan_read(header, settings, format_spec(settings.fmt), true);
    allow_reducing_here(false);
    const ReadPlan library = plan_read(header, settings, format_spec(settings.fmt), true);
    EXPECT_TRUE(here.reduced_here);
    EXPECT_FALSE(library.reduced_here);
    EXPECT_EQ(here.memory, library.memory + 400 * 300 * 3);
}

TEST_F(JpegReduce, OutcomesOfTheDecoderItself) {
    const std::string path = jpeg(photo(400, 300, 3, 31), "direct.jpg", "[Q=90]");
    const InputFile file(path);
    const JpegReduction how{400, 300, 3, 1, 160, 120};
    std::atomic<bool> stopped{true};
    EXPECT_EQ(reduce_jpeg(file, how, stopped).outcome, JpegReduced::STOPPED);
    JpegReduceResult done = reduce_jpeg(file, how, not_stopped);
    ASSERT_EQ(done.outcome, JpegReduced::DONE);
    EXPECT_EQ(done.image.width(), 160);
    EXPECT_EQ(done.image.height(), 120);
    EXPECT_EQ(done.image.interpretation(), VIPS_INTERPRETATION_sRGB);
    // Another size than the plan was made for: the file changed in between.
    EXPECT_EQ(reduce_jpeg(file, JpegReduction{400, 301, 3, 1, 160, 120}, not_stopped).outcome,
              JpegReduced::FAILED);
    // Grey asked of a colour picture: left to the library.
    EXPECT_EQ(reduce_jpeg(file, JpegReduction{400, 300, 1, 1, 160, 120}, not_stopped).outcome,
              JpegReduced::NOT_TAKEN);
    // Cut short: the decoder reaches the end of the file inside the scan.
    const std::string bytes = testing::read_bytes(path);
    testing::write_bytes(dir.file("cut.jpg"), bytes.substr(0, bytes.size() / 2));
    const InputFile cut(dir.file("cut.jpg"));
    EXPECT_EQ(reduce_jpeg(cut, how, not_stopped).outcome, JpegReduced::FAILED);
}

} // namespace
} // namespace chenglan
