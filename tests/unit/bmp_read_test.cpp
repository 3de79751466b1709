/*
 * Builds BMP files byte by byte and checks what the raster opener makes of them: the right pixels
 * for each stored layout, a message in Chinese for headers it refuses, and a full conversion of a
 * picture of 432 million pixel bytes. A small description struct turns into file bytes, a test
 * writes these to a scratch folder, and the opener or the converter reads them back from disk. Its
 * defaults form a valid picture, so a test states just the fields it changes. The core has to be
 * started before an image is opened, which the fixture does ahead of each test.
 */
#include "base/fs_utils.h"
#include "base/job_types.h"
#include "convert/convert_one.h"
#include "image_input/bmp_read.h"
#include "image_input/image_open.h"
#include "imaging/vips_call.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace chenglan {
namespace {

using testing::message_of;

void put(std::string& out, std::uint32_t value, int bytes) {
    out += testing::le(value, bytes);
}

// The defaults describe an uncompressed 2×2 picture of 24 bits. The tests fill this with
// designated initialisers, which C++ accepts in declaration order alone, so moving a member breaks
// their tables.
struct Bmp {
    int width = 2;
    int height = 2; // negative: rows from the top
    int bits = 24;
    std::uint32_t compression = 0;
    std::uint32_t info_size = 40;
    std::vector<std::uint32_t> masks = {};   // after a 40-byte header
    std::vector<std::uint32_t> palette = {}; // 0x00RRGGBB
    std::string pixels = {};                 // as stored
    std::int64_t offset_shift = 0;           // moves the pixel data's stated offset

    // The info header is built first because the file header states sizes that depend on it. With
    // the defaults and 16 pixel bytes the file is 14 + 40 + 16 = 70 bytes long and its pixel data
    // starts at 54.
    std::string bytes() const {
        std::string info;
        put(info, info_size, 4);
        // The casts keep the bit pattern of a negative number: a height of -2 is stored as
        // 0xFFFFFFFE, which is how a BMP says that its rows run from the top.
        put(info, static_cast<std::uint32_t>(width), 4);
        put(info, static_cast<std::uint32_t>(height), 4);
        put(info, 1, 2);
        put(info, static_cast<std::uint32_t>(bits), 2);
        put(info, compression, 4);
        put(info, static_cast<std::uint32_t>(pixels.size()), 4);
        put(info, 2835, 4);
        put(info, 2835, 4);
        put(info, static_cast<std::uint32_t>(palette.size()), 4);
        put(info, 0, 4);
        // The fields above fill 40 bytes. A longer header gets zeros behind them, so a size of 56
        // leaves bytes 40 to 55 zero for the layout test to fill with masks.
        info.resize(info_size, '\0');
        // Masks and palette go in after the resize, so they land behind the header and still count
        // in info.size(). Three masks after 40 bytes put the pixel data at 14 + 52 = 66.
        for (std::uint32_t mask : masks) {
            put(info, mask, 4);
        }
        for (std::uint32_t colour : palette) {
            put(info, colour, 4);
        }
        std::string file = "BM";
        put(file, static_cast<std::uint32_t>(14 + info.size() + pixels.size()), 4);
        put(file, 0, 4);
        // The sum is made in signed 64 bits so that the shift may also be negative. Just the
        // stated offset moves, not the pixels: a shift of 1000 states 1054 in a file of 70 bytes.
        put(file, static_cast<std::uint32_t>(14 + static_cast<std::int64_t>(info.size()) + offset_shift), 4);
        return file + info + pixels;
    }
};

std::vector<double> px(const vips::VImage& img, int x, int y) {
    return img.getpoint(x, y);
}

class BmpRead : public ::testing::Test {
protected:
    void SetUp() override { testing::ensure_core_started(); }
    testing::ScratchDir dir;
    std::string write(const std::string& name, const Bmp& bmp) {
        const std::string path = dir.file(name);
        testing::write_bytes(path, bmp.bytes());
        return path;
    }
};

// Each layout a writer may choose, 2×2: top-left red, top-right green, bottom-left blue, bottom-right white.
TEST_F(BmpRead, EveryLayoutGivesThePixelsItStores) {
    const std::vector<double> red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    // The position is the index used in the palette cases: 2 is blue and 3 is white. In the 4-bit
    // case one byte holds two pixels, the left one in the high half, so 0x23 is blue then white.
    const std::vector<std::uint32_t> four_colours{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    // Bottom row first: blue, white; then red, green. Rows padded to four bytes.
    const std::string bgr_rows =
        std::string("\xFF\0\0\xFF\xFF\xFF\0\0", 8) + std::string("\0\0\xFF\0\xFF\0\0\0", 8);
    // The run-length case is read in pairs of count and index: 1×2, 1×3, then 0 0 ends the row,
    // 1×0, 1×1, and 0 1 ends the picture. The 16-bit pixels are stored low byte first, so 00 F8 is
    // 0xF800, pure red.
    struct Case {
        const char* name;
        Bmp bmp;
        bool alpha;
    } cases[] = {
        {"24-bit bottom-up", {.pixels = bgr_rows}, false},
        {"24-bit top-down",
         {.height = -2,
          .pixels = std::string("\0\0\xFF\0\xFF\0\0\0", 8) + std::string("\xFF\0\0\xFF\xFF\xFF\0\0", 8)},
         false},
        {"8-bit palette",
         {.bits = 8, .palette = four_colours, .pixels = std::string("\2\3\0\0\0\1\0\0", 8)},
         false},
        {"4-bit palette",
         {.bits = 4, .palette = four_colours, .pixels = std::string("\x23\0\0\0\x01\0\0\0", 8)},
         false},
        {"8-bit run-length",
         {.bits = 8,
          .compression = 1,
          .palette = four_colours,
          .pixels = std::string("\1\2\1\3\0\0\1\0\1\1\0\1", 12)},
         false},
        {"16-bit 565 fields",
         {.bits = 16,
          .compression = 3,
          .masks = {0xF800, 0x07E0, 0x001F},
          .pixels = std::string("\x1F\0\xFF\xFF\0\xF8\xE0\x07", 8)},
         false},
        {"32-bit fields with alpha",
         {.bits = 32,
          .compression = 3,
          .info_size = 56,
          .masks = {},
          .pixels =
              std::string("\xFF\0\0\xFF\xFF\xFF\xFF\x80", 8) + std::string("\0\0\xFF\xFF\0\xFF\0\xFF", 8)},
         true},
    };
    // A 56-byte header carries its masks inside: red, green, blue, alpha at bytes 40 to 55.
    std::string v3;
    for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) {
        put(v3, mask, 4);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bmp.bytes();
        if (c.bmp.info_size == 56) {
            // The 16 zero bytes left by bytes() are overwritten in place. The length does not
            // change, so the sizes and the offset already written stay true.
            bytes.replace(14 + 40, 16, v3);
        }
        const std::string path = dir.file("layout.bmp");
        testing::write_bytes(path, bytes);
        vips::VImage img = vips_call([&] { return open_raster_unlocked(path); });
        ASSERT_EQ(img.width(), 2);
        ASSERT_EQ(img.height(), 2);
        ASSERT_EQ(img.bands(), c.alpha ? 4 : 3);
        // Drops the alpha band where there is one, so that one set of expected colours serves all
        // the layouts.
        auto rgb = [&](int x, int y) {
            std::vector<double> v = px(img, x, y);
            v.resize(3);
            return v;
        };
        EXPECT_EQ(rgb(0, 0), red);
        EXPECT_EQ(rgb(1, 0), green);
        EXPECT_EQ(rgb(0, 1), blue);
        EXPECT_EQ(rgb(1, 1), white);
        if (c.alpha) {
            EXPECT_EQ(px(img, 1, 1)[3], 128);
            EXPECT_EQ(px(img, 0, 0)[3], 255);
        }
    }
}

TEST_F(BmpRead, HeadersTheReaderCannotTakeAreRefusedInChinese) {
    const std::string rows(16, '\0');
    // A case departs from the valid picture in one respect. Two pixels of three bytes pad to rows
    // of 8, so 16 bytes are due and a file with 9 is cut short. The expected text may be a part of
    // the message.
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"cut inside the header", Bmp{.pixels = rows}.bytes().substr(0, 20), "BMP 文件头不完整"},
        {"unknown info header", Bmp{.info_size = 44, .pixels = rows}.bytes(),
         "不支持的 BMP 信息头（长度 44 字节）"},
        {"no width", Bmp{.width = 0, .pixels = rows}.bytes(), "BMP 的尺寸无效：0×2"},
        {"odd depth", Bmp{.bits = 7, .pixels = rows}.bytes(), "不支持的 BMP 位深：7 位"},
        {"embedded JPEG", Bmp{.compression = 4, .pixels = rows}.bytes(), "不支持内嵌 JPEG 或 PNG 数据的 BMP"},
        {"pixels beyond the end", Bmp{.pixels = rows, .offset_shift = 1000}.bytes(), "像素数据的位置"},
        {"rows cut short", Bmp{.pixels = rows.substr(0, 9)}.bytes(),
         "应有 16 字节像素数据，文件中只有 9 字节"},
        {"palette missing", Bmp{.bits = 8, .pixels = rows}.bytes(), "8 位图像没有调色板"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("refused.bmp");
        testing::write_bytes(path, c.bytes);
        const std::string message =
            message_of([&] { vips_call([&] { return open_raster_unlocked(path); }); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
}

// A 12,000 × 12,000 photo is within the program's limits: its rows are read from the file as they are
// needed, whatever ImageMagick's policy allows. The file is sparse: its header and a hole of zeros.
TEST_F(BmpRead, APictureBeyondImageMagicksPolicyConverts) {
    const int side = 12000;
    Bmp header{.width = side, .height = side};
    std::string bytes = header.bytes();
    // Rounds the row up to a multiple of four: 36,000 bytes is one already, so the file is 54 +
    // 432,000,000 bytes long.
    const std::uint64_t row = (side * 3 + 3) / 4 * 4;
    const std::uint64_t size = bytes.size() + row * side;
    // The header was built without pixels and states a file size of 54. The real size replaces it,
    // low byte first; it fits in 32 bits, so the last shift leaves a single byte.
    bytes.replace(2, 4,
                  std::string{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                              static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24)});
    const std::string path = dir.file("large.bmp");
    testing::write_bytes(path, bytes);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);

    const InputFile file(path);
    const BmpHeader parsed = read_bmp_header(file);
    // The header's own image size field is 0 here, as no pixels were given to the builder, so this
    // number cannot have come from that field.
    EXPECT_EQ(parsed.pixel_bytes(), row * side);
    ConversionSettings settings;
    settings.fmt = "jpg";
    std::atomic<bool> stop{false};
    const std::string out = dir.file("large.jpg");
    ItemResult result =
        convert_one_file(path, out, settings, stop, [](const std::string& taken) { return taken + "x"; });
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    vips::VImage written = vips::VImage::new_from_file(out.c_str());
    EXPECT_EQ(written.width(), side);
    EXPECT_EQ(written.height(), side);
}

} // namespace
} // namespace chenglan
