#include "image_input/image_open.h"

#include "base/byte_order.h"
#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/paths.h"
#include "base/text.h"
#include "image_input/bmp_read.h"
#include "image_input/gif_stream.h"
#include "image_input/input_formats.h"
#include "image_input/png_chunks.h"
#include "image_input/svg_renderers.h"
#include "image_input/webp_chunks.h"
#include "imaging/gobject_ptr.h"
#include "imaging/heif_read.h"
#include "imaging/pieced_source.h"
#include "imaging/stated_colour.h"
#include "imaging/vips_call.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace chenglan {

namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

bool is_jpeg(std::string_view head) {
    return starts_with(head, "\xFF\xD8\xFF");
}

// An ICO (type 1) or CUR (type 2) directory header: reserved 0, type, entry count.
bool is_icon(std::string_view head) {
    return head.size() >= 6 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) &&
           head[3] == 0 && (head[4] != 0 || head[5] != 0);
}

std::uint32_t le(std::string_view bytes, std::size_t at, int count) {
    return le_at(bytes, at, count);
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(be_at(bytes, at, 4));
}

vips::VOption* raster_options(const RasterAccess& access, bool jpeg) {
    const VipsAccess mode = access.sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
    // The JPEG decoder reports damaged scans only as warnings and conceals them with grey; every other
    // decoder reports damage as an error.
    const VipsFailOn fail_on =
        jpeg && !access.tolerate_jpeg_warnings ? VIPS_FAIL_ON_WARNING : VIPS_FAIL_ON_ERROR;
    vips::VOption* options = vips::VImage::option()->set("access", mode)->set("fail_on", fail_on);
    if (access.jpeg_shrink > 1 && jpeg) {
        options->set("shrink", access.jpeg_shrink);
    }
    return options;
}

void unref_blob(gpointer blob) {
    VipsBlobUnref()(static_cast<VipsBlob*>(blob));
}

// A loader that reads from memory. The library is handed our bytes themselves, not a copy; they stay alive
// as long as the image made from them, which says how many it holds (HELD_BYTES) for the memory estimate.
vips::VImage load_from_bytes(vips::VImage (*loader)(VipsBlob*, vips::VOption*), std::string bytes,
                             vips::VOption* options) {
    auto owned = std::make_unique<std::string>(std::move(bytes));
    BlobPtr blob(vips_blob_new(nullptr, owned->data(), owned->size()));
    vips::VImage img = loader(blob.get(), options);
    img.set(HELD_BYTES, static_cast<double>(owned->size()));
    // From here on the image holds the blob and the bytes under it, and drops them when it goes.
    g_object_set_data_full(G_OBJECT(img.get_image()), "chenglan-blob", blob.release(), unref_blob);
    g_object_set_data_full(G_OBJECT(img.get_image()), "chenglan-bytes", owned.release(),
                           [](gpointer held) { delete static_cast<std::string*>(held); });
    return img;
}

struct IconEntry {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    long long width = 0;
    long long height = 0;
    int bit_count = 0;
    bool png = false;
    std::string record; // the entry's 16 bytes in the directory
};

// The entries of an icon directory with their true sizes (a PNG entry's own header, a bitmap entry's
// info header; the directory's one-byte sizes cannot say more than 256). An entry that points outside the
// file fails the icon; entries too small to hold a picture are left out.
std::vector<IconEntry> icon_entries(const InputFile& file, std::string_view head) {
    const int count = static_cast<int>(le(head, 4, 2));
    if (count > MAX_ICON_ENTRIES) {
        throw ItemError("图标文件列出 " + std::to_string(count) + " 个图标，超过上限 " +
                        std::to_string(MAX_ICON_ENTRIES) + " 个，不像是真实的图标文件。");
    }
    const std::string directory = file.read_at(6, 16 * static_cast<std::size_t>(count));
    std::vector<IconEntry> entries;
    for (int i = 0; i < count && directory.size() >= 16 * static_cast<std::size_t>(i + 1); ++i) {
        const std::size_t at = 16 * static_cast<std::size_t>(i);
        IconEntry entry;
        entry.width =
            static_cast<unsigned char>(directory[at]) == 0 ? 256 : static_cast<unsigned char>(directory[at]);
        entry.height = static_cast<unsigned char>(directory[at + 1]) == 0
                           ? 256
                           : static_cast<unsigned char>(directory[at + 1]);
        entry.bit_count = static_cast<int>(le(directory, at + 6, 2));
        entry.length = le(directory, at + 8, 4);
        entry.offset = le(directory, at + 12, 4);
        entry.record = directory.substr(at, 16);
        if (entry.offset + entry.length > file.size()) {
            // A cut icon loses its last entries, which are usually its largest: a smaller picture must
            // not silently take their place.
            throw ItemError("图像数据损坏：图标文件中第 " + std::to_string(i + 1) +
                            " 个图标的数据超出文件末尾（文件被截断）。");
        }
        if (entry.length < 16) {
            continue;
        }
        const std::string start = file.read_at(entry.offset, 24);
        if (start.size() < 16) {
            continue;
        }
        if (starts_with(start, "\x89PNG\r\n\x1A\n") && start.size() >= 24) {
            entry.png = true;
            entry.width = be32(start, 16);
            entry.height = be32(start, 20);
        } else if (le(start, 0, 4) >= 40) {
            // BITMAPINFOHEADER: the height counts the colour rows and the mask rows.
            entry.width = static_cast<std::int32_t>(le(start, 4, 4));
            entry.height = static_cast<std::int32_t>(le(start, 8, 4)) / 2;
            entry.bit_count = static_cast<int>(le(start, 14, 2));
            entry.width = std::max(0LL, entry.width);
            entry.height = entry.height < 0 ? -entry.height : entry.height;
        }
        entries.push_back(entry);
    }
    return entries;
}

// An icon file holds several pictures; the one with the most pixels (then the most colours) is the one
// to convert, and only that one is decoded.
vips::VImage open_icon(const InputFile& file, std::string_view head, const RasterAccess& access) {
    std::vector<IconEntry> entries = icon_entries(file, head);
    if (entries.empty()) {
        throw ItemError("图标文件中没有可读取的图标。");
    }
    const IconEntry& best =
        *std::max_element(entries.begin(), entries.end(), [](const IconEntry& a, const IconEntry& b) {
            return std::pair(a.width * a.height, a.bit_count) < std::pair(b.width * b.height, b.bit_count);
        });
    if (best.width > 0 && best.height > 0) {
        check_pixel_limit(static_cast<int>(std::min(best.width, 1LL << 30)),
                          static_cast<int>(std::min(best.height, 1LL << 30)));
    }
    vips::VImage img;
    if (best.png) {
        // Read where it lies in the file: nothing of it is held in memory.
        vips::VImage::call(
            "pngload_source",
            raster_options(access, false)
                ->set("source",
                      pieced_source(file.descriptor(), {SourcePiece::of_file(best.offset, best.length)}))
                ->set("out", &img));
    } else {
        // A bitmap's colour rows and mask take what its header says; an entry shorter than that was cut, or
        // claims a picture it does not hold.
        const std::uint64_t colour_rows =
            (static_cast<std::uint64_t>(best.width) * best.bit_count + 31) / 32 * 4;
        const std::uint64_t mask_rows = (static_cast<std::uint64_t>(best.width) + 31) / 32 * 4;
        const std::uint64_t needed = 40 + (colour_rows + mask_rows) * static_cast<std::uint64_t>(best.height);
        if (best.length < needed - mask_rows * static_cast<std::uint64_t>(best.height)) {
            throw ItemError("图像数据损坏：图标中的图片数据不完整（应有 " + std::to_string(needed) +
                            " 字节，只有 " + std::to_string(best.length) + " 字节）。");
        }
        // A bitmap entry alone in a directory of one: the icon reader then decodes just that entry,
        // its transparency mask included.
        std::string single{'\0', '\0', '\1', '\0', '\1', '\0'};
        single += best.record.substr(0, 12);
        single += std::string{22, 0, 0, 0}; // the entry's data follows the directory at once
        single += file.read_at(best.offset, best.length);
        img = load_from_bytes(vips::VImage::magickload_buffer, std::move(single),
                              raster_options(access, false));
    }
    check_pixel_limit(img.width(), img.height());
    return img;
}

// Text in rows with the same number of fields: at least two whole lines, each with the same count (one or
// more) of commas, semicolons or tabs outside quotes. A header row of words counts as any other row.
bool delimited_rows(std::string_view sample, bool whole_file) {
    if (std::any_of(sample.begin(), sample.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n';
        })) {
        return false;
    }
    std::vector<std::string_view> rows;
    for (std::size_t start = 0; start < sample.size();) {
        const std::size_t end = sample.find('\n', start);
        if (end == std::string_view::npos && !whole_file) {
            break; // a row cut off by the end of the sample
        }
        std::string_view row = sample.substr(start, end == std::string_view::npos ? end : end - start);
        if (row.ends_with('\r')) {
            row.remove_suffix(1);
        }
        if (!row.empty()) {
            rows.push_back(row);
        }
        start = end == std::string_view::npos ? sample.size() : end + 1;
    }
    if (rows.size() < 2) {
        return false;
    }
    for (char separator : {',', ';', '\t'}) {
        auto fields = [separator](std::string_view row) {
            std::size_t count = 0;
            bool quoted = false;
            for (char c : row) {
                quoted = c == '"' ? !quoted : quoted;
                count += !quoted && c == separator ? 1 : 0;
            }
            return count;
        };
        const std::size_t first = fields(rows.front());
        if (first > 0 &&
            std::all_of(rows.begin(), rows.end(), [&](std::string_view r) { return fields(r) == first; })) {
            return true;
        }
    }
    return false;
}

// The formats whose files a user may meet under an image's name but that the program does not read, by
// their first bytes (`head`; a longer `sample` of the file for text): named in the item's message rather
// than "unknown".
std::string_view foreign_format(std::string_view head, std::string_view sample, bool whole_file) {
    struct Signature {
        std::string_view start;
        std::string_view name;
    };
    static constexpr Signature SIGNATURES[] = {
        {"%PDF-", "PDF"},
        {"%!PS", "PostScript"},
        {"\xC5\xD0\xD3\xC6", "PostScript"},
        {"SIMPLE  =", "FITS"},
        {"\x08\xF2\xA6\xB6", "libvips 原生格式（.v）"},
        {"\xB6\xA6\xF2\x08", "libvips 原生格式（.v）"},
        {std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12), "JPEG 2000"},
        {"\xFF\x4F\xFF\x51", "JPEG 2000"},
        {"#?RADIANCE", "Radiance HDR"},
        {"#?RGBE", "Radiance HDR"},
        {"MATLAB", "MATLAB 数据"},
        {"PK\x03\x04", "ZIP 压缩包"},
        {"\x1F\x8B", "gzip 压缩数据"},
    };
    for (const Signature& s : SIGNATURES) {
        if (starts_with(head, s.start)) {
            return s.name;
        }
    }
    if (head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
        std::isspace(static_cast<unsigned char>(head[2]))) {
        return "PNM（PBM/PGM/PPM）";
    }
    // Numbers, separators and line breaks only: a CSV table or a libvips matrix.
    const bool text = !head.empty() && std::all_of(head.begin(), head.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ||
               std::string_view(" \t\r\n,;.-+eE\"").find(c) != std::string_view::npos;
    });
    return text || delimited_rows(sample, whole_file) ? "CSV 或矩阵文本" : std::string_view{};
}

// Loaders that may answer a file's content: those of the input formats, and no other. `loader` is the
// class name libvips found ("VipsForeignLoadPngSource").
bool admitted_by_content(std::string_view loader) {
    return std::any_of(std::begin(INPUT_FORMATS), std::end(INPUT_FORMATS),
                       [loader](const InputFormat& format) {
                           return format.by_content && loader.starts_with(format.loader_class);
                       });
}

bool is_svg_route(const std::string& path) {
    const std::string ext = ascii_lower(paths::split_ext(path).ext);
    return ext == ".svg" || ext == ".svgz";
}

// JPEG: from the start of the first scan, every marker up to the end marker, skipping the coded data
// (where 0xFF is followed by 0x00 or a restart marker) and the segments between progressive scans.
bool jpeg_reaches_end_marker(const InputFile& file) {
    constexpr std::size_t CHUNK = 1 << 20;
    std::uint64_t at = 2; // after SOI
    std::string buffer;
    std::uint64_t buffer_start = 0;
    auto byte_at = [&](std::uint64_t pos) -> int {
        if (pos < buffer_start || pos >= buffer_start + buffer.size()) {
            buffer = file.read_at(pos, CHUNK);
            buffer_start = pos;
            if (buffer.empty()) {
                return -1;
            }
        }
        return static_cast<unsigned char>(buffer[pos - buffer_start]);
    };
    while (true) {
        int b = byte_at(at);
        if (b < 0) {
            return false;
        }
        if (b != 0xFF) {
            // Coded data, or stray bytes between segments: on to the next 0xFF.
            const char* from = buffer.data() + (at - buffer_start);
            const void* found = std::memchr(from, 0xFF, buffer.size() - (at - buffer_start));
            at = found ? buffer_start +
                             static_cast<std::uint64_t>(static_cast<const char*>(found) - buffer.data())
                       : buffer_start + buffer.size();
            continue;
        }
        int marker = byte_at(at + 1);
        if (marker < 0) {
            return false;
        }
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2; // stuffed byte or restart marker inside coded data
            continue;
        }
        if (marker == 0xD9) {
            return true;
        }
        const int high = byte_at(at + 2);
        const int low = byte_at(at + 3);
        if (high < 0 || low < 0) {
            return false;
        }
        at += 2 + static_cast<std::uint64_t>(high << 8 | low);
    }
}

// An image sequence (animated AVIF, a HEIF burst) that holds no still picture the library can read is
// said to be one, rather than damaged.
void refuse_sequence(const heif::ContainerRead& container) {
    const heif::Container* c = container.container ? &*container.container : nullptr;
    if (c != nullptr && (c->has_movie || c->brand("avis") || c->brand("msf1") || c->brand("hevs"))) {
        throw ItemError("不支持动画 " + heif_kind(container) +
                        "（图像序列）：本程序只转换单张图片，请先用其他工具取出其中一帧。");
    }
}

// Why a file that starts as a HEIF file found no loader: an image sequence, or its container's damage.
[[noreturn]] void refuse_unread_heif(const InputFile& file) {
    const heif::ContainerRead container = read_heif_container(file.descriptor(), file.size());
    refuse_sequence(container);
    std::string reason = container.problem;
    if (reason.empty() && container.container) {
        reason = heif::structure_problem(*container.container);
    }
    throw ItemError("无法读取 " + heif_kind(container) + " 图片：" +
                    (reason.empty() ? std::string("文件的品牌或结构不受支持") : reason) + "。");
}

// A HEIF file (HEIC, HEIF, AVIF) through the HEIF loader, with its container read first: mended in
// memory where the library needs it, refused in words a user can act on, and its colour taken as the file
// states it where that is by code points rather than by a profile.
vips::VImage open_heif(const InputFile& file, const char* loader, const RasterAccess& access) {
    const heif::ContainerRead container = read_heif_container(file.descriptor(), file.size());
    vips::VImage img;
    try {
        vips::VImage::call(loader, raster_options(access, false)
                                       ->set("source", heif_source(file.descriptor(), file.size(), container))
                                       ->set("out", &img));
    } catch (const vips::VError& e) {
        refuse_sequence(container);
        throw vips::VError(heif_failure(container, e.what()));
    }
    if (container.container) {
        const std::vector<heif::StatedColour> stated = container.container->primary_colour();
        const bool has_profile = std::any_of(stated.begin(), stated.end(),
                                             [](const heif::StatedColour& c) { return !c.icc.empty(); });
        const auto nclx =
            std::find_if(stated.begin(), stated.end(), [](const heif::StatedColour& c) { return c.nclx; });
        if (!has_profile && nclx != stated.end()) {
            img = with_coded_colour(img, {nclx->primaries, nclx->transfer, nclx->matrix, nclx->full_range});
        }
    }
    return img;
}

} // namespace

std::string failure_message(const std::exception& e) {
    if (dynamic_cast<const vips::VError*>(&e) != nullptr) {
        return vips_message_text(e.what());
    }
    return e.what();
}

void check_pixel_limit(int width, int height) {
    if (static_cast<long long>(width) * height > MAX_IMAGE_PIXELS) {
        throw ItemError("图像尺寸过大：" + std::to_string(width) + "×" + std::to_string(height) +
                        "，超过上限 " + std::to_string(MAX_IMAGE_PIXELS) + " 像素。");
    }
}

vips::VImage open_raster(const std::string& path, const RasterAccess& access) {
    return vips_call([&] { return open_raster_unlocked(path, access); });
}

vips::VImage open_raster_unlocked(const std::string& path, const RasterAccess& access) {
    const InputFile file(path);
    return open_raster_unlocked(file, access);
}

vips::VImage open_raster_unlocked(const InputFile& file, const RasterAccess& access) {
    const std::string head = file.read_at(0, 32);
    vips::VImage img;
    if (is_icon(head)) {
        img = open_icon(file, head, access);
    } else if (starts_with(head, "BM")) {
        img = open_bmp_file(file, read_bmp_header(file));
    } else if (std::optional<std::string> mended;
               starts_with(head, "GIF8") && (mended = gif_with_end_codes(file))) {
        img =
            load_from_bytes(vips::VImage::gifload_buffer, std::move(*mended), raster_options(access, false));
    } else {
        if (head.empty()) {
            throw ItemError("文件为空。");
        }
        // Read through the descriptor checked above (the library keeps a duplicate of it), never by
        // opening the path again.
        vips::VSource source = vips::VSource::new_from_descriptor(file.descriptor());
        // The library's own words for content it cannot place ("source is not in a known format") tell
        // a user nothing; the item says it in Chinese instead.
        const char* loader = vips_foreign_find_load_source(source.get_source());
        if (loader == nullptr || !admitted_by_content(loader)) {
            vips_error_clear();
            if (heif::starts_as_heif(head)) {
                refuse_unread_heif(file);
            }
            if (svg_content(file)) {
                throw ItemError("文件内容是 SVG 矢量图，不是位图。");
            }
            constexpr std::size_t TEXT_SAMPLE_BYTES = 4096;
            const std::string sample = file.read_at(0, TEXT_SAMPLE_BYTES);
            const std::string_view foreign = foreign_format(head, sample, file.size() <= TEXT_SAMPLE_BYTES);
            if (!foreign.empty()) {
                throw ItemError("文件内容是 " + std::string(foreign) + "，不是支持的图片格式。");
            }
            throw ItemError("无法识别的图片格式：文件内容不是支持的图片（可能已损坏，或扩展名与内容不符）。");
        }
        if (std::string_view(loader).starts_with("VipsForeignLoadHeif")) {
            img = open_heif(file, loader, access);
        } else {
            // The loader found is called directly: asking for it again by content would sniff the file again.
            vips::VImage::call(
                loader, raster_options(access, is_jpeg(head))->set("source", source)->set("out", &img));
        }
    }
    if (static_cast<long long>(img.width()) * img.height() > MAX_RASTER_PIXELS) {
        throw ItemError("图像尺寸过大：" + std::to_string(img.width()) + "×" + std::to_string(img.height()) +
                        "，超过上限 " + std::to_string(MAX_RASTER_PIXELS) + " 像素。");
    }
    return img;
}

void check_coded_data_is_whole(const std::string& path) {
    const InputFile file(path);
    check_coded_data_is_whole(file);
}

void check_coded_data_is_whole(const InputFile& file) {
    const std::string head = file.read_at(0, 12);
    if (is_jpeg(head) && !jpeg_reaches_end_marker(file)) {
        throw ItemError("图像数据损坏：JPEG 数据到不了结束标记（文件被截断、覆盖或清零）。");
    }
    for (auto damage : {png_damage, gif_damage, webp_damage}) {
        if (std::optional<std::string> found = damage(file)) {
            throw ItemError(*found);
        }
    }
    if (heif::starts_as_heif(head)) {
        const heif::ContainerRead container = read_heif_container(file.descriptor(), file.size());
        if (container.container) {
            const std::string damage = heif::coded_data_damage(
                *container.container,
                [&file](std::uint64_t offset, std::size_t size) { return file.read_at(offset, size); });
            if (!damage.empty()) {
                throw ItemError("图像数据损坏：" + damage + "。");
            }
        }
    }
}

bool is_decoder_message(const std::string& message) {
    for (const InputFormat& format : INPUT_FORMATS) {
        for (std::string_view name : format.decoder_names) {
            if (!name.empty() && message.find(name) != std::string::npos) {
                return true;
            }
        }
    }
    return message.find("VipsForeignLoad") != std::string::npos;
}

std::string undecoded_message(const std::string& words) {
    if (words.find("jxlload") != std::string::npos) {
        // libvips asks libjxl for the colour channels and every extra channel in one buffer, and libjxl
        // hands out at most four: colour with alpha and a depth map, say, cannot be read that way.
        if (words.find("JxlDecoderImageOutBufferSize") != std::string::npos) {
            return "无法读取：这个 JPEG XL 文件除颜色和透明度外还带有其他通道（如深度图），本机的 libvips " +
                   std::string(vips_version_string()) + " 读不了这样的文件：" + words;
        }
        // The reader says this both when the file ends before its image does and when libjxl refuses the
        // data; libjxl's own reason reaches only the standard error output.
        if (words.find("JxlDecoderProcessInput") != std::string::npos) {
            return "JPEG XL 数据无法完整解码：文件被截断或损坏，或用了本机 libjxl 解不了的编码方式：" + words;
        }
    }
    return "图像数据损坏，无法完整解码：" + words;
}

bool is_harmless_jpeg_warning(const std::string& message) {
    // libjpeg: "Corrupt JPEG data: N extraneous bytes before marker 0xXX". Before a restart marker
    // (0xd0–0xd7) the stray bytes lie inside a scan, which means the scan itself is damaged. Every
    // complaint of the decoder in the message must be of the harmless kind (the lines a writer adds after
    // the read failed say nothing more).
    const std::string key = "extraneous bytes before marker 0x";
    bool seen = false;
    std::size_t begin = 0;
    while (begin <= message.size()) {
        std::size_t end = message.find('\n', begin);
        const std::string line =
            message.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (line.starts_with("VipsJpeg") || line.find("JPEG data") != std::string::npos) {
            const std::size_t at = line.find(key);
            if (at == std::string::npos || line.size() < at + key.size() + 2) {
                return false;
            }
            const char high = ascii_lower(line[at + key.size()]);
            const char low = line[at + key.size() + 1];
            if (high == 'd' && low >= '0' && low <= '7') {
                return false;
            }
            seen = true;
        }
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    return seen;
}

bool svg_content(const InputFile& file) {
    std::string head = file.read_at(0, 256);
    if (head.starts_with("\xEF\xBB\xBF")) {
        head.erase(0, 3);
    } else if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
        std::erase(head, '\0'); // UTF-16: the markup's characters are ASCII
        head.erase(0, 2);
    }
    const std::size_t start = head.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return false;
    }
    std::string lower(head.substr(start, 16));
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.starts_with("<?xml") || lower.starts_with("<svg") || lower.starts_with("<!doctype svg") ||
           lower.starts_with("<!--");
}

bool is_drawing(const std::string& path, const InputFile& file) {
    return is_svg_route(path) || svg_content(file);
}

vips::VImage open_drawing(const std::string& path, double scale) {
    // A named pipe or device is refused before any renderer tries to open it.
    InputFile check(path);
    return render_svg_cascade(path, scale);
}

vips::VImage open_image_any(const std::string& path) {
    if (is_svg_route(path)) {
        return open_drawing(path);
    }
    const InputFile file(path);
    if (svg_content(file)) {
        return open_drawing(path);
    }
    return vips_call([&] { return open_raster_unlocked(file); });
}

} // namespace chenglan
