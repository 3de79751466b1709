#include "base/fs_utils.h"
#include "base/job_types.h"
#include "convert/capability_probe.h"
#include "image_input/image_open.h"
#include "image_input/svg_limits.h"
#include "image_input/svg_references.h"
#include "image_input/svg_renderers.h"
#include "image_input/svgz.h"
#include "imaging/capabilities.h"
#include "imaging/gobject_ptr.h"
#include "support/damaged_corpus.h"
#include "support/test_support.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace chenglan {
namespace {

using chenglan::testing::message_of;

using testing::EnvPath;
using testing::le;
using testing::lines_of;
using testing::ScratchDir;
using testing::utf16le;
using testing::write_bytes;

// White page, red rectangle in the middle.
constexpr const char* RED_SVG = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">)"
                                R"(<rect width="40" height="20" fill="#fff"/>)"
                                R"(<rect x="10" y="5" width="20" height="10" fill="#f00"/></svg>)";
// The viewBox frames an empty region: every renderer draws nothing until the frame is repaired.
constexpr const char* OFF_FRAME_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="50" height="50" )"
    R"(viewBox="1000 1000 10 10"><rect width="20" height="20" fill="#f00"/></svg>)";
constexpr const char* HORIZONTAL_LINE_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><line x1="0" y1="3" x2="9" y2="3"/></svg>)";

class BuiltinRasteriser {
public:
    explicit BuiltinRasteriser(bool present) : old_(capability_flags()) {
        CapabilityFlags flags = old_;
        flags.SVG_ENGINE_BUILTIN = present;
        set_capability_flags(flags);
    }
    ~BuiltinRasteriser() { set_capability_flags(old_); }

private:
    CapabilityFlags old_;
};

void write_script(const std::string& path, const std::string& body) {
    write_bytes(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

vips::VImage solid(int width, int height, std::vector<double> rgba) {
    vips::VImage img = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 4)) + rgba;
    return img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string png_bytes(const vips::VImage& img) {
    return std::string(blob_view(BlobPtr(img.pngsave_buffer())));
}

void expect_red_drawing(const vips::VImage& img, const std::string& what) {
    ASSERT_EQ(img.width(), 40) << what;
    ASSERT_EQ(img.height(), 20) << what;
    ASSERT_EQ(img.bands(), 4) << what;
    EXPECT_EQ(img.getpoint(20, 10), (std::vector<double>{255, 0, 0, 255})) << what;
    EXPECT_EQ(img.getpoint(2, 2), (std::vector<double>{255, 255, 255, 255})) << what;
}

// The message of a failed open, and what the error report lists below it, one entry a line.
std::string failure_report(const std::function<void()>& action) {
    try {
        action();
    } catch (const ItemError& e) {
        std::string report = e.what();
        for (const std::string& detail : e.details) {
            report += "\n" + detail;
        }
        return report;
    }
    return "(no failure)";
}

class ImageOpenTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ensure_core_started(); }
    ScratchDir dir;
    std::string svg(const std::string& name, const std::string& content) {
        const std::string path = dir.file(name);
        write_bytes(path, content);
        return path;
    }
};

TEST_F(ImageOpenTest, BlankResultTable) {
    vips::VImage drawing = solid(8, 8, {255, 255, 255, 255}).copy_memory();
    drawing.draw_rect({0, 0, 0, 255}, 3, 3, 2, 2);
    vips::VImage alpha_only = solid(8, 8, {9, 9, 9, 255}).copy_memory();
    alpha_only.draw_rect({9, 9, 9, 254}, 7, 7, 1, 1);
    vips::VImage grey = (vips::VImage::black(5, 5) + 77).cast(VIPS_FORMAT_UCHAR);
    struct Case {
        const char* name;
        vips::VImage img;
        bool visible;
    } cases[] = {
        {"fully transparent", solid(8, 8, {0, 0, 0, 0}), false},
        {"transparent with colour", solid(8, 8, {200, 10, 10, 0}), false},
        {"one opaque colour", solid(8, 8, {12, 34, 56, 255}), true},
        {"one colour at alpha 128", solid(8, 8, {12, 34, 56, 128}), true},
        {"opaque background with a drawing", drawing, true},
        {"one pixel differing in alpha only", alpha_only, true},
        {"uniform grey without alpha", grey, true},
        {"one opaque pixel", solid(1, 1, {1, 2, 3, 255}), true},
        {"one transparent pixel", solid(1, 1, {1, 2, 3, 0}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image_has_visible_content(c.img), c.visible) << c.name;
    }
}

// A conversion opens its input once and reads it several times (header, then pixels, again after a
// failure): every read through the open file starts from the beginning, and what is read is the file that
// was opened even when another one has taken its name since.
TEST_F(ImageOpenTest, AnOpenInputIsReadAgainFromItsStartWhateverHappensToItsName) {
    const vips::VImage picture = (vips::VImage::xyz(24, 16)[0] * 10).cast(VIPS_FORMAT_UCHAR);
    const vips::VImage other = vips::VImage::black(24, 16) + 200;
    for (const char* ext : {"png", "jpg", "webp", "tif", "gif"}) {
        const std::string path = dir.file(std::string("in.") + ext);
        picture.write_to_file(path.c_str());
        const double expected = vips::VImage::new_from_file(path.c_str()).avg();
        const InputFile input(path);
        other.write_to_file((path + ".new." + ext).c_str());
        std::filesystem::rename(path + ".new." + ext, path);
        for (const bool sequential : {false, true, true, false}) {
            RasterAccess access;
            access.sequential = sequential;
            vips::VImage img = open_raster_unlocked(input, access);
            EXPECT_NEAR(img.avg(), expected, 1.0) << ext << (sequential ? " streamed" : " whole");
        }
    }
}

TEST_F(ImageOpenTest, RouteIsChosenByExtensionAndSvgContent) {
    const std::string png = png_bytes(solid(6, 4, {0, 128, 0, 255}));
    write_bytes(dir.file("photo.PNG"), png);
    write_bytes(dir.file("png-with-jpeg-extension.jpg"), png);
    write_bytes(dir.file(".svg"), png); // no extension: the image library opens it
    for (const char* name : {"photo.PNG", "png-with-jpeg-extension.jpg", ".svg"}) {
        vips::VImage img = open_image_any(dir.file(name));
        EXPECT_EQ(img.width(), 6) << name;
        EXPECT_STREQ(img.get_string("vips-loader"), "pngload_source") << name;
        EXPECT_EQ(img.getpoint(1, 1)[1], 128) << name;
    }
    expect_red_drawing(open_image_any(svg("drawing.SVG", RED_SVG)), "drawing.SVG");
    expect_red_drawing(open_image_any(svg("packed.SvgZ", gzip_compress(RED_SVG))), "packed.SvgZ");
    // A drawing under a raster name goes through the SVG path (and all its checks) by its content; other
    // text under a raster name fails as a raster and never reaches the cascade.
    expect_red_drawing(open_image_any(svg("drawing.png", RED_SVG)), "drawing.png");
    expect_red_drawing(open_image_any(svg("bom.jpg", "\xEF\xBB\xBF  " + std::string(RED_SVG))), "bom.jpg");
    std::string raster_message = message_of([&] { open_image_any(svg("notes.png", "not an image")); });
    EXPECT_EQ(raster_message.find("SVG 读取失败"), std::string::npos);
}

TEST_F(ImageOpenTest, TruncatedRasterFilesFail) {
    vips::VImage noise = vips::VImage::gaussnoise(64, 64).cast(VIPS_FORMAT_UCHAR);
    const std::string jpeg(blob_view(BlobPtr(noise.jpegsave_buffer())));
    const std::string png = png_bytes(noise);
    for (auto [name, bytes] : {std::pair{"truncated.png", png}, std::pair{"truncated.jpg", jpeg}}) {
        const std::string path = dir.file(name);
        write_bytes(path, bytes.substr(0, bytes.size() / 2));
        EXPECT_ANY_THROW({
            vips::VImage img = open_image_any(path);
            img.copy_memory();
        }) << name;
        vips_error_clear();
    }
}

TEST_F(ImageOpenTest, EmptyAndUnrecognisedFilesSayWhyInChinese) {
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"empty.png", "", "文件为空。"},
        {"notes.jpg", "just some text, no picture", "无法识别的图片格式"},
        {"zeros.webp", std::string(4096, '\0'), "无法识别的图片格式"},
        // Formats that libvips can read but the program does not: named, never decoded.
        {"report.jpg", "%PDF-1.4\n%%EOF\n", "文件内容是 PDF，不是支持的图片格式。"},
        {"page.gif", "%!PS-Adobe-3.0\nshowpage\n", "文件内容是 PostScript，不是支持的图片格式。"},
        {"sky.png", "SIMPLE  =                    T" + std::string(2850, ' '),
         "文件内容是 FITS，不是支持的图片格式。"},
        {"table.png", "1,2,3\n4,5,6\n", "文件内容是 CSV 或矩阵文本，不是支持的图片格式。"},
        {"matrix.tif", "2 2\n1 2\n3 4\n", "文件内容是 CSV 或矩阵文本，不是支持的图片格式。"},
        // A table with a header row of words, as spreadsheets export it, is a table too.
        {"export.png",
         "photo_name,width_in_pixels,height_in_pixels,taken_at\nIMG_0001.JPG,4032,3024,2024-05-01\n",
         "文件内容是 CSV 或矩阵文本，不是支持的图片格式。"},
        {"名单.jpg", "名称;宽;高\n日落;4000;3000\n\"海边; 傍晚\";1;2",
         "文件内容是 CSV 或矩阵文本，不是支持的图片格式。"},
        {"cells.gif", "a\tb\r\nc\td\r\n", "文件内容是 CSV 或矩阵文本，不是支持的图片格式。"},
        {"letter.png", "Dear friend,\nsee you soon\n", "无法识别的图片格式"},
        {"cells.webp", std::string("\0\0\0\x0CjP  \r\n\x87\n", 12) + std::string(64, '\0'),
         "文件内容是 JPEG 2000，不是支持的图片格式。"},
        {"portable.jpg", "P6\n2 2\n255\n" + std::string(12, '\x80'),
         "文件内容是 PNM（PBM/PGM/PPM），不是支持的图片格式。"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        write_bytes(path, c.bytes);
        const std::string message = message_of([&] { open_image_any(path); });
        EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
        EXPECT_EQ(message.find("VipsForeignLoad"), std::string::npos) << c.name;
    }
}

// Only the loaders of the input formats can be reached at all; a new one that appears (a libvips update,
// a module installed) fails this test until it is meant.
TEST_F(ImageOpenTest, OnlyTheLoadersOfTheInputFormatsCanBeReached) {
    admit_meant_operations(); // as at start-up (the tests' own start unblocks the PDF loader to read outputs)
    std::set<std::string> reachable;
    vips_type_map_all(
        g_type_from_name("VipsForeignLoad"),
        [](GType type, void* set) -> void* {
            auto* klass = static_cast<VipsObjectClass*>(g_type_class_ref(type));
            const bool abstract = G_TYPE_IS_ABSTRACT(type);
            const bool blocked = (VIPS_OPERATION_CLASS(klass)->flags & VIPS_OPERATION_BLOCKED) != 0;
            if (!abstract && !blocked) {
                static_cast<std::set<std::string>*>(set)->insert(klass->nickname);
            }
            g_type_class_unref(klass);
            return nullptr;
        },
        &reachable);
    vips_operation_block_set("VipsForeignLoadPdf", FALSE);
    std::set<std::string> meant;
    // Drawings go to librsvg and BMP files to the program's own reader: the library's loaders stay blocked.
    for (const char* family :
         {"jpegload", "pngload", "webpload", "tiffload", "gifload", "heifload", "magickload", "jxlload"}) {
        for (const char* form : {"", "_buffer", "_source"}) {
            const std::string name = std::string(family) + form;
            if (vips_type_find("VipsOperation", name.c_str()) != 0) {
                meant.insert(name);
            }
        }
    }
    EXPECT_EQ(reachable, meant);

    // The disguised files of the damaged corpus each fail with their own words, or draw as a drawing.
    testing::DamagedCorpus corpus = testing::make_damaged_corpus(dir.file("corpus"));
    const std::map<std::string, std::string> said{
        {"pdf-named.jpg", "文件内容是 PDF，不是支持的图片格式。"},
        {"fits-named.png", "文件内容是 FITS，不是支持的图片格式。"},
        {"native-named.tif", "文件内容是 libvips 原生格式（.v），不是支持的图片格式。"},
        {"matrix-named.png", "文件内容是 CSV 或矩阵文本，不是支持的图片格式。"},
        {"csv-named.webp", "文件内容是 CSV 或矩阵文本，不是支持的图片格式。"},
        {"postscript-named.gif", "文件内容是 PostScript，不是支持的图片格式。"},
        {"entity-bomb-named.png", "实体"},
    };
    std::size_t seen = 0;
    for (const testing::CorpusFile& f : corpus.images) {
        const std::string name = std::filesystem::path(f.path).filename().string();
        if (auto it = said.find(name); it != said.end()) {
            EXPECT_NE(message_of([&] { open_image_any(f.path); }).find(it->second), std::string::npos)
                << name;
            ++seen;
        }
    }
    EXPECT_EQ(seen, said.size());
    EXPECT_EQ(open_image_any(dir.file("corpus/images/drawing-named.png")).width(), 20);
}

TEST_F(ImageOpenTest, OversizedPicturesAreRefusedFromTheirHeader) {
    EXPECT_NO_THROW(check_pixel_limit(16384, 16384));
    EXPECT_NO_THROW(check_pixel_limit(1 << 28, 1));
    EXPECT_THROW(check_pixel_limit(16385, 16384), ItemError);
    EXPECT_THROW(check_pixel_limit(65535, 65535), ItemError);

    const std::string png = dir.file("huge.png");
    write_bytes(png, testing::png_claiming(100000, 100000));
    try {
        open_image_any(png);
        ADD_FAILURE() << "a 100000×100000 header was opened";
    } catch (const ItemError& e) {
        EXPECT_STREQ(e.what(), "图像尺寸过大：100000×100000，超过上限 2147483648 像素。");
    }
    // A drawing is refused at its declared size before it is rendered.
    vips::VImage drawing = vips::VImage::black(20000, 20000);
    EXPECT_THROW(hold_as_rgba(drawing), ItemError);
}

TEST_F(ImageOpenTest, IcoOpensAsItsLargestIconAndHeicThroughHeifload) {
    std::vector<std::string> entries;
    for (int size : {16, 48, 32}) {
        entries.push_back(png_bytes(solid(size, size, {double(size), 0, 0, 255})));
    }
    std::string ico{'\0', '\0', '\1', '\0', static_cast<char>(entries.size()), '\0'};
    unsigned offset = 6 + 16 * static_cast<unsigned>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const unsigned size = i == 0 ? 16 : i == 1 ? 48 : 32;
        ico += le(size, 1) + le(size, 1) + le(0, 2) + le(1, 2) + le(32, 2) +
               le(static_cast<unsigned>(entries[i].size()), 4) + le(offset, 4);
        offset += static_cast<unsigned>(entries[i].size());
    }
    for (const std::string& entry : entries) {
        ico += entry;
    }
    write_bytes(dir.file("icons.ico"), ico);
    vips::VImage icon = open_image_any(dir.file("icons.ico"));
    EXPECT_EQ(icon.width(), 48);
    EXPECT_EQ(icon.height(), 48);
    EXPECT_EQ(icon.getpoint(5, 5)[0], 48);

    ASSERT_TRUE(capability_flags().HEIF_ENABLED);
    solid(24, 16, {0, 0, 200, 255})
        .extract_band(0, vips::VImage::option()->set("n", 3))
        .heifsave(dir.file("photo.heic").c_str(),
                  vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
    vips::VImage heic = open_image_any(dir.file("photo.heic"));
    EXPECT_STREQ(heic.get_string("vips-loader"), "heifload_source");
    EXPECT_EQ(heic.width(), 24);
    EXPECT_EQ(heic.height(), 16);
}

TEST_F(ImageOpenTest, EachRealRendererDrawsTheDrawing) {
    const std::string plain = svg("real.svg", RED_SVG);
    const std::string packed = svg("real.svgz", gzip_compress(RED_SVG));
    BuiltinRasteriser builtin(true);
    for (const std::string& path : {plain, packed}) {
        expect_red_drawing(try_render_svg_builtin(path), "builtin " + path);
        expect_red_drawing(try_render_svg_via_rsvg(path), "rsvg-convert " + path);
        expect_red_drawing(try_render_svg_via_magick(path), "ImageMagick " + path);
    }
    // Names that a program could read as an option or a format prefix are still plain SVG files.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    write_bytes(dir.file("-x.svg"), RED_SVG);
    write_bytes(dir.file("msl:x.svg"), RED_SVG);
    expect_red_drawing(try_render_svg_via_rsvg("-x.svg"), "rsvg-convert -x.svg");
    expect_red_drawing(try_render_svg_via_magick("-x.svg"), "ImageMagick -x.svg");
    expect_red_drawing(try_render_svg_via_magick("msl:x.svg"), "ImageMagick msl:x.svg");
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(ImageOpenTest, BuiltinRasteriserTriesFileThenBytesThenPayload) {
    BuiltinRasteriser builtin(true);
    // Only the cleaned payload is an SVG document: the page around it must go.
    expect_red_drawing(
        try_render_svg_builtin(svg("page.svg", std::string(5000, ' ') + "<p>Note " + RED_SVG + "</p>")),
        "wrapped drawing");
    const std::string message =
        message_of([&] { try_render_svg_builtin(svg("words.svg", "no drawing here")); });
    const std::size_t url = message.find("url模式：");
    const std::size_t raw = message.find("；原始字节模式：");
    const std::size_t cleaned =
        message.find("；清洗后字节模式：选中的文件扩展名是 SVG，但内容里没有 <svg> 标签。");
    EXPECT_EQ(url, 0u) << message;
    EXPECT_NE(raw, std::string::npos) << message;
    EXPECT_NE(cleaned, std::string::npos) << message;
    EXPECT_TRUE(url < raw && raw < cleaned) << message;

    BuiltinRasteriser absent(false);
    EXPECT_EQ(message_of([&] { try_render_svg_builtin(svg("x.svg", RED_SVG)); }), BUILTIN_RENDERER_MISSING);
}

// The item's message says the first real reason; the error report lists every renderer's entry.
TEST_F(ImageOpenTest, WithNoRendererTheReportHasEightOrFiveEntries) {
    BuiltinRasteriser absent(false);
    EnvPath path(dir.file("empty-bin/x").substr(0, dir.file("empty-bin/x").size() - 2));
    const std::string missing = std::string(BUILTIN_RENDERER_MISSING);
    const std::string none = "SVG 读取失败：没有可用的 SVG 渲染器（内置渲染器未安装，也未找到 "
                             "Inkscape、rsvg-convert 或 ImageMagick）";
    EXPECT_EQ(failure_report([&] { open_image_any(svg("drawing.svg", RED_SVG)); }),
              none + "\n内置渲染器：" + missing +
                  "\nInkscape：未找到 Inkscape。\nrsvg-convert：未找到 rsvg-convert。\nImageMagick：未找到 "
                  "ImageMagick。\n内置渲染器(修正视窗后)：" +
                  missing +
                  "\nInkscape(修正视窗后)：未找到 Inkscape。\nrsvg-convert(修正视窗后)：未找到 rsvg-convert。"
                  "\nImageMagick(修正视窗后)：未找到 ImageMagick。");
    EXPECT_EQ(failure_report([&] { open_image_any(svg("line.svg", HORIZONTAL_LINE_SVG)); }),
              none + "\n内置渲染器：" + missing +
                  "\nInkscape：未找到 Inkscape。\nrsvg-convert：未找到 rsvg-convert。\nImageMagick：未找到 "
                  "ImageMagick。\n自动修正 viewBox：失败：未能从 SVG 中推断出图形边界。");

    // A blank in-process rendering is recorded and the next renderer runs.
    BuiltinRasteriser present(true);
    EXPECT_EQ(failure_report([&] {
                  open_image_any(svg("nothing.svg",
                                     R"(<svg xmlns="http://www.w3.org/2000/svg" width="5" height="5"/>)"));
              }),
              "SVG 读取失败：渲染结果为空白（各渲染器都没有画出内容，修正 viewBox "
              "后也没有）\n内置渲染器：渲染结果疑似空白"
              "\nInkscape：未找到 Inkscape。\nrsvg-convert：未找到 rsvg-convert。\nImageMagick：未找到 "
              "ImageMagick。\n自动修正 viewBox：失败：未能从 SVG 中推断出图形边界。");
}

TEST_F(ImageOpenTest, OutsideProgramFailureRules) {
    BuiltinRasteriser absent(false);
    const std::string bin = dir.file("bin/inkscape").substr(0, dir.file("bin/inkscape").size() - 9);
    EnvPath path(bin);
    const std::string input = svg("in.svg", RED_SVG);
    const std::string png = dir.file("ready.png");
    write_bytes(png, png_bytes(solid(3, 2, {0, 0, 255, 255})));
    struct Case {
        const char* script;
        const char* expected;
    } inkscape_cases[] = {
        {"echo ' on stderr ' >&2; echo 'on stdout'; exit 0", "on stderr"},
        {"echo '  only stdout  '; exit 0", "only stdout"},
        {"exit 0", "Inkscape 转换失败"},
        {"printf ' \\n\\t' >&2; echo ignored; exit 4", ""},
        {"exit 9", "Inkscape 转换失败"},
    };
    for (const Case& c : inkscape_cases) {
        write_script(bin + "/inkscape", c.script);
        EXPECT_EQ(message_of([&] { try_render_svg_via_inkscape(input); }), c.expected) << c.script;
    }
    // An output file does not make a non-zero exit a success.
    write_script(bin + "/inkscape", "for a; do case $a in --export-filename=*) /bin/cp " + png +
                                        " \"${a#--export-filename=}\";; esac; done; echo bad >&2; exit 1");
    EXPECT_EQ(message_of([&] { try_render_svg_via_inkscape(input); }), "bad");
    // A zero exit and an output file: that image, in RGBA.
    write_script(bin + "/inkscape", "for a; do case $a in --export-filename=*) /bin/cp " + png +
                                        " \"${a#--export-filename=}\";; esac; done");
    vips::VImage img = try_render_svg_via_inkscape(input);
    EXPECT_EQ(img.width(), 3);
    EXPECT_EQ(img.bands(), 4);

    // Whitespace-only output of a failing program: the entry ends right after the colon.
    std::filesystem::remove(fs_path(bin + "/inkscape"));
    write_script(bin + "/rsvg-convert", "printf '  \\n' >&2; exit 3");
    const std::string message = failure_report([&] { open_image_any(input); });
    EXPECT_NE(message.find("\nrsvg-convert：\nImageMagick："), std::string::npos) << message;
    EXPECT_NE(message.find("\nrsvg-convert(修正视窗后)：\nImageMagick(修正视窗后)："), std::string::npos)
        << message;
}

TEST_F(ImageOpenTest, ConvertRunsWhenMagickIsAbsentWithTheSameArguments) {
    const std::string bin = dir.file("bin/x").substr(0, dir.file("bin/x").size() - 2);
    EnvPath path(bin);
    const std::string png = dir.file("ready.png");
    write_bytes(png, png_bytes(solid(3, 2, {0, 0, 255, 255})));
    const std::string recorder = "for a; do echo \"$a\" >> " + dir.path() +
                                 "/{log}; out=\"$a\"; done; /bin/cp " + png + " \"${out#PNG32:}\"";
    auto script_for = [&](const std::string& log) {
        std::string body = recorder;
        body.replace(body.find("{log}"), 5, log);
        return body;
    };
    write_script(bin + "/convert", script_for("convert.log"));
    const std::string input = svg("in.svgz", gzip_compress(RED_SVG));
    EXPECT_EQ(try_render_svg_via_magick(input).width(), 3);
    std::vector<std::string> args = lines_of(testing::read_bytes(dir.path() + "/convert.log"));
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "-background");
    EXPECT_EQ(args[1], "none");
    EXPECT_EQ(args[2], "-density");
    EXPECT_EQ(args[3], "96");
    EXPECT_EQ(args[4], "svgz:" + input);
    const std::string out_prefix = "PNG32:" + std::filesystem::temp_directory_path().string() + "/svg2png_";
    EXPECT_EQ(args[5].rfind(out_prefix, 0), 0u) << args[5];
    EXPECT_EQ(args[5].substr(args[5].size() - 8), "/out.png");
    EXPECT_FALSE(exists_entry(std::filesystem::path(args[5].substr(6)).parent_path().string()))
        << "the temporary folder is removed";

    write_script(bin + "/magick", script_for("magick.log"));
    EXPECT_EQ(try_render_svg_via_magick(input).width(), 3);
    EXPECT_EQ(lines_of(testing::read_bytes(dir.path() + "/magick.log")).size(), 6u);
    EXPECT_EQ(lines_of(testing::read_bytes(dir.path() + "/convert.log")).size(), 6u)
        << "convert did not run again";
}

TEST_F(ImageOpenTest, RepairedDocumentIsHandedOverInTheInputsForm) {
    BuiltinRasteriser absent(false);
    const std::string bin = dir.file("bin/x").substr(0, dir.file("bin/x").size() - 2);
    EnvPath path(bin);
    // The stand-in keeps a copy of every file it is handed and fails.
    write_script(bin + "/rsvg-convert",
                 "n=$(/bin/ls " + dir.path() + "/seen | /usr/bin/wc -l); echo \"$1\" >> " + dir.path() +
                     "/seen.log; /bin/cp \"$1\" " + dir.path() + "/seen/$n; echo refused >&2; exit 1");
    std::filesystem::create_directories(fs_path(dir.path() + "/seen"));
    for (const char* name : {"off.svgz", "off.svg"}) {
        const bool svgz = std::string(name).ends_with("z");
        const std::string input = svg(name, svgz ? gzip_compress(OFF_FRAME_SVG) : std::string(OFF_FRAME_SVG));
        std::filesystem::remove_all(fs_path(dir.path() + "/seen"));
        std::filesystem::create_directories(fs_path(dir.path() + "/seen"));
        std::filesystem::remove(fs_path(dir.path() + "/seen.log"));
        const std::string message = failure_report([&] { open_image_any(input); });
        EXPECT_EQ(message.rfind("SVG 读取失败：无法渲染（rsvg-convert：refused）\n", 0), 0u) << message;
        EXPECT_NE(message.find("\nrsvg-convert(修正视窗后)：refused\n"), std::string::npos) << message;
        std::vector<std::string> handed = lines_of(testing::read_bytes(dir.path() + "/seen.log"));
        ASSERT_EQ(handed.size(), 2u) << name;
        EXPECT_EQ(handed[0], input) << "first pass: the input itself";
        const std::filesystem::path repaired(handed[1]);
        EXPECT_EQ(repaired.filename().string(), svgz ? "repaired.svgz" : "repaired.svg");
        EXPECT_EQ(repaired.parent_path().filename().string().rfind("svg_fix_", 0), 0u) << handed[1];
        EXPECT_FALSE(exists_entry(repaired.parent_path().string())) << "removed after the renderer ran";
        const std::string copy = testing::read_bytes(dir.path() + "/seen/1");
        ASSERT_GE(copy.size(), 2u);
        EXPECT_EQ(copy.substr(0, 2) == "\x1f\x8b", svgz) << name;
        const std::string document = svgz ? gunzip_all_members(copy).value() : copy;
        EXPECT_NE(document.find(R"(viewBox="-2.000 -2.000 24.000 24.000")"), std::string::npos) << document;
    }
}

TEST_F(ImageOpenTest, DrawingOutsideItsViewBoxRendersAfterTheRepair) {
    EnvPath path(dir.path() + "/no-programs");
    const std::string input = svg("off.svg", OFF_FRAME_SVG);
    BuiltinRasteriser present(true);
    EXPECT_FALSE(image_has_visible_content(try_render_svg_builtin(input)));
    vips::VImage img = open_image_any(input);
    EXPECT_EQ(img.width(), 50);
    EXPECT_TRUE(image_has_visible_content(img));
    EXPECT_EQ(img.getpoint(25, 25), (std::vector<double>{255, 0, 0, 255}));
}

TEST_F(ImageOpenTest, CascadeRunsFromSeveralThreadsAtOnce) {
    const std::vector<std::string> inputs = {svg("a.svg", RED_SVG), svg("b.svgz", gzip_compress(RED_SVG)),
                                             svg("c.svg", OFF_FRAME_SVG)};
    // In-process rasteriser, then the outside programs alone.
    for (bool builtin : {true, false}) {
        BuiltinRasteriser flag(builtin);
        std::vector<std::string> failures(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 2; ++round) {
                    for (const std::string& input : inputs) {
                        try {
                            vips::VImage img = open_image_any(input);
                            const bool red = img.getpoint(img.width() / 2, img.height() / 2) ==
                                             std::vector<double>{255, 0, 0, 255};
                            if (!red) {
                                failures[t] += input + ": not drawn; ";
                            }
                        } catch (const std::exception& e) {
                            failures[t] += input + ": " + e.what() + "; ";
                        }
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const std::string& failure : failures) {
            EXPECT_EQ(failure, "") << (builtin ? "builtin" : "outside programs");
        }
    }
}

std::string base64(std::string_view bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = text;
    g_free(text);
    return out;
}

TEST_F(ImageOpenTest, DrawingsWrappedInOtherTextOpenThroughTheCleanedPayload) {
    EnvPath path(dir.path() + "/no-programs");
    BuiltinRasteriser builtin(true);
    const std::string drawing = RED_SVG;
    std::string unpadded = base64(drawing + (drawing.size() % 3 == 2 ? "  " : " "));
    ASSERT_EQ(unpadded.back(), '=');
    while (unpadded.back() == '=') {
        unpadded.pop_back();
    }
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"page.svg", "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>示意图</title></head><body>"
                     "<p>下面是示意图：</p>" +
                         drawing + "<p>完。</p></body></html>"},
        {"note.svg", "草图，见下：\n" + drawing + "\n以上。"},
        {"utf16.svg", utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + drawing)},
        {"uri.svg", "data:image/svg+xml;base64," + base64(drawing) + " 这是一张红色矩形的图。"},
        {"unpadded-uri.svg", "data:image/svg+xml;base64," + unpadded + " and a few words after it"},
    };
    for (const Case& c : cases) {
        ASSERT_LT(c.content.size(), 4096u) << c.name;
        expect_red_drawing(try_render_svg_builtin(svg(c.name, c.content)), c.name);
        expect_red_drawing(open_image_any(svg(c.name, c.content)), std::string("cascade ") + c.name);
    }
}

// The outside programs cannot read a drawing out of a note, a page or a data URI: they are given the
// drawing alone from the start, so that it comes out as drawn rather than re-framed by the repair.
TEST_F(ImageOpenTest, OutsideProgramsGetTheCleanedPayloadInTheFirstPass) {
    BuiltinRasteriser absent(false);
    const std::string drawing = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">)"
                                R"(<rect x="5" y="5" width="10" height="10" fill="#0f0"/></svg>)";
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"uri.svg", "data:image/svg+xml;base64," + base64(drawing) + " 一个绿色方块。"},
        {"note.svg", "草图，见下：\n" + drawing + "\n以上。"},
        {"page.svg", "<html><body><p>图：</p>" + drawing + "</body></html>"},
    };
    for (const char* program : {"/usr/bin/rsvg-convert", "/usr/local/bin/convert"}) {
        if (!exists_entry(program)) {
            continue;
        }
        const std::string bin = dir.path() + "/only-" + fs_path(program).filename().string();
        std::filesystem::create_directories(fs_path(bin));
        std::filesystem::create_symlink(fs_path(program), fs_path(bin) / fs_path(program).filename());
        EnvPath path(bin);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + " " + c.name);
            vips::VImage img = open_image_any(svg(c.name, c.content));
            ASSERT_EQ(img.width(), 40);
            ASSERT_EQ(img.height(), 20);
            EXPECT_EQ(img.getpoint(10, 10), (std::vector<double>{0, 255, 0, 255}));
            EXPECT_EQ(img.getpoint(18, 10)[3], 0) << "not scaled up";
            EXPECT_EQ(img.getpoint(30, 10)[3], 0);
        }
    }
}

// A drawing of one opaque colour is that colour, from whichever renderer draws it.
TEST_F(ImageOpenTest, OneColourDrawingsComeOutInTheirColour) {
    const std::string input =
        svg("red.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
                       R"(<rect width="64" height="64" fill="#cc0000"/></svg>)");
    const std::string rsvg_bin = dir.path() + "/only-rsvg";
    std::filesystem::create_directories(fs_path(rsvg_bin));
    std::filesystem::create_symlink("/usr/bin/rsvg-convert", fs_path(rsvg_bin) / "rsvg-convert");
    for (const bool builtin : {true, false}) {
        SCOPED_TRACE(builtin ? "in-process" : "rsvg-convert");
        BuiltinRasteriser rasteriser(builtin);
        EnvPath path(builtin ? dir.path() + "/no-programs" : rsvg_bin);
        vips::VImage img = open_image_any(input);
        ASSERT_EQ(img.width(), 64);
        ASSERT_EQ(img.height(), 64);
        EXPECT_EQ((img == std::vector<double>{204, 0, 0, 255}).bandbool(VIPS_OPERATION_BOOLEAN_AND).min(),
                  255);
    }
}

// Physical units are drawn at 96 pixels per inch by every renderer, so that a drawing's pixel size does
// not depend on which one drew it.
TEST_F(ImageOpenTest, EveryRendererDrawsPhysicalUnitsAtNinetySixPerInch) {
    BuiltinRasteriser builtin(true);
    struct Case {
        const char* width;
        const char* height;
        int pixels_wide, pixels_high;
    } cases[] = {
        {"1in", "0.5in", 96, 48}, {"5.08cm", "2.54cm", 192, 96}, {"12.7mm", "25.4mm", 48, 96},
        {"36pt", "72pt", 48, 96}, {"3pc", "6pc", 48, 96},        {"40", "20px", 40, 20},
    };
    const std::pair<const char*, SvgRenderer> renderers[] = {{"in-process", try_render_svg_builtin},
                                                             {"rsvg-convert", try_render_svg_via_rsvg},
                                                             {"ImageMagick", try_render_svg_via_magick}};
    for (const Case& c : cases) {
        const std::string input =
            svg("units.svg",
                std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width=")") + c.width +
                    R"(" height=")" + c.height +
                    R"(" viewBox="0 0 10 10" )"
                    R"(preserveAspectRatio="none"><rect width="10" height="10" fill="#00f"/></svg>)");
        for (const auto& [label, render] : renderers) {
            SCOPED_TRACE(std::string(label) + " " + c.width + "×" + c.height);
            vips::VImage img = render(input);
            EXPECT_EQ(img.width(), c.pixels_wide);
            EXPECT_EQ(img.height(), c.pixels_high);
        }
    }
    // Inkscape (a stand-in here) is asked for the same resolution.
    const std::string bin = dir.path() + "/ink";
    std::filesystem::create_directories(fs_path(bin));
    EnvPath path(bin);
    write_script(bin + "/inkscape", "for a; do echo \"$a\" >> " + dir.path() + "/ink.log; done; exit 1");
    message_of([&] { try_render_svg_via_inkscape(svg("ink.svg", RED_SVG)); });
    const std::vector<std::string> args = lines_of(testing::read_bytes(dir.path() + "/ink.log"));
    EXPECT_NE(std::find(args.begin(), args.end(), "--export-dpi=96"), args.end());
}

TEST_F(ImageOpenTest, SvgzWithBytesAfterItsStreamIsRepairedFromWhatTheRenderersRead) {
    EnvPath path(dir.path() + "/no-programs");
    BuiltinRasteriser builtin(true);
    const std::string input = svg("off.svgz", gzip_compress(OFF_FRAME_SVG) + "\nbytes after the stream\n");
    vips::VImage img = open_image_any(input);
    EXPECT_EQ(img.width(), 50);
    EXPECT_EQ(img.getpoint(25, 25), (std::vector<double>{255, 0, 0, 255}));
}

TEST_F(ImageOpenTest, RepairedDrawingKeepsTheFilesItLinksBesideIt) {
    EnvPath path(dir.path() + "/no-programs");
    BuiltinRasteriser builtin(true);
    write_bytes(dir.file("art/beside.png"), png_bytes(solid(8, 8, {0, 0, 255, 255})));
    write_bytes(dir.file("secret.png"), png_bytes(solid(8, 8, {0, 255, 0, 255})));
    // Framed off the drawing: blank until repaired; the repaired copy is drawn from a private folder.
    const std::string input = svg(
        "art/linked.svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="64" )"
        R"(height="64" viewBox="1000 1000 10 10"><rect width="60" height="60" fill="#fff"/>)"
        R"(<image xlink:href="beside.png" x="0" y="0" width="30" height="30"/>)"
        R"(<image xlink:href="../secret.png" x="30" y="30" width="30" height="30"/></svg>)");
    vips::VImage img = open_image_any(input);
    ASSERT_EQ(img.width(), 64);
    EXPECT_EQ(img.getpoint(16, 16), (std::vector<double>{0, 0, 255, 255}))
        << "the picture beside it is drawn";
    EXPECT_EQ(img.getpoint(48, 48), (std::vector<double>{255, 255, 255, 255}))
        << "nothing outside its folder is read, as in the first pass";
}

TEST_F(ImageOpenTest, OutsideRenderersReadOnlyFilesBesideTheDrawing) {
    write_bytes(dir.file("private/private.png"), png_bytes(solid(8, 8, {0, 255, 0, 255})));
    write_bytes(dir.file("art/beside.png"), png_bytes(solid(8, 8, {0, 0, 255, 255})));
    auto drawing = [&](const std::string& name, const std::string& href) {
        return svg("art/" + name,
                   R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                   R"(width="40" height="20"><rect width="40" height="20" fill="#fff"/>)"
                   R"(<image x="20" y="0" width="20" height="20" xlink:href="beside.png"/>)"
                   R"(<image x="0" y="0" width="20" height="20" xlink:href=")" +
                       href + R"("/></svg>)");
    };
    const std::string green_at_left = "the private picture was drawn";
    for (const std::string& href : {dir.file("private/private.png"), std::string("../private/private.png"),
                                    "file://" + dir.file("private/private.png")}) {
        const std::string input = drawing("reaching.svg", href);
        for (auto [label, renderer] :
             {std::pair<const char*, SvgRenderer>{"ImageMagick", try_render_svg_via_magick},
              std::pair<const char*, SvgRenderer>{"rsvg-convert", try_render_svg_via_rsvg}}) {
            try {
                vips::VImage img = renderer(input);
                EXPECT_NE(img.getpoint(5, 5), (std::vector<double>{0, 255, 0, 255})) << label << " " << href;
            } catch (const ItemError&) {
                // Refusing the drawing is as good.
            }
        }
    }
    // Beside the drawing, relative names still work (the renderer runs from the drawing's folder).
    vips::VImage img = try_render_svg_via_magick(drawing("beside.svg", "beside.png"));
    EXPECT_EQ(img.getpoint(5, 5), (std::vector<double>{0, 0, 255, 255}));
    EXPECT_EQ(img.getpoint(25, 5), (std::vector<double>{0, 0, 255, 255}));
}

TEST_F(ImageOpenTest, ImageMagickLeavesNothingInTheSystemTemporaryFolder) {
    ScratchDir temporary;
    const std::string old = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", temporary.path().c_str(), 1); // what the outside program sees
    vips::VImage img;
    const std::string message = message_of([&] { img = try_render_svg_via_magick(svg("m.svg", RED_SVG)); });
    if (old.empty()) {
        unsetenv("TMPDIR");
    } else {
        setenv("TMPDIR", old.c_str(), 1);
    }
    ASSERT_EQ(message, "(no failure)");
    expect_red_drawing(img, "ImageMagick");
    for (const auto& entry : std::filesystem::directory_iterator(temporary.path())) {
        EXPECT_NE(entry.path().filename().string().rfind("magick-", 0), 0u) << entry.path();
    }
}

TEST_F(ImageOpenTest, OutsideProgramsRunWithinAMemoryLimit) {
    BuiltinRasteriser absent(false);
    const std::string bin = dir.file("bin/x").substr(0, dir.file("bin/x").size() - 2);
    EnvPath path(bin);
    write_script(bin + "/rsvg-convert", "ulimit -v > " + dir.path() + "/limit.log; exit 1");
    message_of([&] { try_render_svg_via_rsvg(svg("in.svg", RED_SVG)); });
    const std::string limit = testing::read_bytes(dir.path() + "/limit.log");
    ASSERT_NE(limit, "unlimited\n");
    EXPECT_EQ(std::stoll(limit), 2LL << 20) << "kilobytes of address space";
}

TEST_F(ImageOpenTest, InkscapeIsNotGivenADrawingThatNamesFilesOutsideItsFolder) {
    BuiltinRasteriser absent(false);
    const std::string bin = dir.file("bin/x").substr(0, dir.file("bin/x").size() - 2);
    EnvPath path(bin);
    const std::string png = dir.file("ready.png");
    write_bytes(png, png_bytes(solid(3, 2, {0, 0, 255, 255})));
    write_script(bin + "/inkscape", "echo \"$1\" >> " + dir.path() +
                                        "/inkscape.log; for a; do case $a in --export-filename=*) /bin/cp " +
                                        png + " \"${a#--export-filename=}\";; esac; done");
    auto drawing = [&](const std::string& name, const std::string& href) {
        return svg("art/" + name, R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4">)"
                                  R"(<image width="4" height="4" href=")" +
                                      href + R"("/></svg>)");
    };
    for (const std::string& href :
         {std::string("/etc/passwd.png"), std::string("../up.png"), std::string("file:///x.png")}) {
        EXPECT_EQ(message_of([&] { try_render_svg_via_inkscape(drawing("far.svg", href)); }),
                  "文档引用了所在文件夹以外的文件（" + href + "），为安全起见未交给 Inkscape。");
    }
    EXPECT_FALSE(exists_entry(dir.path() + "/inkscape.log")) << "Inkscape never ran";
    EXPECT_EQ(try_render_svg_via_inkscape(drawing("near.svg", "sub/beside.png")).width(), 3);
}

TEST_F(ImageOpenTest, DocumentsNoRendererShouldSeeFailBeforeTheFirstOne) {
    BuiltinRasteriser builtin(true);
    const std::string bin = dir.file("bin/x").substr(0, dir.file("bin/x").size() - 2);
    EnvPath path(bin);
    write_script(bin + "/rsvg-convert", "echo ran >> " + dir.path() + "/ran.log; exit 1");
    // A 100 KB entity referenced 500 times inside a text: 50 MB of text from a 100 KB file.
    std::string refs;
    for (int i = 0; i < 500; ++i) {
        refs += "&a;";
    }
    const std::string quadratic =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY a \"" + std::string(100000, 'x') +
        "\">]>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\"><text y=\"20\">" +
        refs + "</text></svg>";
    const std::string entities =
        "SVG 读取失败：SVG 中的实体展开后超过上限 4 MB，疑似实体膨胀攻击，已拒绝处理。";
    std::string megabytes = gzip_compress(RED_SVG);
    const std::string spaces = gzip_compress(std::string(std::size_t{1} << 20, ' '));
    for (std::size_t i = 0; i <= MAX_SVG_BYTES >> 20; ++i) {
        megabytes += spaces;
    }
    std::string crowded = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)";
    for (std::uint64_t i = 0; i < MAX_SVG_ELEMENTS; ++i) {
        crowded += "<g/>";
    }
    crowded += "</svg>";
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    } cases[] = {
        {"crowded.svgz", gzip_compress(crowded),
         "SVG 读取失败：SVG 中的元素超过上限 1000000 个，不像是真实的图形，已拒绝处理。"},
        {"quadratic.svg", quadratic, entities},
        {"quadratic-in-a-page.svg", "<p>data:image/svg+xml;base64," + base64(quadratic) + "</p>", entities},
        {"quadratic.svgz", gzip_compress(quadratic), entities},
        {"wide.svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="1e9" height="100"><rect width="50" height="50"/></svg>)",
         "SVG 读取失败：SVG 声明的画布尺寸过大：1000000000×100，超过上限 268435456 像素。"},
        {"bomb.svgz", megabytes, "SVG 读取失败：SVGZ 解压后超过上限 64 MB，疑似压缩炸弹，已停止解压。"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(message_of([&] { open_image_any(svg(c.name, c.content)); }), c.message) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    }
    EXPECT_FALSE(exists_entry(dir.path() + "/ran.log")) << "no renderer was started";
}

TEST_F(ImageOpenTest, LargeRenderingIsHeldOutsideMemoryAndReadsBackRight) {
    const std::string input =
        svg("large.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="5000" )"
                         R"(height="4000"><rect width="5000" height="4000" fill="#fff"/>)"
                         R"(<rect x="2000" y="1500" width="1000" height="1000" )"
                         R"(fill="#f00"/></svg>)");
    ASSERT_GT(5000LL * 4000, SVG_IN_MEMORY_PIXELS);
    BuiltinRasteriser builtin(true);
    std::vector<vips::VImage> held;
    for (auto [label, renderer] :
         {std::pair<const char*, SvgRenderer>{"builtin", try_render_svg_builtin},
          std::pair<const char*, SvgRenderer>{"rsvg-convert", try_render_svg_via_rsvg}}) {
        vips::VImage img = held.emplace_back(renderer(input));
        ASSERT_EQ(img.width(), 5000) << label;
        ASSERT_EQ(img.height(), 4000) << label;
        EXPECT_EQ(img.bands(), 4) << label;
        EXPECT_EQ(img.getpoint(2500, 2000), (std::vector<double>{255, 0, 0, 255})) << label;
        EXPECT_EQ(img.getpoint(10, 3990), (std::vector<double>{255, 255, 255, 255})) << label;
        EXPECT_TRUE(image_has_visible_content(img)) << label;
        EXPECT_EQ(img.get_typeof("vips-loader"), 0u) << label << ": a rendering is not its file";
        // Named after this process, so that a start after a kill -9 can tell whose it was.
        const std::string file = img.filename() ? img.filename() : "";
        EXPECT_TRUE(
            file.starts_with(std::string(g_get_tmp_dir()) + "/chenglan_" + std::to_string(getpid()) + "-"))
            << label << ": " << file;
    }
    EXPECT_STRNE(held[0].filename(), held[1].filename()) << "two renderings held at once share no file";
}

} // namespace
} // namespace chenglan

namespace chenglan {
namespace {

// The in-process rasteriser draws physical units as rsvg-convert does at 96 per inch: the canvas and what
// is on it, user units staying pixels where no viewBox says otherwise.
TEST_F(ImageOpenTest, PhysicalUnitsAreDrawnAsRsvgConvertDrawsThem) {
    BuiltinRasteriser builtin(true);
    struct Case {
        const char* size; // width and height attributes
        const char* view_box;
    } cases[] = {
        {R"~(width="123pt" height="123pt")~", nullptr}, {R"~(width="123pt" height="123pt")~", "0 0 123 123"},
        {R"~(width="60mm" height="45mm")~", nullptr},   {R"~(width="60mm" height="45mm")~", "0 0 60 45"},
        {R"~(width="2in" height="1.5in")~", nullptr},   {R"~(width="2in" height="1.5in")~", "0 0 192 144"},
        {R"~(width="5cm" height="4cm")~", nullptr},     {R"~(width="5cm" height="4cm")~", "0 0 50 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size) + (c.view_box ? std::string(" viewBox ") + c.view_box : ""));
        const std::string view_box = c.view_box ? std::string(R"~( viewBox=")~") + c.view_box + "\"" : "";
        const std::string input = svg(
            "units.svg", std::string(R"~(<svg xmlns="http://www.w3.org/2000/svg" )~") + c.size + view_box +
                             R"~(><rect x="46" y="47" width="44" height="45" fill="#00f"/>)~"
                             R"~(<rect x="0.1in" y="2mm" width="10pt" height="0.5cm" fill="#c00"/>)~"
                             R"~(<circle cx="20" cy="70%" r="6" fill="#0a0"/></svg>)~");
        const vips::VImage ours = try_render_svg_builtin(input);
        const vips::VImage reference = try_render_svg_via_rsvg(input);
        ASSERT_EQ(ours.width(), reference.width());
        ASSERT_EQ(ours.height(), reference.height());
        EXPECT_LE((ours.cast(VIPS_FORMAT_INT) - reference.cast(VIPS_FORMAT_INT)).abs().max(), 2);
    }
}

// A drawing that makes librsvg instance half a million elements is refused at its limit, once: no other
// renderer (a recording stand-in for each) is given it, and no repair is tried.
TEST_F(ImageOpenTest, LibrsvgsSafetyLimitEndsTheCascadeAtOnce) {
    BuiltinRasteriser builtin(true);
    const std::string bin = dir.path() + "/bin";
    std::filesystem::create_directories(fs_path(bin));
    EnvPath path(bin);
    for (const char* program : {"inkscape", "rsvg-convert", "convert"}) {
        write_script(bin + "/" + program, "echo ran >> " + dir.path() + "/ran.log; exit 1");
    }
    std::string bomb =
        R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )~"
        R"~(width="10" height="10"><defs><g id="l0"/>)~";
    for (int level = 1; level <= 6; ++level) {
        bomb += "<g id=\"l" + std::to_string(level) + "\">";
        for (int i = 0; i < 10; ++i) {
            bomb += "<use xlink:href=\"#l" + std::to_string(level - 1) + "\"/>";
        }
        bomb += "</g>";
    }
    bomb += R"~(</defs><use xlink:href="#l6"/></svg>)~";
    const std::string report = failure_report([&] { open_image_any(svg("nested-use.svg", bomb)); });
    EXPECT_EQ(report.rfind("SVG 读取失败：元素数超过上限，已拒绝处理（librsvg：exceeded more than", 0), 0u)
        << report;
    EXPECT_NE(report.find("\n内置渲染器：渲染失败：exceeded more than 500000 referenced elements"),
              std::string::npos)
        << report;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ran.log")) << "no outside program ran";
}

// Where librsvg draws nothing because the drawing's references are broken, the item fails with that
// reason rather than taking another renderer's different picture (a stand-in ImageMagick that draws
// black); a drawing that is blank without a broken reference still takes the next renderer's picture.
TEST_F(ImageOpenTest, BrokenReferencesThatBlankTheDrawingAreTheReason) {
    BuiltinRasteriser builtin(true);
    const std::string bin = dir.path() + "/bin";
    std::filesystem::create_directories(fs_path(bin));
    EnvPath path(bin);
    const std::string black = dir.file("black.png");
    write_bytes(black, png_bytes(solid(10, 10, {0, 0, 0, 255})));
    write_script(bin + "/convert", "for a; do out=\"$a\"; done; /bin/cp " + black + " \"${out#PNG32:}\"");
    const std::string head =
        R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )~"
        R"~(width="10" height="10">)~";
    struct Case {
        const char* name;
        std::string body;
        const char* reason; // nullptr: ImageMagick's picture
    } cases[] = {
        {"pattern cycle from a child",
         R"~(<pattern id="p" width="5" height="5" patternUnits="userSpaceOnUse">)~"
         R"~(<rect width="5" height="5" fill="url(#p)"/></pattern><rect width="10" height="10" fill="url(#p)"/>)~",
         "引用构成循环：#p → #p"},
        {"href cycle",
         R"~(<pattern id="a" xlink:href="#b" width="5" height="5"/><pattern id="b" xlink:href="#a"/>)~"
         R"~(<rect width="10" height="10" style="fill: url(#a)"/>)~",
         "引用构成循环：#a → #b → #a"},
        {"missing paint", R"~(<rect width="10" height="10" fill="url(#nothere)"/>)~",
         "fill 引用的 #nothere 不存在"},
        {"blank without a broken reference", R"~(<rect width="10" height="10" fill="none"/>)~", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = svg("refs.svg", head + c.body + "</svg>");
        if (c.reason == nullptr) {
            EXPECT_EQ(open_image_any(input).getpoint(5, 5), (std::vector<double>{0, 0, 0, 255}));
            continue;
        }
        const std::string message = message_of([&] { open_image_any(input); });
        EXPECT_EQ(message,
                  std::string("SVG 读取失败：内置渲染器（librsvg）因图形中的引用错误而渲染为空白：") +
                      c.reason);
    }
    // A colour to fall back on is no broken reference, nor is a document that refers soundly.
    EXPECT_EQ(svg_reference_problem(head + R"~(<rect width="1" height="1" fill="url(#x) red"/></svg>)~"),
              std::nullopt);
    EXPECT_EQ(svg_reference_problem(head +
                                    R"~(<linearGradient id="g"/><rect fill="url(#g)" mask="url('#m')"/>)~"
                                    R"~(<mask id="m"><use xlink:href="#r"/></mask><rect id="r"/></svg>)~"),
              std::nullopt);
    EXPECT_EQ(svg_reference_problem(head + R"~(<mask id="m"><use xlink:href="#r"/></mask>)~"
                                           R"~(<rect id="r" mask="url(#m)"/></svg>)~"),
              "引用构成循环：#m → #m");
    EXPECT_EQ(svg_reference_problem(head + R"~(<rect clip-path="url(#g)"/><g id="g"/></svg>)~"),
              "clip-path 引用的 #g 不是剪切路径");
}

// A drawing that is not XML says so with the parser's line, in the program's words first; the item's
// message names no temporary file, and the error report keeps what each renderer said.
TEST_F(ImageOpenTest, ABrokenDrawingNamesItsXmlErrorAndKeepsTheRenderersWordsForTheReport) {
    BuiltinRasteriser builtin(true);
    const std::string input =
        svg("broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\">\n"
                          "<rect width=\"9\" height=\"9\">\n<circle r=\"4\"\n</svg>\n");
    const std::string report = failure_report([&] { open_image_any(input); });
    const std::string message = report.substr(0, report.find('\n'));
    EXPECT_EQ(message.rfind("SVG 读取失败：文件不是格式正确的 XML：第 4 行，", 0), 0u) << message;
    EXPECT_EQ(message.find("<svg> 标签"), std::string::npos) << message;
    EXPECT_EQ(report.find("svg2png_"), std::string::npos) << report;
    EXPECT_EQ(report.find("svg_fix_"), std::string::npos) << report;
    EXPECT_NE(report.find("\n内置渲染器：url模式：无法解析文档：XML parse error"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\nrsvg-convert："), std::string::npos) << report;
}

} // namespace
} // namespace chenglan
