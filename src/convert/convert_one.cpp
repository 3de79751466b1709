#include "convert/convert_one.h"

#include "base/capabilities.h"
#include "base/fs_utils.h"
#include "base/library_warnings.h"
#include "base/memory_budget.h"
#include "base/path_utils.h"
#include "convert/colour.h"
#include "convert/memory_need.h"
#include "convert/pixel_ops.h"
#include "convert/writers.h"
#include "image_input/image_open.h"
#include "image_input/vips_call.h"

#include <glib.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cfenv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace chenglan {

namespace {

using Prepare = vips::VImage (*)(const vips::VImage&, const ConversionSettings&);
using Parameters = void (*)(SaveParams&, const ConversionSettings&);

// Pictures up to this many pixels (about 1024 × 1024) are written with one thread of the library's.
constexpr std::uint64_t ONE_THREAD_PIXELS = 1u << 20;

// ---------------------------------------------------------------------------------------------------
// Per-format pixel preparation

vips::VImage keep(const vips::VImage& img, const ConversionSettings&) {
    return img;
}

vips::VImage flatten_on_white(const vips::VImage& img, const ConversionSettings&) {
    return flatten_alpha(img, WHITE);
}

// JPG and BMP: flattened on white, or taken to RGB as it is.
vips::VImage flatten_or_rgb(const vips::VImage& img, const ConversionSettings& settings) {
    if (settings.bg_white) {
        return flatten_alpha(img, WHITE);
    }
    return layout_of(img) == Layout::RGB ? img : to_rgb(img);
}

vips::VImage prepare_tiff(const vips::VImage& img, const ConversionSettings&) {
    Layout layout = layout_of(img);
    bool to_four = layout == Layout::P || layout == Layout::P_TRANS || layout == Layout::LA;
    return to_four ? to_rgba(img) : img;
}

// GIF: RGB or RGBA before the palette is made. A palette image's transparency entry counts as alpha, as
// for every layout with alpha, so that its transparent colour stays transparent.
vips::VImage prepare_gif(const vips::VImage& img, const ConversionSettings&) {
    Layout layout = layout_of(img);
    if (layout == Layout::RGB || layout == Layout::RGBA) {
        return img;
    }
    return has_alpha_band(img) ? to_rgba(img) : to_rgb(img);
}

std::string trimmed(std::string_view text) {
    std::string copy(text);
    g_strstrip(copy.data());
    return copy.c_str();
}

// ICO: RGBA. The writer scales the picture to each entry's size first and only then fills the entry out to
// a square (IconSquare), so that a long thin picture costs what its entries cost, not the square of its
// longer side.
vips::VImage prepare_ico(const vips::VImage& img, const ConversionSettings&) {
    return layout_of(img) == Layout::RGBA ? img : to_rgba(img);
}

// ---------------------------------------------------------------------------------------------------
// Save parameters

void no_parameters(SaveParams&, const ConversionSettings&) {}

void jpeg_parameters(SaveParams& p, const ConversionSettings& s) {
    p.quality = s.jpeg_quality;
    p.progressive = s.progressive_jpeg;
}

void webp_parameters(SaveParams& p, const ConversionSettings& s) {
    p.lossless = s.webp_lossless;
    if (!p.lossless) {
        p.quality = s.webp_quality;
        p.effort = 6;
    }
}

void avif_parameters(SaveParams& p, const ConversionSettings& s) {
    p.lossless = s.avif_lossless;
    if (!p.lossless) {
        p.quality = s.avif_quality;
    }
}

void heif_parameters(SaveParams& p, const ConversionSettings&) {
    p.quality = 90;
}

void tiff_parameters(SaveParams& p, const ConversionSettings& s) {
    p.tiff_compression = s.tiff_compression;
}

void gif_parameters(SaveParams& p, const ConversionSettings& s) {
    p.gif_colours = s.gif_colors;
    p.gif_dither = s.gif_dither;
}

void ico_parameters(SaveParams& p, const ConversionSettings& s) {
    p.icon_sizes = parse_ico_sizes(s.ico_sizes);
    // "不补正方形" and the transparent mode both leave transparency around a picture that is not square.
    const std::string mode = trimmed(s.ico_square_mode);
    const bool white = !mode.empty() && mode != "不补正方形" && mode.find("白") != std::string::npos;
    p.icon_square = white ? IconSquare::WHITE : IconSquare::TRANSPARENT;
}

// ---------------------------------------------------------------------------------------------------
// The format table

struct FormatRule {
    std::string_view key;
    bool CapabilityFlags::*guard; // nullptr: always available
    Prepare prepare;
    std::string_view writer; // registry name
    Parameters parameters;
};

constexpr FormatRule FORMAT_RULES[] = {
    {"jpg", nullptr, flatten_or_rgb, "JPEG", jpeg_parameters},
    {"png", nullptr, keep, "PNG", no_parameters},
    {"webp", nullptr, keep, "WEBP", webp_parameters},
    {"avif", &CapabilityFlags::AVIF_SAVE_ENABLED, keep, "AVIF", avif_parameters},
    {"tiff", nullptr, prepare_tiff, "TIFF", tiff_parameters},
    {"bmp", nullptr, flatten_or_rgb, "BMP", no_parameters},
    {"gif", &CapabilityFlags::GIF_SAVE_ENABLED, prepare_gif, "GIF", gif_parameters},
    {"ico", &CapabilityFlags::ICO_SAVE_ENABLED, prepare_ico, "ICO", ico_parameters},
    {"pdf", &CapabilityFlags::PDF_SAVE_ENABLED, flatten_on_white, "PDF", no_parameters},
    {"heic", &CapabilityFlags::HEIF_ENABLED, flatten_on_white, "HEIF", heif_parameters},
    {"heif", &CapabilityFlags::HEIF_ENABLED, flatten_on_white, "HEIF", heif_parameters},
};

const FormatRule& rule_for(const std::string& key) {
    for (const FormatRule& rule : FORMAT_RULES) {
        if (rule.key == key) {
            return rule;
        }
    }
    throw ItemError("不支持的输出格式：" + key);
}

std::string missing_writer(std::string_view writer) {
    return "当前环境没有 " + std::string(writer) + " 写入器，无法保存为该格式";
}

// ---------------------------------------------------------------------------------------------------
// Steps

vips::VImage first_frame(const vips::VImage& img) {
    try {
        if (img.get_typeof(VIPS_META_PAGE_HEIGHT) != 0) {
            int page_height = img.get_int(VIPS_META_PAGE_HEIGHT);
            if (page_height > 0 && page_height < img.height()) {
                vips::VImage frame = img.extract_area(0, 0, img.width(), page_height).copy();
                frame.remove(VIPS_META_PAGE_HEIGHT);
                frame.remove(VIPS_META_N_PAGES);
                return frame;
            }
        }
    } catch (const vips::VError&) {
        vips_error_clear();
    }
    return img;
}

int orientation_of(const vips::VImage& img) {
    return img.get_typeof(VIPS_META_ORIENTATION) != 0 ? img.get_int(VIPS_META_ORIENTATION) : 1;
}

// Orientations 5 to 8 turn the picture by a quarter, so its upright width is its stored height.
bool turns_quarter(int orientation) {
    return orientation >= 5 && orientation <= 8;
}

vips::VImage upright(const vips::VImage& img) {
    const int orientation = orientation_of(img);
    return orientation == 1 || orientation < 1 || orientation > 8 ? img : img.autorot();
}

// Lanczos resampling to exactly width × height.
vips::VImage resample(const vips::VImage& img, int width, int height) {
    if (width == img.width() && height == img.height()) {
        return img;
    }
    const bool alpha = has_alpha_band(img);
    const VipsBandFormat format = img.format();
    // Alpha is premultiplied for the filter so that hidden colours do not bleed into visible edges.
    vips::VImage source = alpha ? img.premultiply() : img;
    vips::VImage scaled = source.resize(static_cast<double>(width) / img.width(),
                                        vips::VImage::option()
                                            ->set("vscale", static_cast<double>(height) / img.height())
                                            ->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (alpha) {
        scaled = scaled.unpremultiply().cast(format);
    }
    // The filter's own rounding of the output size may differ by a pixel from the size decided here.
    if (scaled.width() != width || scaled.height() != height) {
        scaled = scaled
                     .embed(0, 0, std::max(width, scaled.width()), std::max(height, scaled.height()),
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY))
                     .extract_area(0, 0, width, height);
    }
    return scaled;
}

// How one conversion reads its input. The default decodes the whole picture into memory, which every
// pipeline can use. A pipeline that reads its input once from top to bottom may stream it instead, and
// a JPEG that is about to be shrunk a lot may be decoded at a half, quarter or eighth of its size.
struct ReadPlan {
    RasterAccess access;
    int orientation = 1;
    int width = 0; // upright size after the longer-side limit
    int height = 0;
    std::uint64_t memory = 0; // what the conversion holds whole (memory_need.h)
    // What was judged: the loader that read the header and the stored size. A file opened again must
    // be that same picture.
    std::string loader;
    int in_width = 0;
    int in_height = 0;
};

// The loader's name without the suffix that says where it read from.
std::string loader_of(const vips::VImage& img) {
    std::string name = img.get_typeof("vips-loader") != 0 ? img.get_string("vips-loader") : "";
    for (std::string_view suffix : {"_source", "_buffer"}) {
        if (name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
        }
    }
    return name;
}

// Writers and loaders known to write and read in one top-to-bottom pass.
bool streams_to(std::string_view fmt) {
    return fmt == "jpg" || fmt == "png" || fmt == "webp";
}

// JPEG, PNG and WEBP files by their first bytes: the inputs whose loaders stream.
bool streaming_input(const InputFile& input) {
    const std::string head = input.read_at(0, 12);
    return head.starts_with("\xFF\xD8\xFF") || head.starts_with("\x89PNG\r\n\x1A\n") ||
           (head.starts_with("RIFF") && head.size() == 12 && head.substr(8) == "WEBP");
}

bool streams(std::string_view loader, std::string_view fmt) {
    const bool loader_ok = loader == "jpegload" || loader == "pngload" || loader == "webpload";
    return loader_ok && streams_to(fmt);
}

// JPEG decoding at reduced scale leaves at least this much of the shrink to the Lanczos filter. The
// decoder's scaling cuts each 8×8 block's spectrum, which is no smooth filter: left to do the whole shrink,
// it leaves moiré in fine detail. While the filter still does a factor of 2 or more, the result is as close
// to a true Lanczos3 of the whole picture as a whole decode is (a chart of fine stripes, 1600 → 400 px:
// 36.0 dB against 35.9 dB; with a share of 1, 27.1 dB).
constexpr double FILTER_SHARE = 2.0;

// `from_file`: the header was read from the input file by a raster loader, which may read it again as
// the plan says. A drawing comes back from the renderer cascade as a picture in memory (possibly decoded
// from an outside program's PNG): that picture is what gets converted, and its file is never read again.
ReadPlan plan_read(const vips::VImage& header, const ConversionSettings& settings, bool from_file) {
    ReadPlan plan;
    plan.orientation = orientation_of(header);
    const bool quarter = turns_quarter(plan.orientation);
    const int upright_w = quarter ? header.height() : header.width();
    const int upright_h = quarter ? header.width() : header.height();
    std::tie(plan.width, plan.height) = limited_size(upright_w, upright_h, settings.resize_longer);
    const bool resizes = plan.width != upright_w || plan.height != upright_h;
    const std::string loader = loader_of(header);
    // Turning needs the whole picture; after a resize it is turned in memory at the small size.
    const bool turns = plan.orientation != 1 && plan.orientation >= 1 && plan.orientation <= 8;
    plan.access.sequential = from_file && streams(loader, settings.fmt) && (!turns || resizes);
    plan.loader = loader;
    plan.in_width = header.width();
    plan.in_height = header.height();
    if (plan.access.sequential && resizes && loader == "jpegload") {
        const int longer = std::max(upright_w, upright_h);
        const int target = std::max(plan.width, plan.height);
        for (int shrink : {8, 4, 2}) {
            if ((longer + shrink - 1) / shrink >= target * FILTER_SHARE) {
                plan.access.jpeg_shrink = shrink;
                break;
            }
        }
    }
    MemoryNeedInput need;
    need.loader = loader.empty() ? "svg" : loader;
    need.in_width = header.width();
    need.in_height = header.height();
    need.bands = header.bands();
    need.band_bytes = static_cast<int>(vips_format_sizeof(header.format()));
    need.sequential = plan.access.sequential;
    need.jpeg_multiscan = header.get_typeof("jpeg-multiscan") != 0 && header.get_int("jpeg-multiscan") != 0;
    need.turns_in_memory = plan.access.sequential && turns;
    need.out_width = plan.width;
    need.out_height = plan.height;
    need.fmt = settings.fmt;
    need.jpeg_quality = settings.jpeg_quality;
    need.avif_lossless = settings.avif_lossless;
    plan.memory = conversion_memory_need(need);
    return plan;
}

MemoryBudget& conversion_budget() {
    static MemoryBudget budget(CONVERSION_MEMORY_LIMIT);
    return budget;
}

std::string mebibytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// The picture upright and within the longer-side limit, read as the plan says.
vips::VImage upright_and_limited(const vips::VImage& img, const ReadPlan& plan) {
    if (!plan.access.sequential) {
        vips::VImage turned = upright(img);
        return resample(turned, plan.width, plan.height);
    }
    if (plan.orientation == 1 || plan.orientation < 1 || plan.orientation > 8) {
        return resample(img, plan.width, plan.height);
    }
    // Resample first at the turned size, then turn the small result, which needs it in memory.
    const bool quarter = turns_quarter(plan.orientation);
    vips::VImage small =
        resample(img, quarter ? plan.height : plan.width, quarter ? plan.width : plan.height).copy_memory();
    return small.autorot();
}

bool rejects_metadata(std::string_view message) {
    std::string lower(message);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const char* word : {"exif", "icc", "profile", "metadata"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// An item's message on one line: libvips' lines joined with "；", without the closing line in which a
// writer only reports that it gave up on its output (the cause is on the lines before it).
std::string item_message(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        std::string line(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        std::size_t first = 0;
        while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) {
            ++first;
        }
        if (first < line.size()) {
            lines.push_back(line.substr(first));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (lines.size() > 1) {
        std::erase_if(lines, [](const std::string& line) {
            return line.find("unable to write to target") != std::string::npos ||
                   line.find("vips_target_") != std::string::npos;
        });
    }
    std::string joined;
    for (const std::string& line : lines) {
        joined += (joined.empty() ? "" : "；") + line;
    }
    return joined;
}

// What failure_message() says when libvips failed without a message.
constexpr std::string_view GENERIC_FAILURE = "图像处理失败";

std::string upper_case(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return out;
}

// Writes into a new file beside the target, checked and read back, and gives it its name without
// replacing anything: the planned name, or when that has been taken meanwhile, the next free one.
// Returns the path written.
std::string save_checked(const WriterEntry& writer, const vips::VImage& img, const std::string& out_path,
                         SaveParams params, const std::string& fmt, const NextName& next_name,
                         const std::optional<FileTime>& modified) {
    const std::string label = upper_case(fmt);
    std::optional<OutputFile> file;
    file.emplace(out_path);
    try {
        write_checked(writer, img, *file, params, label);
    } catch (const vips::VError& e) {
        if (params.metadata == nullptr || !rejects_metadata(e.what())) {
            throw;
        }
        vips_error_clear();
        file.reset();
        file.emplace(out_path);
        params.metadata = nullptr;
        write_checked(writer, img, *file, params, label);
    }
    if (modified) {
        file->set_modified_time(*modified);
    }
    return file->commit(next_name);
}

bool grey_pixels(const vips::VImage& img) {
    return img.interpretation() != VIPS_INTERPRETATION_CMYK && img.bands() <= 2;
}

// Prepares the picture for the format with its colours kept: pixels whose profile does not reach the file
// with them (metadata off, a writer that stores none, a colour space that the writer changes) and CMYK
// pixels are converted to sRGB through it, at the output size. The captured profile is brought in line:
// the pixels' own where it travels, sRGB for converted colour pixels, none for converted grey or a profile
// that describes nothing. sRGB and untagged pixels go through untouched.
vips::VImage prepare_with_colour(const vips::VImage& img, const FormatRule& rule, const WriterEntry& writer,
                                 const ConversionSettings& settings,
                                 std::optional<CapturedMetadata>& metadata) {
    const ColourFacts colour = colour_facts(img);
    vips::VImage prepared = rule.prepare(img, settings);
    if (colour.profile == ProfileState::NONE && !colour.cmyk) {
        return prepared;
    }
    bool written_grey = grey_pixels(prepared) && !writer.grey_as_rgb;
    const bool same_space =
        written_grey ? colour.space == ProfileSpace::GREY : colour.space == ProfileSpace::RGB;
    const bool travels = metadata && metadata->icc && writer.keeps_profile && same_space;
    const bool convert = colour.cmyk || (colour.profile == ProfileState::OWN && !travels);
    if (convert) {
        prepared = rule.prepare(to_srgb(img, written_grey), settings);
        written_grey = grey_pixels(prepared) && !writer.grey_as_rgb;
    }
    if (metadata && metadata->icc) {
        if (colour.profile == ProfileState::UNUSABLE) {
            metadata->icc.reset();
        } else if (convert || !same_space) {
            if (written_grey) {
                metadata->icc.reset(); // untagged grey is read as sRGB's grey
            } else {
                metadata->icc = srgb_profile();
            }
        }
        if (!metadata->exif && !metadata->icc) {
            metadata.reset();
        }
    }
    return prepared;
}

std::string convert_with(vips::VImage img, const ReadPlan& plan, const std::string& out_path,
                         const ConversionSettings& settings, const NextName& next_name,
                         const std::optional<FileTime>& modified) {
    img = first_frame(img);
    std::optional<CapturedMetadata> metadata;
    if (settings.keep_metadata) {
        metadata = CapturedMetadata::capture(img);
        if (!metadata->exif && !metadata->icc) {
            metadata.reset(); // nothing to carry: the writers then add none of their own either
        }
    }
    const FormatRule& rule = rule_for(settings.fmt);
    if (rule.guard != nullptr && !(capability_flags().*rule.guard)) {
        throw ItemError(missing_writer(rule.writer));
    }
    const WriterEntry* writer = find_writer(rule.writer);
    if (writer == nullptr) {
        throw ItemError(missing_writer(rule.writer));
    }
    if (metadata && plan.orientation >= 2 && plan.orientation <= 8) {
        metadata->turned_upright();
    }
    img = upright_and_limited(img, plan);
    img = prepare_with_colour(img, rule, *writer, settings, metadata);
    if (static_cast<std::uint64_t>(img.width()) * static_cast<std::uint64_t>(img.height()) <=
        ONE_THREAD_PIXELS) {
        // Waking the library's own worker threads costs more than they gain on a small picture: the
        // conversions running side by side already keep the cores busy.
        img = img.copy();
        img.set(VIPS_META_CONCURRENCY, 1);
    }
    SaveParams params;
    rule.parameters(params, settings);
    params.metadata = metadata ? &*metadata : nullptr;
    std::string written = save_checked(*writer, img, out_path, params, settings.fmt, next_name, modified);
    vips_error_clear();
    return written;
}

bool is_svg_path(const std::string& path) {
    std::string ext = paths::split_ext(path).ext;
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".svg" || ext == ".svgz";
}

} // namespace

std::pair<int, int> limited_size(int width, int height, long long resize_longer) {
    const int longer = std::max(width, height);
    if (resize_longer <= 0 || longer <= resize_longer) {
        return {width, height};
    }
    const double scale = static_cast<double>(resize_longer) / longer;
    // nearbyint under the default rounding mode takes a half to the even neighbour.
    const int new_width = static_cast<int>(std::nearbyint(width * scale));
    const int new_height = static_cast<int>(std::nearbyint(height * scale));
    if (new_width < 1 || new_height < 1) {
        throw ItemError("缩放后图片的宽或高为 0 像素（" + std::to_string(width) + "×" +
                        std::to_string(height) + " → " + std::to_string(new_width) + "×" +
                        std::to_string(new_height) + "），请调大长边限制");
    }
    return {new_width, new_height};
}

namespace {

// A failure that the library gave no words for, explained by the warnings it printed on this thread.
std::string with_warnings(std::string message) {
    if (!message.empty() && message != GENERIC_FAILURE) {
        return message;
    }
    std::string said;
    bool checksum = false;
    for (const std::string& warning : thread_warnings()) {
        if (said.find(warning) == std::string::npos) {
            said += (said.empty() ? "" : "；") + item_message(warning);
        }
        checksum = checksum || warning.find("CRC") != std::string::npos;
    }
    if (said.empty()) {
        return message;
    }
    return (checksum ? "文件已损坏：数据校验和（CRC）错误（" : "图像处理失败（") + said + "）";
}

// The input read again as `how` says. It must be the picture that was judged: the same loader at the size
// the plan expects; a file rewritten in between is refused rather than converted as something else.
vips::VImage reopen(const InputFile& input, const ReadPlan& how) {
    vips::VImage img = open_raster_unlocked(input, how.access);
    const int shrink = how.access.jpeg_shrink;
    // A decoder that shrinks while decoding may round a side either way.
    auto fits = [shrink](int side, int shrunk) {
        return shrunk == side / shrink || shrunk == (side + shrink - 1) / shrink;
    };
    if (loader_of(img) != how.loader || !fits(how.in_width, img.width()) ||
        !fits(how.in_height, img.height())) {
        throw ItemError("输入文件在转换过程中被改动，请重新转换");
    }
    return img;
}

bool same_access(const RasterAccess& a, const RasterAccess& b) {
    return a.sequential == b.sequential && a.jpeg_shrink == b.jpeg_shrink &&
           a.tolerate_jpeg_warnings == b.tolerate_jpeg_warnings;
}

// The image whose header was judged, handed to the first attempt that reads the file the same way, so
// that the common case decodes from the header already read. Every later attempt (a repeat for its own
// message, the whole decode after a failed stream) opens the file afresh.
class InputImage {
public:
    InputImage(const InputFile& input, const RasterAccess& access) : input_(input), access_(access) {}

    const vips::VImage& header() {
        if (!header_) {
            header_ = open_raster_unlocked(input_, access_);
        }
        return *header_;
    }
    vips::VImage take(const ReadPlan& how) {
        std::optional<vips::VImage> header = std::move(header_);
        header_.reset();
        if (header && same_access(access_, how.access)) {
            return *header;
        }
        header.reset(); // one reader of the descriptor at a time
        return reopen(input_, how);
    }
    void drop() { header_.reset(); }

private:
    const InputFile& input_;
    RasterAccess access_;
    std::optional<vips::VImage> header_;
};

} // namespace

ItemResult convert_one_file(const std::string& in_file, const std::string& out_path,
                            const ConversionSettings& settings, const std::atomic<bool>& stop_event,
                            const NextName& next_name) {
    if (stop_event.load()) {
        return ItemResult::skip(in_file, out_path);
    }
    clear_thread_warnings();
    // Taken before the input is read, so that the output carries the time of what was converted.
    const std::optional<FileTime> modified = settings.keep_dates ? modification_time(in_file) : std::nullopt;
    try {
        // The input is opened once; each piece of libvips work below reads it through its own duplicate
        // of the descriptor, so that a failure can be repeated alone for its own message (vips_call.h).
        const bool drawing = is_svg_path(in_file);
        std::optional<vips::VImage> rendered;
        std::optional<InputFile> input;
        if (drawing) {
            rendered = open_image_any(in_file); // the cascade keeps its own messages
        } else {
            input.emplace(in_file);
            check_coded_data_is_whole(*input);
        }
        // Opened for streaming where the plan may choose it, so that the header's image can be read on.
        std::optional<InputImage> image;
        if (input) {
            RasterAccess likely;
            likely.sequential = streams_to(settings.fmt) && streaming_input(*input);
            image.emplace(*input, likely);
        }
        const ReadPlan plan = vips_call([&] {
            if (image) {
                image->drop(); // a repeat reads afresh
            }
            return plan_read(first_frame(drawing ? *rendered : image->header()), settings, !drawing);
        });
        if (plan.memory > CONVERSION_MEMORY_LIMIT) {
            std::string fmt = settings.fmt;
            std::transform(fmt.begin(), fmt.end(), fmt.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            throw ItemError("图像过大：转换为 " + fmt + "（" + std::to_string(plan.width) + "×" +
                            std::to_string(plan.height) + "）约需 " + mebibytes(plan.memory) +
                            " 内存，超过单个文件的上限 " + mebibytes(CONVERSION_MEMORY_LIMIT) + "。");
        }
        // Outside any libvips hold: a worker waiting here must not keep a failed item from its repeat.
        // The header's image waits with it: nothing is decoded before the first pixel is asked for.
        MemoryBudget::Hold memory(conversion_budget(), plan.memory);

        // The work writes nothing that stays when it throws, so that it can be repeated; it returns the
        // path actually written.
        auto convert = [&](const ReadPlan& how) {
            return vips_call([&] {
                return convert_with(drawing ? *rendered : image->take(how), how, out_path, settings,
                                    next_name, modified);
            });
        };
        if (plan.access.sequential) {
            try {
                return ItemResult::success(in_file, vips_call_quiet([&] {
                                               return convert_with(image->take(plan), plan, out_path,
                                                                   settings, next_name, modified);
                                           }));
            } catch (const vips::VError&) {
                // A streamed read can fail where a whole decode does not (a pipeline step that wants
                // to read back): the plain way below decides, with its own messages.
            }
        }
        ReadPlan whole = plan;
        whole.access = RasterAccess{};
        try {
            return ItemResult::success(in_file, convert(whole));
        } catch (const OutputError&) {
            throw;
        } catch (const ItemError& e) {
            if (drawing || !is_decoder_message(e.what())) {
                throw;
            }
            if (!is_harmless_jpeg_warning(e.what())) {
                throw ItemError(std::string("图像数据损坏，无法完整解码：") + e.what());
            }
            // Stray bytes between two segments: the picture itself is whole. Read once more with the
            // decoder's warnings allowed; truncation and errors still fail.
            whole.access.tolerate_jpeg_warnings = true;
            return ItemResult::success(in_file, convert(whole));
        }
    } catch (const vips::VError& e) {
        throw ItemError(with_warnings(item_message(failure_message(e))));
    } catch (const std::exception& e) {
        throw ItemError(with_warnings(item_message(e.what())));
    }
}

} // namespace chenglan
