/*
 * Holds the table of output formats and runs a row's writer. Each row joins the catalogue's texts
 * and options to a FormatWriter, whose function pointers probe the installation, prepare pixels,
 * save them and estimate memory. A caller finds a row by key; write_format then hands the row's
 * save function and check_read_back to write_verified as callbacks. write_format saves the picture
 * as it receives it, so the row's `prepare` has to be applied beforehand. Rows, writers and option
 * arrays are constants that point at one another and live as long as the program.
 */
#include "convert/format_table.h"

#include "base/job_types.h"
#include "base/text.h"
#include "convert/writers/heif.h"
#include "imaging/output_target.h"
#include "imaging/pixel_ops.h"

#include <algorithm>

namespace chenglan {

// The writers (writers/*.cpp) and the checks of the containers written here.
void save_jpeg(const vips::VImage&, OutputFile&, const SaveParams&);
// These declarations stand apart from the definitions, so a parameter list changed in one place
// only shows up as an unresolved symbol at link time.
void save_png(const vips::VImage&, OutputFile&, const SaveParams&);
void save_webp(const vips::VImage&, OutputFile&, const SaveParams&);
void save_tiff(const vips::VImage&, OutputFile&, const SaveParams&);
void save_bmp(const vips::VImage&, OutputFile&, const SaveParams&);
void save_gif(const vips::VImage&, OutputFile&, const SaveParams&);
void save_ico(const vips::VImage&, OutputFile&, const SaveParams&);
std::vector<int> icon_sides(const FormatOptions& options);
void save_pdf(const vips::VImage&, OutputFile&, const SaveParams&);
void save_avif(const vips::VImage&, OutputFile&, const SaveParams&);
void save_heif(const vips::VImage&, OutputFile&, const SaveParams&);
void save_jxl(const vips::VImage&, OutputFile&, const SaveParams&);
std::string encode_jpeg(const vips::VImage&, const SaveParams&, int quality);
// Takes bare pixel rows and options without SaveParams, so metadata has no way into this path.
std::string encode_jpeg_pixels(const PixelRows&, const FormatOptions&);
std::string encode_webp(const vips::VImage&, const SaveParams&, int quality);
std::string encode_avif(const vips::VImage&, const SaveParams&, int quality);
std::string encode_heif(const vips::VImage&, const SaveParams&, int quality);
std::string encode_jxl(const vips::VImage&, const SaveParams&, int quality);
void check_bmp(OutputFile&, const vips::VImage&, const SaveParams&);
void check_ico(OutputFile&, const vips::VImage&, const SaveParams&);
void check_pdf(OutputFile&, const vips::VImage&, const SaveParams&);

namespace {

bool operation_exists(const char* nickname) {
    // vips_type_find returns 0 when no operation of that nickname is registered, as happens when
    // libvips was built without the codec.
    return vips_type_find("VipsOperation", nickname) != 0;
}

// ---------------------------------------------------------------------------------------------------
// Pixel preparation

vips::VImage keep(const vips::VImage& img, bool) {
    // Copying a VImage only adds a reference to the same image; no pixels are duplicated.
    return img;
}

// Ignores the caller's background choice: the formats using this, PDF and HEIC/HEIF, are put on
// white in any case.
vips::VImage flatten_on_white(const vips::VImage& img, bool) {
    return flatten_alpha(img, WHITE);
}

// Formats without transparency: flattened on white, or taken to RGB as it is.
vips::VImage flatten_or_rgb(const vips::VImage& img, bool bg_white) {
    if (bg_white) {
        return flatten_alpha(img, WHITE);
    }
    // Without the white background the conversion is left to to_rgb, and a picture that is RGB
    // already skips it.
    return layout_of(img) == Layout::RGB ? img : to_rgb(img);
}

// Palette pictures, with or without a transparent entry, and grey with alpha become RGBA. The
// remaining layouts, plain grey among them, go to the writer unchanged.
vips::VImage prepare_tiff(const vips::VImage& img, bool) {
    Layout layout = layout_of(img);
    bool to_four = layout == Layout::P || layout == Layout::P_TRANS || layout == Layout::LA;
    return to_four ? to_rgba(img) : img;
}

// GIF: RGB or RGBA before the palette is made. A palette image's transparency entry counts as alpha, as
// for every layout with alpha, so that its transparent colour stays transparent.
vips::VImage prepare_gif(const vips::VImage& img, bool) {
    Layout layout = layout_of(img);
    if (layout == Layout::RGB || layout == Layout::RGBA) {
        return img;
    }
    // Only layouts other than RGB and RGBA get here, so plain grey ends up as three bands and grey
    // with alpha as four.
    return has_alpha_band(img) ? to_rgba(img) : to_rgb(img);
}

// ICO: RGBA. The writer scales the picture to each entry's size first and only then fills the entry out to
// a square, so that a long thin picture costs what its entries cost, not the square of its longer side.
vips::VImage prepare_ico(const vips::VImage& img, bool) {
    // Pictures of any other layout gain an alpha band here, so the writer has just one layout to
    // deal with.
    return layout_of(img) == Layout::RGBA ? img : to_rgba(img);
}

// ---------------------------------------------------------------------------------------------------
// What each writer holds for the whole picture, per output pixel

double streamed(const FormatOptions&, int) {
    return 0.0; // written row by row
}

// Huffman optimisation and progressive scans keep every DCT coefficient (2 bytes a sample); below
// quality 90 the chroma is stored at a quarter of the samples.
double jpeg_memory(const FormatOptions& o, int colours) {
    // Grey is tested first, since it has no chroma whatever the quality. A colour picture at
    // quality 95 counts 3 samples, so 6 bytes a pixel; at 80 it counts 1.5, so 3 bytes; a grey one
    // needs 2 bytes.
    const double samples = colours == 1 ? 1.0 : o.integer("quality") >= 90 ? 3.0 : 1.5;
    return 2.0 * samples;
}

// `writer_memory` is a plain function pointer and cannot carry data, so the figure is baked in as
// a template argument: fixed<12> is a function that answers 12 for any options.
template <int BYTES> double fixed(const FormatOptions&, int) {
    return BYTES;
}

// libheif's planes and the encoder's frames; lossless also the pixels handed to libheif (our copy and
// its image).
double avif_memory(const FormatOptions& o, int) {
    // Needs an option set that declares "lossless", because the getter throws for an unknown name.
    // That is why the HEIF writer, whose options have no such switch, uses fixed<16> instead.
    return o.boolean("lossless") ? 24.0 : 16.0;
}

// ---------------------------------------------------------------------------------------------------
// Options

constexpr std::string_view ICO_SUGGESTIONS[] = {"16x16",   "32x32",   "48x48",       "64x64",
                                                "128x128", "256x256", "16,32,48,256"};
// The order matters: the option's default is an index into this array, and ICO_OPTIONS uses 1, the
// transparent margin. An entry inserted before it would silently change the default.
constexpr OptionChoice ICO_SQUARE[] = {
    {"none", "不补正方形", "none"},
    {"transparent", "透明留边(居中)", "transparent"},
    {"white", "白底留边(居中)", "white"},
};
// The three texts of an entry serve different readers: the first is the stored value, the second
// the label in the window, the third the name typed on the command line. `--tiff-compression none`
// is therefore stored as "raw".
constexpr OptionChoice TIFF_COMPRESSION[] = {
    {"tiff_deflate", "体积较小（Deflate，推荐）", "deflate"},
    {"tiff_lzw", "兼容压缩（LZW）", "lzw"},
    {"raw", "不压缩（体积较大）", "none"},
};

// Each format's quality is stored under the same name, "quality", so code such as jpeg_memory can
// read it without knowing the flag. Label, flag, default and help differ by format; the range 1 to
// 100 does not.
constexpr OptionSpec quality(std::string_view label, std::string_view flag, int fallback,
                             std::string_view help, std::string_view hint = {}) {
    return {.name = "quality",
            .kind = OptionKind::INTEGER,
            .label = label,
            .flag = flag,
            .default_value = fallback,
            .min = 1,
            .max = 100,
            .hint = hint,
            .help = help};
}

// The default is kept as 1 or 0, which default_value turns back into a bool. For a switch that
// starts on, flag and help describe turning it off.
constexpr OptionSpec switch_(std::string_view name, std::string_view label, std::string_view flag, bool on,
                             std::string_view help) {
    return {.name = name,
            .kind = OptionKind::BOOLEAN,
            .label = label,
            .flag = flag,
            .default_value = on ? 1 : 0,
            .help = help};
}

// `progressive` starts on, so its flag is the opposite, `--baseline`; `--no-dither` of GIF follows
// the same pattern.
constexpr OptionSpec JPEG_OPTIONS[] = {
    quality("JPEG质量", "--jpeg-quality", 95, "JPEG 质量", "数值越高越清晰，体积也更大"),
    switch_("progressive", "渐进式JPG", "--baseline", true, "输出非渐进式 JPG"),
    MAX_SIZE_OPTION,
};
constexpr OptionSpec WEBP_OPTIONS[] = {
    quality("WEBP质量", "--webp-quality", 90, "WEBP 质量"),
    switch_("lossless", "无损WEBP", "--webp-lossless", false, "无损 WEBP"),
    MAX_SIZE_OPTION,
};
constexpr OptionSpec AVIF_OPTIONS[] = {
    quality("AVIF质量", "--avif-quality", 85, "AVIF 质量"),
    switch_("lossless", "无损AVIF", "--avif-lossless", false, "无损 AVIF"),
    MAX_SIZE_OPTION,
};
// There is no quality option here: HEIC and HEIF are written at HEIF_QUALITY, and only the size
// limit can be set.
constexpr OptionSpec HEIF_OPTIONS[] = {MAX_SIZE_OPTION};
// A GIF palette holds at most 256 colours, hence the upper bound, which is also the default.
constexpr OptionSpec GIF_OPTIONS[] = {
    {.name = "colors",
     .kind = OptionKind::INTEGER,
     .label = "颜色数",
     .flag = "--gif-colors",
     .default_value = 256,
     .min = 2,
     .max = 256,
     .hint = "仅导出第一帧",
     .help = "GIF 颜色数"},
    switch_("dither", "启用抖动", "--no-dither", true, "GIF 不启用抖动"),
};
// The default sizes are given as text and go through parse_ico_sizes like typed ones, so they have
// to be in the form that parser reads.
constexpr OptionSpec ICO_OPTIONS[] = {
    {.name = "sizes",
     .kind = OptionKind::SIZES,
     .label = "ICO尺寸",
     .flag = "--ico-sizes",
     .default_text = "16,32,48,256",
     .suggestions = ICO_SUGGESTIONS,
     .help = "ICO 尺寸",
     .chars = 16},
    {.name = "square",
     .kind = OptionKind::CHOICE,
     .label = "补正方形",
     .flag = "--ico-square",
     .default_value = 1,
     .choices = ICO_SQUARE,
     .help = "ICO 补正方形方式",
     .chars = 16},
};
// Default 0 is the first entry of TIFF_COMPRESSION, stored as "tiff_deflate".
constexpr OptionSpec TIFF_OPTIONS[] = {
    {.name = "compression",
     .kind = OptionKind::CHOICE,
     .label = "TIFF压缩",
     .flag = "--tiff-compression",
     .default_value = 0,
     .choices = TIFF_COMPRESSION,
     .help = "TIFF 压缩",
     .chars = 24},
};
// This row declares `quality`, `lossless` and the size limit together; the limit's search is not
// used while `lossless` is on.
constexpr OptionSpec JXL_OPTIONS[] = {
    quality("JXL质量", "--jxl-quality", 90, "JPEG XL 质量"),
    switch_("lossless", "无损JXL", "--jxl-lossless", false, "无损 JPEG XL"),
    {.name = "effort",
     .kind = OptionKind::INTEGER,
     .label = "编码强度",
     .flag = "--jxl-effort",
     .default_value = 7,
     .min = 1,
     .max = 9,
     .hint = "越高越小，越慢",
     .help = "JPEG XL 编码强度",
     .chars = 3},
    MAX_SIZE_OPTION,
};

// The lowest quality each lossy format goes to for a size limit before the picture is made smaller: below
// these the artefacts (blocks, smeared detail) cost more than a smaller picture does.
constexpr SizeSearch JPEG_SEARCH{.encode = encode_jpeg, .lowest_quality = 40};
constexpr SizeSearch WEBP_SEARCH{.encode = encode_webp, .lowest_quality = 40};
constexpr SizeSearch AVIF_SEARCH{.encode = encode_avif, .lowest_quality = 30};
// `fixed_quality` must be set here. Left at 0, it would send the search to a "quality" option that
// HEIF_OPTIONS does not declare.
constexpr SizeSearch HEIF_SEARCH{.encode = encode_heif, .lowest_quality = 30, .fixed_quality = HEIF_QUALITY};
constexpr SizeSearch JXL_SEARCH{.encode = encode_jxl, .lowest_quality = 40};

// One row a format reads better than one field a line.
// clang-format off
// How each format is written, in catalogue order.
const FormatWriter JPG_WRITER{
    .probe = [] { return operation_exists("jpegsave_target"); }, .prepare = flatten_or_rgb, .save = save_jpeg,
    .loader = "jpegload", .own_check = nullptr, .heif_compression = {}, .keeps_profile = true,
    .grey_as_rgb = false, .streams = true, .writer_memory = jpeg_memory, .max_side = 65500,
    .size_search = &JPEG_SEARCH, .direct_encode = encode_jpeg_pixels};
// Has no `size_search` and no options: PNG is lossless, so there is no quality to lower until a
// file fits.
const FormatWriter PNG_WRITER{
    .probe = [] { return operation_exists("pngsave_target"); }, .prepare = keep, .save = save_png,
    .loader = "pngload", .own_check = nullptr, .heif_compression = {}, .keeps_profile = true,
    .grey_as_rgb = false, .streams = true, .writer_memory = streamed};
// `streams` and `writer_memory` answer separate questions. The input may be read in one pass from
// top to bottom, yet the encoder gathers the whole picture, hence 12 bytes a pixel. WebP stores a
// side in 14 bits, which gives the limit of 16383, and it has no grey layout, which is why
// `grey_as_rgb` is set.
const FormatWriter WEBP_WRITER{
    .probe = [] { return operation_exists("webpsave_target"); }, .prepare = keep, .save = save_webp,
    .loader = "webpload", .own_check = nullptr, .heif_compression = {}, .keeps_profile = true,
    .grey_as_rgb = true, .streams = true, .writer_memory = fixed<12>, // RGBA copy, ARGB and YUV planes
    .max_side = 16383, .size_search = &WEBP_SEARCH};
// The reverse of WEBP: the writer itself is counted as holding nothing for the whole picture, but
// `streams` is false, so the input may not be read as a single pass.
const FormatWriter TIFF_WRITER{
    .probe = [] { return operation_exists("tiffsave_target"); }, .prepare = prepare_tiff, .save = save_tiff,
    .loader = "tiffload", .own_check = nullptr, .heif_compression = {}, .keeps_profile = true,
    .grey_as_rgb = false, .streams = false, .writer_memory = streamed};
// Our own small writer.
const FormatWriter BMP_WRITER{
    .probe = [] { return true; }, .prepare = flatten_or_rgb, .save = save_bmp, .loader = {},
    .own_check = check_bmp, .heif_compression = {}, .keeps_profile = false, .grey_as_rgb = false,
    .streams = false, .writer_memory = fixed<3>};
// RGBA, indices, the palette image and the writer's own frame.
const FormatWriter GIF_WRITER{
    .probe = [] { return operation_exists("gifsave_target"); }, .prepare = prepare_gif, .save = save_gif,
    .loader = "gifload", .own_check = nullptr, .heif_compression = {}, .keeps_profile = false,
    .grey_as_rgb = false, .streams = false, .writer_memory = fixed<10>, .max_side = 65535};
// Our own container of PNG entries.
const FormatWriter ICO_WRITER{
    .probe = [] { return operation_exists("pngsave_buffer"); }, .prepare = prepare_ico, .save = save_ico,
    .loader = {}, .own_check = check_ico, .heif_compression = {}, .keeps_profile = false,
    .grey_as_rgb = false, .streams = false, .writer_memory = fixed<4>, .drawn_sides = icon_sides};
// A one-page document through cairo's PDF surface, linked at build time; one point per pixel. The pixels
// and cairo's surface are held. Read back by its own check: the PDF loader is no input format and stays
// blocked.
const FormatWriter PDF_WRITER{
    .probe = [] { return true; }, .prepare = flatten_on_white, .save = save_pdf, .loader = {},
    .own_check = check_pdf, .heif_compression = {}, .keeps_profile = false, .grey_as_rgb = false,
    .streams = false, .writer_memory = fixed<8>};
// The probe asks for the AV1 encoder in particular, since libheif can be present without it. AVIF
// and HEIF share the loader "heifload", so `heif_compression` is what tells on reading back that
// the file holds the codec meant.
const FormatWriter AVIF_WRITER{
    .probe = [] { return heif_encoder_ready(VIPS_FOREIGN_HEIF_COMPRESSION_AV1); }, .prepare = keep,
    .save = save_avif, .loader = "heifload", .own_check = nullptr, .heif_compression = "av1",
    .keeps_profile = true, .grey_as_rgb = true, .streams = false, .writer_memory = avif_memory,
    .size_search = &AVIF_SEARCH};
// HEIC and HEIF are one writer under two names.
const FormatWriter HEIF_WRITER{
    .probe = heif_codec_present, .prepare = flatten_on_white, .save = save_heif, .loader = "heifload",
    .own_check = nullptr, .heif_compression = "hevc", .keeps_profile = true, .grey_as_rgb = true,
    .streams = false, .writer_memory = fixed<16>, .size_search = &HEIF_SEARCH};
// The encoder holds the whole picture in float planes and its own buffers.
const FormatWriter JXL_WRITER{
    .probe = [] { return operation_exists("jxlsave_target") && operation_exists("jxlload_source"); },
    .prepare = keep, .save = save_jxl, .loader = "jxlload", .own_check = nullptr, .heif_compression = {},
    .keeps_profile = true, .grey_as_rgb = false, .streams = false, .writer_memory = fixed<24>,
    .library_saver = "VipsForeignSaveJxl", .size_search = &JXL_SEARCH};

constexpr std::string_view HEIF_NOTE = "HEIC/HEIF 会按质量 90 输出，适合苹果设备场景。";
static_assert(HEIF_QUALITY == 90, "the note names the quality HEIC and HEIF are written at");
// Shared by the heic and heif rows, which have the same writer and so are missing together.
constexpr std::string_view HEIF_MISSING = "HEIC/HEIF 输出需要 HEIF 编解码器，当前环境不可用，请改用其他格式。";

// The order of the rows is the order format_table hands out. PNG, BMP and PDF declare no options
// and carry a note instead. The heic and heif rows differ in key and label but share options,
// notes and writer, so a change to HEIF_WRITER reaches both.
const FormatSpec FORMAT_TABLE[] = {
    {.key = "jpg", .label = "JPG / JPEG（常用，体积小）", .writer_name = "JPEG", .always_offered = true,
     .options = JPEG_OPTIONS, .writer = &JPG_WRITER},
    {.key = "png", .label = "PNG（无损，支持透明）", .writer_name = "PNG", .always_offered = true,
     .note = "当前格式使用默认保存参数。", .writer = &PNG_WRITER},
    {.key = "webp", .label = "WEBP（更小，支持透明）", .writer_name = "WEBP", .always_offered = true,
     .options = WEBP_OPTIONS, .writer = &WEBP_WRITER},
    {.key = "tiff", .label = "TIFF（归档/印刷）", .writer_name = "TIFF", .always_offered = true,
     .options = TIFF_OPTIONS, .writer = &TIFF_WRITER},
    {.key = "bmp", .label = "BMP（兼容，体积大）", .writer_name = "BMP", .always_offered = false,
     .note = "BMP 兼容性强但体积较大；透明区域会按白底处理。", .writer = &BMP_WRITER},
    {.key = "gif", .label = "GIF（单帧）", .writer_name = "GIF", .always_offered = false,
     .options = GIF_OPTIONS, .writer = &GIF_WRITER},
    {.key = "ico", .label = "ICO 图标", .writer_name = "ICO", .always_offered = false, .options = ICO_OPTIONS,
     .note = "推荐输出多尺寸 ICO，兼容桌面图标。", .writer = &ICO_WRITER},
    {.key = "pdf", .label = "PDF（单页）", .writer_name = "PDF", .always_offered = false,
     .note = "每张图片输出为一个单页 PDF；透明区域会按白底处理。", .writer = &PDF_WRITER},
    {.key = "avif", .label = "AVIF（高压缩）", .writer_name = "AVIF", .always_offered = false,
     .options = AVIF_OPTIONS, .missing_note = "当前环境不支持 AVIF 输出，建议改用 WEBP 或 JPG。",
     .writer = &AVIF_WRITER},
    {.key = "heic", .label = "HEIC（苹果高效格式）", .writer_name = "HEIF", .always_offered = false,
     .options = HEIF_OPTIONS, .note = HEIF_NOTE, .missing_note = HEIF_MISSING, .writer = &HEIF_WRITER},
    {.key = "heif", .label = "HEIF（高效格式）", .writer_name = "HEIF", .always_offered = false,
     .options = HEIF_OPTIONS, .note = HEIF_NOTE, .missing_note = HEIF_MISSING, .writer = &HEIF_WRITER},
    {.key = "jxl", .label = "JXL（JPEG XL，新一代）", .writer_name = "JPEG XL", .always_offered = false,
     .options = JXL_OPTIONS, .writer = &JXL_WRITER},
};
// clang-format on

} // namespace

// A view of the static array, so callers may keep it, and pointers to its rows, without copying.
std::span<const FormatSpec> format_table() {
    return FORMAT_TABLE;
}

// Keys are compared exactly: "jpg" is found, "JPG" is not. An unknown key gives nullptr, for
// callers that can deal with a missing format; format_spec is the variant that throws.
const FormatSpec* find_format(std::string_view key) {
    for (const FormatSpec& format : FORMAT_TABLE) {
        if (format.key == key) {
            return &format;
        }
    }
    return nullptr;
}

const FormatSpec& format_spec(std::string_view key) {
    if (const FormatSpec* format = find_format(key)) {
        return *format;
    }
    // An ItemError, the type used for the program's own failures, with the key in its message.
    throw ItemError("不支持的输出格式：" + std::string(key));
}

// Gives nullptr when the format does not declare the option, as with "quality" for heic. The
// pointer refers to the row's own option array.
const OptionSpec* find_option(const FormatSpec& format, std::string_view name) {
    for (const OptionSpec& option : format.options) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

void check_read_back(const FormatSpec& format, OutputFile& file, const vips::VImage& img,
                     const SaveParams& params) {
    const FormatWriter& writer = *format.writer;
    // The library's loader is preferred. BMP, ICO and PDF name no loader and bring their own check
    // instead. The other writers have no own check, so if their loader is not available the last
    // branch only makes sure that something was written.
    if (can_read_back_with(writer.loader)) {
        // The size is compared with the picture handed to the writer, not with the original input,
        // which may have been resized before.
        check_with_library(writer.loader, writer.heif_compression, file, img.width(), img.height());
    } else if (writer.own_check != nullptr) {
        writer.own_check(file, img, params);
    } else if (file.size() == 0) {
        throw ItemError("文件为空");
    }
}

// The lambdas refer to this call's arguments, so they must not be kept beyond it. Width and height
// are those of the picture as prepared.
void write_format(const FormatSpec& format, const vips::VImage& img, OutputFile& file,
                  const SaveParams& params) {
    write_verified({.save = [&](OutputFile& out) { format.writer->save(img, out, params); },
                    .read_back = [&](OutputFile& out) { check_read_back(format, out, img, params); },
                    .label = format_name(format),
                    .width = img.width(),
                    .height = img.height(),
                    .encoder_may_refuse_size = !format.writer->heif_compression.empty()},
                   file);
}

std::string format_name(const FormatSpec& format) {
    // Built from the key and not from `writer_name`, so heic and heif stay distinct as "HEIC" and
    // "HEIF" although both rows have the writer name "HEIF".
    return ascii_upper(format.key);
}

} // namespace chenglan
