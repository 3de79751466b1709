/*
 * Checks three things: which format keys and labels the capability flags bring, how option texts
 * become values, and how a finished file is refused on read-back. Both option tests take their
 * specs through option() and feed them to two readers with opposite manners: read_control turns a
 * bad text into a default or a bound, parse_argument throws std::invalid_argument. The read-back
 * test puts hand-made bytes into an OutputFile and gives check_read_back the picture they should
 * hold, then compares how the message begins. Only that test needs the image core, which must be
 * started before its first picture is made.
 */
#include "base/job_types.h"
#include "base/output_file.h"
#include "base/text.h"
#include "convert/format_table.h"
#include "convert/formats.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace chenglan {
namespace {

using Keys = std::vector<std::string>;
using testing::le;

// `heif` switches two keys, heic and heif, so no row here has one without the other. `jxl` comes
// last with a default, which lets rows of six arguments leave it off.
CapabilityFlags with(bool bmp, bool gif, bool ico, bool pdf, bool avif, bool heif, bool jxl = false) {
    CapabilityFlags f;
    // Only the first entry spells out its type: the list's element type is deduced from it, and
    // the bare braces after it convert to that pair.
    for (const auto& [key, on] : {std::pair{"bmp", bmp},
                                  {"gif", gif},
                                  {"ico", ico},
                                  {"pdf", pdf},
                                  {"avif", avif},
                                  {"heic", heif},
                                  {"heif", heif},
                                  {"jxl", jxl}}) {
        f.set_writable(key, on);
    }
    return f;
}

TEST(Catalogue, OptionalFormatsJoinInFixedOrderWhenTheirWriterExists) {
    struct Row {
        CapabilityFlags flags;
        Keys keys;
    };
    CapabilityFlags unrelated; // flags that offer no format change nothing
    unrelated.SVG_ENGINE_BUILTIN = true;
    unrelated.DND_AVAILABLE = true;
    // Vectors compare element by element, so a row fixes the order as well as the members. With
    // bmp, ico and avif on, the four basic keys come first, then those three in catalogue order.
    const Row rows[] = {
        {CapabilityFlags{}, {"jpg", "png", "webp", "tiff"}},
        {unrelated, {"jpg", "png", "webp", "tiff"}},
        {with(true, true, true, true, true, true),
         {"jpg", "png", "webp", "tiff", "bmp", "gif", "ico", "pdf", "avif", "heic", "heif"}},
        {with(true, true, true, true, true, true, true),
         {"jpg", "png", "webp", "tiff", "bmp", "gif", "ico", "pdf", "avif", "heic", "heif", "jxl"}},
        {with(false, false, false, false, false, false, true), {"jpg", "png", "webp", "tiff", "jxl"}},
        {with(true, true, true, true, false, true),
         {"jpg", "png", "webp", "tiff", "bmp", "gif", "ico", "pdf", "heic", "heif"}},
        {with(false, false, false, false, false, true), {"jpg", "png", "webp", "tiff", "heic", "heif"}},
        {with(false, false, false, false, true, false), {"jpg", "png", "webp", "tiff", "avif"}},
        {with(false, true, false, true, false, false), {"jpg", "png", "webp", "tiff", "gif", "pdf"}},
        {with(true, false, true, false, true, false), {"jpg", "png", "webp", "tiff", "bmp", "ico", "avif"}},
    };
    for (const auto& row : rows) {
        Keys got = available_output_formats(row.flags);
        EXPECT_EQ(got, row.keys);
        // These labels come from the expected keys, so this ties the two lists together position
        // by position; the wording itself is pinned only by the literal check after the loop.
        Keys labels;
        for (const auto& key : row.keys) {
            labels.push_back(display_format_label(key));
        }
        EXPECT_EQ(available_format_labels(row.flags), labels);
    }
    // The words of the basic formats as the format box shows them, written out once.
    EXPECT_EQ(available_format_labels(CapabilityFlags{}),
              (Keys{"JPG / JPEG（常用，体积小）", "PNG（无损，支持透明）", "WEBP（更小，支持透明）",
                    "TIFF（归档/印刷）"}));
}

TEST(Catalogue, EveryKeyShowsItsLabel) {
    for (const FormatSpec& format : format_table()) {
        EXPECT_EQ(display_format_label(format.key), format.label);
    }
    EXPECT_EQ(display_format_label("qoi"), "QOI");
    EXPECT_EQ(display_format_label(""), "");
}

const OptionSpec& option(std::string_view fmt, std::string_view name) {
    const OptionSpec* found = find_option(format_spec(fmt), name);
    EXPECT_NE(found, nullptr) << fmt << " " << name;
    return *found;
}

// The window's reading: never fails; a non-number gives the default, a number is truncated and limited.
TEST(FormatOptions, ControlsAreReadWithDefaultsAndBounds) {
    // One text goes through three specs with different defaults and ranges: quality 95 in 1 to
    // 100, longer side 0 with no upper bound tried, colors 256 in 2 to 256.
    struct Case {
        const char* text;
        int jpeg;
        int resize;
        int colors;
    };
    // A non-number takes the default, while a number out of range takes the nearest bound: "abc"
    // gives quality 95, but "-5" gives 1. Fractions are cut, not rounded, so "85.9" is 85.
    const Case cases[] = {
        {"abc", 95, 0, 256},
        {"", 95, 0, 256},
        {"-5", 1, 0, 2},
        {"0", 1, 0, 2},
        {"250", 100, 250, 250},
        {"85.9", 85, 85, 85},
        {" 1200 ", 100, 1200, 256},
        {"1", 1, 1, 2},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(std::get<int>(read_control(option("jpg", "quality"), k.text)), k.jpeg) << k.text;
        EXPECT_EQ(std::get<int>(read_control(RESIZE_LONGER_OPTION, k.text)), k.resize) << k.text;
        EXPECT_EQ(std::get<int>(read_control(option("gif", "colors"), k.text)), k.colors) << k.text;
    }
    const OptionSpec& tiff = option("tiff", "compression");
    EXPECT_EQ(std::get<std::string>(default_value(tiff)), "tiff_deflate")
        << "the first choice is the default";
    EXPECT_EQ(std::get<std::string>(read_control(tiff, "体积较小（Deflate，推荐）")), "tiff_deflate");
    EXPECT_EQ(std::get<std::string>(read_control(tiff, "兼容压缩（LZW）")), "tiff_lzw");
    EXPECT_EQ(std::get<std::string>(read_control(tiff, "不压缩（体积较大）")), "raw");
    // The window matches the whole label of a choice. "LZW" is only part of one, so it falls back
    // to the first choice instead of selecting tiff_lzw.
    EXPECT_EQ(std::get<std::string>(read_control(tiff, "LZW")), "tiff_deflate");
    const OptionSpec& square = option("ico", "square");
    EXPECT_EQ(std::get<std::string>(read_control(square, "白底留边(居中)")), "white");
    EXPECT_EQ(std::get<std::string>(read_control(square, "不补正方形")), "none");
    // "32x32" counts as side 32, the fullwidth comma separates like a plain one, and the sizes
    // come back in ascending order.
    EXPECT_EQ(std::get<std::vector<int>>(read_control(option("ico", "sizes"), "32x32，16")),
              (std::vector<int>{16, 32}));
    EXPECT_FALSE(std::get<bool>(read_check_box(option("jpg", "progressive"), false)));

    // Settings without a value for an option take its default.
    const FormatOptions completed = FormatOptions().completed(format_spec("webp").options);
    // The default belongs to the format's own option: webp quality completes to 90, where jpg
    // quality above falls back to 95.
    EXPECT_EQ(completed.integer("quality"), 90);
    EXPECT_FALSE(completed.boolean("lossless"));
}

// The command line's reading: a bad value is refused with the flag and what it takes, never defaulted.
TEST(FormatOptions, ArgumentsOutsideTheirRangeAreRefusedByName) {
    struct Refused {
        const OptionSpec& spec;
        const char* text;
        const char* said;
    };
    // The window would cut "85.5" to 85 and limit "300" to 100; here both are errors. Choices are
    // listed by their command-line words, such as deflate, not by stored values such as
    // tiff_deflate.
    const Refused refused[] = {
        {option("jpg", "quality"), "abc", "--jpeg-quality 应为 1 到 100 之间的整数：abc"},
        {option("jpg", "quality"), "300", "--jpeg-quality 应为 1 到 100 之间的整数：300"},
        {option("jpg", "quality"), "85.5", "--jpeg-quality 应为 1 到 100 之间的整数：85.5"},
        {option("gif", "colors"), "1", "--gif-colors 应为 2 到 256 之间的整数：1"},
        {option("ico", "square"), "round", "--ico-square 应为 none、transparent 或 white：round"},
        {option("tiff", "compression"), "zip", "--tiff-compression 应为 deflate、lzw 或 none：zip"},
        {option("ico", "sizes"), "huge", "--ico-sizes 应为以逗号分隔的图标尺寸，每个在 8 到 512 之间：huge"},
        {RESIZE_LONGER_OPTION, "-1", "--resize-longer 应为不小于 0 的整数：-1"},
    };
    for (const Refused& r : refused) {
        try {
            parse_argument(r.spec, r.text);
            ADD_FAILURE() << r.spec.flag << " took " << r.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), r.said);
        }
    }
    EXPECT_EQ(std::get<int>(parse_argument(option("jpg", "quality"), " 80 ")), 80);
    // The word typed and the value stored may differ: "none" is kept as "raw", the same value the
    // window's uncompressed choice gives.
    EXPECT_EQ(std::get<std::string>(parse_argument(option("tiff", "compression"), "none")), "raw");
    EXPECT_EQ(std::get<std::vector<int>>(parse_argument(option("ico", "sizes"), "256")),
              (std::vector<int>{256}));
    EXPECT_EQ(std::get<int>(parse_argument(option("jxl", "effort"), "9")), 9);
}

// Little-endian bytes of `value`, `count` of them.
// An 8×8 BMP head: 14-byte file header and the start of the info header, then `rest`.
std::string bmp_of(std::uint32_t width, std::uint32_t height, std::uint64_t declared, std::string rest) {
    // The head is 26 bytes, 2 for the signature and six fields of 4. `declared` is the length the
    // file claims, so an honest one is 26 plus the size of `rest`.
    std::string head =
        "BM" + le(declared, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(width, 4) + le(height, 4);
    return head + rest;
}

// One 16×16 ICO entry pointing at a PNG signature, then `tail`.
std::string ico_of(int side, std::string tail) {
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    // The directory takes 6 bytes and its single entry 16, so the image starts at 22, the offset
    // written here. The entry covers only the 8 signature bytes; whatever `tail` adds lies outside
    // it.
    return le(0, 2) + le(1, 2) + le(1, 2) + std::string(1, static_cast<char>(side)) + std::string(7, '\0') +
           le(png.size(), 4) + le(22, 4) + png + tail;
}

// Hand-made wrong files reach every refusal of the read-back: the own checks of the containers written
// here, and the library's loader, size and codec checks.
TEST(ReadBack, WrongFilesAreRefusedWithTheirReason) {
    testing::ensure_core_started();
    testing::ScratchDir dir;
    const vips::VImage img = vips::VImage::black(8, 8);
    struct Case {
        const char* what;
        const char* key;
        bool own_check; // the library's loader is set aside, as where it is missing
        std::string bytes;
        std::string reason;
    };
    // The save hands over a buffer the caller must release with g_free, so the bytes are copied
    // into a string first.
    const std::string png_6 = [] {
        void* buffer = nullptr;
        std::size_t length = 0;
        vips::VImage::black(8, 6).write_to_buffer(".png", &buffer, &length);
        std::string bytes(static_cast<const char*>(buffer), length);
        g_free(buffer);
        return bytes;
    }();
    // A sound 8×8 picture, the same size as `img`, so under the png key only its format can be
    // wrong.
    const std::string jpeg = [] {
        void* buffer = nullptr;
        std::size_t length = 0;
        vips::VImage::black(8, 8).write_to_buffer(".jpg", &buffer, &length);
        std::string bytes(static_cast<const char*>(buffer), length);
        g_free(buffer);
        return bytes;
    }();
    // Rows for one format get further each time, so each reaches its own refusal. The BMP claiming
    // 999 bytes has 90 and fails on length; the next claims the true 26 + 64 and gets as far as
    // the width, 7 instead of 8.
    std::vector<Case> cases = {
        {"bmp without its signature", "bmp", true, std::string(40, 'x'), "文件头不是 BMP"},
        {"bmp of another length", "bmp", true, bmp_of(8, 8, 999, std::string(64, '\0')),
         "文件长度与文件头不符"},
        {"bmp of another size", "bmp", true, bmp_of(7, 8, 26 + 64, std::string(64, '\0')),
         "读回的尺寸为 7×8"},
        {"ico cut in its directory", "ico", true, le(0, 2) + le(1, 2), "图标目录不完整"},
        {"ico entry of another side", "ico", true, ico_of(32, ""), "第 1 个图标条目损坏"},
        {"ico longer than its entries", "ico", true, ico_of(16, "junk"), "文件长度与图标目录不符"},
        {"pdf without its end", "pdf", true, "%PDF-1.4\n1 0 obj\n", "文件不是完整的 PDF 文档"},
        {"png that is a jpeg", "png", false, jpeg, "读回的格式为 jpegload"},
        {"png of another size", "png", false, png_6, "读回的尺寸为 8×6"},
    };
    for (const Case& c : cases) {
        // Both the spec and its writer are copied, so clearing the loader below changes this round
        // only and leaves the format table as it was for other tests.
        FormatSpec format = format_spec(c.key);
        FormatWriter writer = *format.writer;
        if (c.own_check) {
            writer.loader = {};
        }
        format.writer = &writer;
        FormatOptions options(format.options);
        if (std::string(c.key) == "ico") {
            // ico_of writes a single entry, so exactly one size is asked for; side 16 then matches
            // and side 32 is the damaged entry.
            options.set("sizes", std::vector<int>{16});
        }
        const FormatOptions complete = options.completed(format.options);
        OutputFile file(dir.file(std::string("out.") + c.key));
        file.write(c.bytes.data(), c.bytes.size());
        const std::string message =
            testing::message_of([&] { check_read_back(format, file, img, SaveParams{complete}); });
        // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the message free.
        EXPECT_EQ(message.rfind(c.reason, 0), 0u) << c.what << ": " << message;
    }

    // A HEIF container that declares another codec than the format's.
    const FormatSpec* heic = find_format("heic");
    void* buffer = nullptr;
    std::size_t length = 0;
    bool avif_written = false;
    // A libvips build may lack an AV1 encoder. The save then throws, the flag stays false and the
    // codec check is skipped rather than failed.
    try {
        vips::VImage::black(8, 8, vips::VImage::option()->set("bands", 3))
            .write_to_buffer(".avif", &buffer, &length);
        avif_written = true;
    } catch (const vips::VError&) {
    }
    // AVIF and HEIC share one container and one loader in libvips, so neither loader nor size
    // gives this file away; only the declared compression does.
    if (heic != nullptr && avif_written && !heic->writer->heif_compression.empty()) {
        OutputFile file(dir.file("out.heic"));
        file.write(buffer, length);
        const FormatOptions complete = FormatOptions(heic->options).completed(heic->options);
        const std::string message =
            testing::message_of([&] { check_read_back(*heic, file, img, SaveParams{complete}); });
        EXPECT_EQ(message.rfind("读回的编码为 av1", 0), 0u) << message;
    }
    // Reached whether or not the save worked, since g_free accepts null.
    g_free(buffer);
}

} // namespace
} // namespace chenglan
