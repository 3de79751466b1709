// Damaged pixel data fails its item with the decoder's word for it; quirks that cameras and editors
// write still convert. Icons open their largest entry without decoding the others.
#include "base/byte_order.h"
#include "base/job_types.h"
#include "convert/convert_one.h"
#include "image_input/image_open.h"
#include "imaging/gobject_ptr.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <vips/vips8>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace chenglan {
namespace {

using testing::le;
using testing::ScratchDir;

class DecodeDamage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_core_started(); }
    ScratchDir dir;

    std::string convert(const std::string& name) {
        ConversionSettings settings;
        settings.fmt = "png";
        std::atomic<bool> stop{false};
        return testing::message_of(
            [&] { convert_one_file(dir.file(name), dir.file(name + ".out.png"), settings, stop); });
    }
};

std::string encoded(const char* suffix) {
    vips::VImage noise =
        (vips::VImage::gaussnoise(240, 160, vips::VImage::option()->set("mean", 128))
             .bandjoin({vips::VImage::gaussnoise(240, 160), vips::VImage::gaussnoise(240, 160)}))
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_image_write_to_buffer(noise.get_image(), suffix, &buffer, &size, nullptr) != 0) {
        return {};
    }
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// 64 bytes in the middle overwritten, a marker-like pair among them (as a flipped byte often makes).
std::string scrambled_middle(std::string bytes) {
    for (std::size_t i = 0; i < 64; ++i) {
        bytes[bytes.size() / 2 + i] = static_cast<char>((i * 151 + 17) & 0xFF);
    }
    bytes[bytes.size() / 2 + 8] = '\xFF';
    bytes[bytes.size() / 2 + 9] = '\xC4';
    return bytes;
}

std::string zeroed_end(std::string bytes, double from = 2.0 / 3) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(bytes.size()) * from),
              bytes.end(), '\0');
    return bytes;
}

// A PNG chunk (length, type, data) followed by its CRC-32.
std::string with_crc(std::string chunk) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 4; i < chunk.size(); ++i) {
        crc ^= static_cast<unsigned char>(chunk[i]);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    crc ^= 0xFFFFFFFFu;
    for (int shift = 24; shift >= 0; shift -= 8) {
        chunk += static_cast<char>((crc >> shift) & 0xFF);
    }
    return chunk;
}

TEST_F(DecodeDamage, DamagedDataFailsAndCommonQuirksConvert) {
    const std::string jpeg = encoded(".jpg[Q=90]");
    const std::string heic = encoded(".heic");
    const std::string webp = encoded(".webp");
    const std::string png = encoded(".png");
    ASSERT_FALSE(jpeg.empty());
    const std::size_t dqt = jpeg.find("\xFF\xDB");
    const std::size_t idat = png.find("IDAT") - 4;
    const std::string private_chunk = with_crc(std::string("\0\0\0\5prVthello", 13));
    struct Case {
        const char* name;
        std::string bytes;
        bool converts;
    };
    const Case cases[] = {
        {"mid.jpg", scrambled_middle(jpeg), false},
        {"zeroed.jpg", zeroed_end(jpeg), false},
        // The picture's own data ends in zeros; and, after a whole picture, its thumbnail and Exif (written
        // last) are zeroed: the picture converts.
        {"zeroed.heic", heic.empty() ? std::string() : zeroed_end(heic, 1.0 / 3), false},
        {"thumbnail-zeroed.heic", heic.empty() ? std::string() : zeroed_end(heic), true},
        {"zeroed.webp", zeroed_end(webp), false},
        {"mid.png", scrambled_middle(png), false},
        {"stray-bytes.jpg", jpeg.substr(0, dqt) + std::string(3, '\0') + jpeg.substr(dqt), true},
        {"padded.jpg", jpeg + std::string(4096, '\0'), true},
        {"private-chunk.png", png.substr(0, idat) + private_chunk + png.substr(idat), true},
        {"whole.heic", heic, true},
    };
    for (const Case& c : cases) {
        if (c.bytes.empty()) {
            continue; // no HEIC encoder in this build
        }
        testing::write_bytes(dir.file(c.name), c.bytes);
        const std::string message = convert(c.name);
        if (c.converts) {
            EXPECT_EQ(message, "(no failure)") << c.name;
        } else {
            EXPECT_NE(message, "(no failure)") << c.name;
            EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(c.name) + ".out.png"))) << c.name;
        }
    }
    EXPECT_TRUE(convert("mid.jpg").starts_with("图像数据损坏")) << convert("mid.jpg");
    EXPECT_EQ(convert("zeroed.jpg"), "图像数据损坏：JPEG 数据到不了结束标记（文件被截断、覆盖或清零）。");
    // Damage inside a scan that still reaches its end marker: the decoder's own words.
    std::string inside = jpeg;
    const std::size_t scan = jpeg.find("\xFF\xDA") + 200;
    inside[scan] = '\xFF';
    inside[scan + 1] = '\xD5'; // a restart marker where the file has none
    testing::write_bytes(dir.file("restart.jpg"), inside);
    EXPECT_TRUE(convert("restart.jpg").starts_with("图像数据损坏，无法完整解码：VipsJpeg: Corrupt JPEG data"))
        << convert("restart.jpg");
}

// A 16-bit HDR JPEG XL as phones and editors write it: its colour given as an enumerated encoding (P3
// primaries, PQ transfer; no ICC profile), lossy, optionally with alpha and `depth_maps` further channels.
std::string hdr_jpeg_xl(int width, int height, bool alpha, int depth_maps) {
    JxlEncoder* encoder = JxlEncoderCreate(nullptr);
    JxlEncoderUseContainer(encoder, JXL_TRUE);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = static_cast<std::uint32_t>(width);
    info.ysize = static_cast<std::uint32_t>(height);
    info.bits_per_sample = 16;
    info.alpha_bits = alpha ? 16 : 0;
    info.num_extra_channels = static_cast<std::uint32_t>((alpha ? 1 : 0) + depth_maps);
    info.intensity_target = 1000;
    info.uses_original_profile = JXL_FALSE;
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
    colour.primaries = JXL_PRIMARIES_P3;
    colour.transfer_function = JXL_TRANSFER_FUNCTION_PQ;
    bool ok = JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS &&
              JxlEncoderSetColorEncoding(encoder, &colour) == JXL_ENC_SUCCESS;
    for (int c = 0; ok && c < static_cast<int>(info.num_extra_channels); ++c) {
        JxlExtraChannelInfo extra;
        JxlEncoderInitExtraChannelInfo(c == 0 && alpha ? JXL_CHANNEL_ALPHA : JXL_CHANNEL_DEPTH, &extra);
        extra.bits_per_sample = 16;
        ok = JxlEncoderSetExtraChannelInfo(encoder, static_cast<std::size_t>(c), &extra) == JXL_ENC_SUCCESS;
    }
    JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    const std::uint32_t channels = alpha ? 4 : 3;
    const JxlPixelFormat format{channels, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width) * height * channels);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint16_t>(i * 2741);
    }
    ok = ok && JxlEncoderAddImageFrame(frame, &format, pixels.data(), pixels.size() * 2) == JXL_ENC_SUCCESS;
    const JxlPixelFormat one{1, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    std::vector<std::uint16_t> depth(static_cast<std::size_t>(width) * height, 4000);
    for (int c = alpha ? 1 : 0; ok && c < static_cast<int>(info.num_extra_channels); ++c) {
        ok = JxlEncoderSetExtraChannelBuffer(frame, &one, depth.data(), depth.size() * 2,
                                             static_cast<std::uint32_t>(c)) == JXL_ENC_SUCCESS;
    }
    JxlEncoderCloseInput(encoder);
    std::string bytes(1 << 20, '\0');
    auto* next = reinterpret_cast<std::uint8_t*>(bytes.data());
    std::size_t room = bytes.size();
    ok = ok && JxlEncoderProcessOutput(encoder, &next, &room) == JXL_ENC_SUCCESS;
    JxlEncoderDestroy(encoder);
    bytes.resize(ok ? bytes.size() - room : 0);
    return bytes;
}

TEST_F(DecodeDamage, JpegXlSaysWhatItsReaderCannotReadAndNeverCallsThatDamage) {
    if (const std::string missing = testing::missing_writers({"jxl"}); !missing.empty()) {
        GTEST_SKIP() << "not installed here: " << missing;
    }
    const std::string hdr = hdr_jpeg_xl(300, 200, false, 0);
    const std::string with_depth = hdr_jpeg_xl(300, 200, true, 1);
    ASSERT_FALSE(hdr.empty());
    ASSERT_FALSE(with_depth.empty());
    testing::write_bytes(dir.file("hdr.jxl"), hdr);
    testing::write_bytes(dir.file("depth.jxl"), with_depth);
    testing::write_bytes(dir.file("cut.jxl"), hdr.substr(0, hdr.size() / 2));

    // The 16-bit HDR picture is read: 16-bit samples, with the profile libjxl makes of its encoding.
    EXPECT_EQ(convert("hdr.jxl"), "(no failure)");
    const vips::VImage converted = vips::VImage::new_from_file(dir.file("hdr.jxl.out.png").c_str());
    EXPECT_EQ(converted.width(), 300);
    EXPECT_EQ(converted.format(), VIPS_FORMAT_USHORT);
    EXPECT_NE(converted.get_typeof(VIPS_META_ICC_NAME), 0u);
    // Colour, alpha and a depth map are five channels, one more than libvips' reader can ask libjxl for.
    const std::string depth = convert("depth.jxl");
    EXPECT_TRUE(
        depth.starts_with("无法读取：这个 JPEG XL 文件除颜色和透明度外还带有其他通道（如深度图），本机的 "
                          "libvips "))
        << depth;
    EXPECT_TRUE(depth.ends_with("jxlload_source: error JxlDecoderImageOutBufferSize")) << depth;
    // A file that ends early: the reader's words cannot tell it from data libjxl refuses, nor can the item.
    EXPECT_EQ(convert("cut.jxl"), "JPEG XL 数据无法完整解码：文件被截断或损坏，或用了本机 libjxl "
                                  "解不了的编码方式：jxlload_source: error JxlDecoderProcessInput");
}

// A PNG's chunks are followed before decoding: damage up to the end of the image data fails at once with
// its reason; what lies after the image data, and ancillary chunks, stay the decoder's to judge.
TEST_F(DecodeDamage, PngChunksAreCheckedUpToTheEndOfTheImageData) {
    const std::string png = encoded(".png");
    const std::size_t idat = png.find("IDAT") - 4;
    const std::size_t iend = png.find("IEND") - 4;
    std::string bad_idat_crc = png;
    bad_idat_crc[iend - 1] ^= 0x55; // the last byte of the last IDAT's checksum
    std::string bad_private_crc = with_crc(std::string("\0\0\0\5prVthello", 13));
    bad_private_crc.back() ^= 0x55;
    // The first IDAT's deflate stream given a block of the reserved type, its checksum made to match:
    // only the decoder can tell.
    const std::size_t idat_length = be_at(png, idat, 4);
    std::string chunk = png.substr(idat, 8 + idat_length);
    chunk[8 + 2] = '\xFF'; // after the two bytes of the zlib header: final block, type 3
    const std::string rechecked = png.substr(0, idat) + with_crc(chunk) + png.substr(idat + 12 + idat_length);
    const std::string truncated = "图像数据损坏：PNG 文件在图像数据结束前就断了（文件被截断）。";
    const std::string no_end = "(no failure)";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message; // exact, or the start of the decoder's words
    };
    const Case cases[] = {
        {"cut-in-data.png", png.substr(0, idat + 100), truncated},
        {"cut-in-header.png", png.substr(0, 20), truncated},
        {"bad-idat-crc.png", bad_idat_crc,
         "图像数据损坏：PNG 的 IDAT 数据块校验和（CRC）错误（文件被改写或损坏）。"},
        {"no-iend.png", png.substr(0, iend), no_end},
        {"bad-private-crc.png", png.substr(0, idat) + bad_private_crc + png.substr(idat), no_end},
        {"rechecked.png", rechecked, "图像数据损坏，无法完整解码："},
    };
    for (const Case& c : cases) {
        testing::write_bytes(dir.file(c.name), c.bytes);
        const std::string message = convert(c.name);
        EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
    }
}

TEST_F(DecodeDamage, StrayBytesBetweenSegmentsAreTheOnlyHarmlessJpegWarning) {
    EXPECT_TRUE(
        is_harmless_jpeg_warning("VipsJpeg: Corrupt JPEG data: 3 extraneous bytes before marker 0xdb"));
    EXPECT_TRUE(
        is_harmless_jpeg_warning("VipsJpeg: Corrupt JPEG data: 1 extraneous bytes before marker 0xd9"));
    EXPECT_FALSE(
        is_harmless_jpeg_warning("VipsJpeg: Corrupt JPEG data: 9 extraneous bytes before marker 0xd3"));
    EXPECT_FALSE(is_harmless_jpeg_warning("VipsJpeg: Corrupt JPEG data: premature end of data segment"));
    EXPECT_FALSE(is_harmless_jpeg_warning("VipsJpeg: Corrupt JPEG data: bad Huffman code"));
}

std::string png_of(int side, double red) {
    vips::VImage img = (vips::VImage::black(side, side, vips::VImage::option()->set("bands", 4)) +
                        std::vector<double>{red, 0, 0, 255})
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return std::string(blob_view(BlobPtr(img.pngsave_buffer())));
}

std::string icon_file(const std::vector<std::string>& entries, const std::vector<int>& sides) {
    std::string ico = std::string("\0\0\1\0", 4) + le(static_cast<unsigned>(entries.size()), 2);
    unsigned offset = 6 + 16 * static_cast<unsigned>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ico += le(static_cast<unsigned>(sides[i] & 0xFF), 1) + le(static_cast<unsigned>(sides[i] & 0xFF), 1) +
               le(0, 2) + le(1, 2) + le(32, 2) + le(static_cast<unsigned>(entries[i].size()), 4) +
               le(offset, 4);
        offset += static_cast<unsigned>(entries[i].size());
    }
    for (const std::string& entry : entries) {
        ico += entry;
    }
    return ico;
}

TEST_F(DecodeDamage, IconsOpenTheirLargestEntryAloneAndHugeDirectoriesAreRefused) {
    // 200 small entries and one large one in the middle: only the large one is decoded.
    std::vector<std::string> entries;
    std::vector<int> sides;
    for (int i = 0; i < 200; ++i) {
        entries.push_back(png_of(i == 120 ? 64 : 16, i == 120 ? 200 : 10));
        sides.push_back(i == 120 ? 64 : 16);
    }
    testing::write_bytes(dir.file("many.ico"), icon_file(entries, sides));
    const auto start = std::chrono::steady_clock::now();
    vips::VImage icon = open_image_any(dir.file("many.ico"));
    EXPECT_EQ(icon.width(), 64);
    EXPECT_EQ(icon.getpoint(3, 3)[0], 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    entries.assign(MAX_ICON_ENTRIES + 1, png_of(16, 10));
    sides.assign(entries.size(), 16);
    testing::write_bytes(dir.file("crowded.ico"), icon_file(entries, sides));
    EXPECT_EQ(testing::message_of([&] { open_image_any(dir.file("crowded.ico")); }),
              "图标文件列出 257 个图标，超过上限 256 个，不像是真实的图标文件。");

    // A bitmap entry (colour rows and a transparency mask, bottom-up) opens through the icon reader.
    std::string dib = le(40, 4) + le(4, 4) + le(8, 4) + le(1, 2) + le(32, 2) + le(0, 4) + le(0, 4) +
                      le(0, 4) + le(0, 4) + le(0, 4) + le(0, 4);
    for (int i = 0; i < 16; ++i) {
        dib += std::string("\x10\x20\xF0\xFF", 4); // BGRA: red-ish, opaque
    }
    dib += std::string(16, '\0'); // mask: every pixel shown
    testing::write_bytes(dir.file("bitmap.ico"), icon_file({png_of(2, 5), dib}, {2, 4}));
    vips::VImage bitmap = open_image_any(dir.file("bitmap.ico"));
    EXPECT_EQ(bitmap.width(), 4);
    EXPECT_EQ(bitmap.height(), 4);
    EXPECT_GT(bitmap.getpoint(1, 1)[0], 200);

    // A bitmap entry whose header claims a picture its bytes cannot hold is refused before any decoder
    // allocates for it.
    std::string bomb = le(40, 4) + le(16000, 4) + le(32000, 4) + le(1, 2) + le(32, 2) + le(0, 4) + le(0, 4) +
                       le(0, 4) + le(0, 4) + le(0, 4) + le(0, 4) + std::string(64, '\x7F');
    testing::write_bytes(dir.file("bomb.ico"), icon_file({png_of(2, 5), bomb}, {2, 0}));
    EXPECT_TRUE(testing::message_of([&] {
                    open_image_any(dir.file("bomb.ico"));
                }).starts_with("图像数据损坏：图标中的图片数据不完整"));
}

// The picture a conversion takes must be whole: GIF, WEBP and icons cut short, zeroed or grown fail with
// their reason instead of coming out with whatever part the decoder got.
TEST_F(DecodeDamage, CutZeroedOrGrownGifWebpAndIconsFailWithTheirReason) {
    const std::string gif = encoded(".gif");
    const std::string webp = encoded(".webp");
    ASSERT_FALSE(gif.empty());
    ASSERT_FALSE(webp.empty());
    const std::string garbage = "\x13\x88\xF1\x07\xAA\x55\x00\x91\x3C\xE2";
    const std::string large = png_of(64, 200);
    const std::string icon = icon_file({png_of(16, 10), large}, {16, 64});
    struct Case {
        const char* name;
        std::string bytes;
        const char* message; // the start of it; nullptr: converts
    };
    const Case cases[] = {
        {"whole.gif", gif, nullptr},
        {"cut.gif", gif.substr(0, gif.size() * 3 / 5),
         "图像数据损坏：GIF 文件在第一张图片的数据结束之前就结束了"},
        {"zeroed.gif", zeroed_end(gif, 0.6), "图像数据损坏：GIF 第一张图片的数据只有"},
        {"grown.gif", gif.substr(0, gif.size() / 2) + garbage + gif.substr(gif.size() / 2),
         "图像数据损坏：GIF"},
        {"whole.webp", webp, nullptr},
        {"cut.webp", webp.substr(0, webp.size() - 100), "图像数据损坏：WEBP 文件被截断"},
        {"shrunk.webp", webp.substr(0, webp.size() / 2) + webp.substr(webp.size() / 2 + 100),
         "图像数据损坏：WEBP 文件被截断"},
        {"whole.ico", icon, nullptr},
        {"cut.ico", icon.substr(0, icon.size() - large.size() / 2),
         "图像数据损坏：图标文件中第 2 个图标的数据超出文件末尾（文件被截断）。"},
    };
    for (const Case& c : cases) {
        testing::write_bytes(dir.file(c.name), c.bytes);
        const std::string message = convert(c.name);
        if (c.message == nullptr) {
            EXPECT_EQ(message, "(no failure)") << c.name;
        } else {
            EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
            EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(c.name) + ".out.png"))) << c.name;
        }
    }
}

} // namespace
} // namespace chenglan
