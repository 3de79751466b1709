#include "convert/writers.h"

#include "base/fs_utils.h"
#include "base/job_types.h"
#include "convert/pixel_ops.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <libheif/heif.h>
#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace chenglan {

namespace {

bool operation_exists(const char* nickname) {
    return vips_type_find("VipsOperation", nickname) != 0;
}

} // namespace

// libheif may be built without an encoder for a codec, or load its codecs as plugins that are missing or
// fail to load; libvips' HEIF module may be absent. What libvips' writer will ask libheif for (the
// encoder of that codec with the highest priority) must come out, take a lossy quality and be released.
// A real encode costs tens of milliseconds of encoder start-up per codec at every program start; an
// encoder that is handed out but then fails on real pixels is caught by the read-back of each output.
bool heif_encoder_ready(VipsForeignHeifCompression compression) {
    if (!operation_exists("heifsave_target") || !operation_exists("heifsave_buffer")) {
        return false;
    }
    static const bool initialised = heif_init(nullptr).code == heif_error_Ok; // kept for the process
    if (!initialised) {
        return false;
    }
    const heif_compression_format format =
        compression == VIPS_FOREIGN_HEIF_COMPRESSION_AV1 ? heif_compression_AV1 : heif_compression_HEVC;
    if (!heif_have_encoder_for_format(format)) {
        return false;
    }
    heif_context* context = heif_context_alloc();
    if (context == nullptr) {
        return false;
    }
    heif_encoder* encoder = nullptr;
    bool ok = heif_context_get_encoder_for_format(context, format, &encoder).code == heif_error_Ok &&
              encoder != nullptr && heif_encoder_get_name(encoder) != nullptr &&
              heif_encoder_set_lossy_quality(encoder, 50).code == heif_error_Ok;
    if (encoder != nullptr) {
        heif_encoder_release(encoder);
    }
    heif_context_free(context);
    return ok;
}

namespace {

// ---------------------------------------------------------------------------------------------------
// Metadata

// A copy of `img` whose metadata is exactly `meta` (or nothing): XMP, IPTC, comments, palette and
// animation items of the source never reach the file.
vips::VImage with_metadata(const vips::VImage& img, const CapturedMetadata* meta) {
    vips::VImage out = img.copy();
    VipsImage* raw = out.get_image();
    gchar** fields = vips_image_get_fields(raw);
    for (gchar** field = fields; *field != nullptr; ++field) {
        // Header fields are not removable and stay; the hint of how many threads to write with is no
        // metadata of the picture and never reaches a file.
        if (std::strcmp(*field, VIPS_META_CONCURRENCY) != 0) {
            vips_image_remove(raw, *field);
        }
    }
    g_strfreev(fields);
    if (meta == nullptr) {
        return out;
    }
    if (meta->exif) {
        vips_image_set_blob_copy(raw, VIPS_META_EXIF_NAME, meta->exif->data(), meta->exif->size());
        for (const auto& [name, value] : meta->exif_fields) {
            vips_image_set_string(raw, name.c_str(), value.c_str());
        }
        // The pixels are upright now; libvips writes this into the block's Orientation entry.
        vips_image_set_int(raw, VIPS_META_ORIENTATION, 1);
    }
    if (meta->icc) {
        vips_image_set_blob_copy(raw, VIPS_META_ICC_NAME, meta->icc->data(), meta->icc->size());
    }
    return out;
}

vips::VOption* base_options(const SaveParams& params) {
    return vips::VImage::option()->set("strip", params.metadata == nullptr);
}

// ---------------------------------------------------------------------------------------------------
// A libvips target on the output file: every write, read and seek goes through OutputFile, which keeps
// the first failure even where a libvips writer does not pass it on.

gint64 target_write(VipsTargetCustom*, const void* data, gint64 length, gpointer file) {
    return static_cast<OutputFile*>(file)->try_write(data, static_cast<std::size_t>(length)) ? length : -1;
}

gint64 target_read(VipsTargetCustom*, void* buffer, gint64 length, gpointer file) {
    return static_cast<OutputFile*>(file)->try_read(buffer, static_cast<std::size_t>(length));
}

gint64 target_seek(VipsTargetCustom*, gint64 offset, int whence, gpointer file) {
    return static_cast<OutputFile*>(file)->try_seek(offset, whence);
}

int target_end(VipsTargetCustom*, gpointer file) {
    return static_cast<OutputFile*>(file)->failed() ? -1 : 0;
}

vips::VTarget target_on(OutputFile& file) {
    VipsTargetCustom* custom = vips_target_custom_new();
    g_signal_connect(custom, "write", G_CALLBACK(target_write), &file);
    g_signal_connect(custom, "read", G_CALLBACK(target_read), &file);
    g_signal_connect(custom, "seek", G_CALLBACK(target_seek), &file);
    g_signal_connect(custom, "end", G_CALLBACK(target_end), &file);
    return vips::VTarget(VIPS_TARGET(custom));
}

// ---------------------------------------------------------------------------------------------------
// libvips writers

void save_jpeg(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    with_metadata(img, params.metadata)
        .jpegsave_target(target_on(file), base_options(params)
                                              ->set("Q", params.quality)
                                              ->set("optimize_coding", true)
                                              ->set("interlace", params.progressive));
}

void save_png(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    with_metadata(img, params.metadata)
        .pngsave_target(
            target_on(file),
            base_options(params)->set("compression", 9)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL));
}

// libvips' WEBP writer adds an EXIF chunk of its own making even when told to strip: without metadata
// the chunks that carry it are taken out of the RIFF container again.
std::string without_webp_metadata(std::string_view riff) {
    if (riff.size() < 12 || riff.substr(0, 4) != "RIFF" || riff.substr(8, 4) != "WEBP") {
        return std::string(riff);
    }
    auto u32 = [riff](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            value = value << 8 | static_cast<std::uint8_t>(riff[at + i]);
        }
        return value;
    };
    std::string out(riff.substr(0, 12));
    for (std::size_t at = 12; at + 8 <= riff.size();) {
        const std::string_view tag = riff.substr(at, 4);
        const std::size_t total = 8 + ((static_cast<std::size_t>(u32(at + 4)) + 1) & ~std::size_t{1});
        const std::size_t start = out.size();
        if (tag != "EXIF" && tag != "XMP " && tag != "ICCP") {
            out.append(riff.substr(at, total));
            if (tag == "VP8X" && out.size() > start + 8) {
                out[start + 8] = static_cast<char>(out[start + 8] & ~0x2C); // ICC, EXIF and XMP flags
            }
        }
        at += total;
    }
    const std::uint32_t size = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<char>(size >> (8 * i));
    }
    return out;
}

void save_webp(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    vips::VOption* options = base_options(params);
    if (params.lossless) {
        options->set("lossless", true);
    } else {
        options->set("Q", params.quality)->set("effort", params.effort);
    }
    vips::VImage ready = with_metadata(img, params.metadata);
    if (params.metadata != nullptr) {
        ready.webpsave_target(target_on(file), options);
        return;
    }
    VipsBlob* blob = ready.webpsave_buffer(options);
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string riff(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    riff = without_webp_metadata(riff);
    file.write(riff.data(), riff.size());
}

void save_tiff(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    VipsForeignTiffCompression compression = VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE;
    if (params.tiff_compression == "tiff_lzw") {
        compression = VIPS_FOREIGN_TIFF_COMPRESSION_LZW;
    } else if (params.tiff_compression == "raw") {
        compression = VIPS_FOREIGN_TIFF_COMPRESSION_NONE;
    }
    with_metadata(img, params.metadata)
        .tiffsave_target(target_on(file), base_options(params)->set("compression", compression));
}

void save_heif_with(const vips::VImage& img, OutputFile& file, const SaveParams& params,
                    VipsForeignHeifCompression compression) {
    vips::VOption* options = base_options(params)->set("compression", compression);
    if (params.lossless) {
        options->set("lossless", true);
    } else {
        options->set("Q", params.quality);
    }
    with_metadata(img, params.metadata).heifsave_target(target_on(file), options);
}

// Lossless AVIF straight through libheif: libvips 8.14 cannot ask for what it takes. The pixels are coded
// as they are, 4:4:4 with the identity matrix (no conversion to YCbCr, whose rounding would change them),
// and the file says so in its colour box, so that every decoder gives back the same values.
struct HeifDeleter {
    void operator()(heif_context* p) const { heif_context_free(p); }
    void operator()(heif_encoder* p) const { heif_encoder_release(p); }
    void operator()(heif_image* p) const { heif_image_release(p); }
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
    void operator()(heif_encoding_options* p) const { heif_encoding_options_free(p); }
    void operator()(heif_color_profile_nclx* p) const { heif_nclx_color_profile_free(p); }
};
template <typename T> using HeifPtr = std::unique_ptr<T, HeifDeleter>;

void heif_check(const heif_error& error) {
    if (error.code != heif_error_Ok) {
        throw ItemError(std::string("AVIF 编码失败：") + error.message);
    }
}

heif_error heif_write_to_file(heif_context*, const void* data, size_t size, void* file) {
    if (static_cast<OutputFile*>(file)->try_write(data, size)) {
        return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
    }
    return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "write failed"};
}

void save_avif_lossless(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    const bool alpha = has_alpha_band(img);
    vips::VImage pixels = alpha ? to_rgba(img) : to_rgb(img);
    const int width = pixels.width();
    const int height = pixels.height();
    const int bands = pixels.bands();
    std::size_t length = 0;
    std::unique_ptr<std::uint8_t, decltype(&g_free)> data(
        static_cast<std::uint8_t*>(pixels.write_to_memory(&length)), &g_free);

    HeifPtr<heif_context> context(heif_context_alloc());
    heif_encoder* raw_encoder = nullptr;
    heif_check(heif_context_get_encoder_for_format(context.get(), heif_compression_AV1, &raw_encoder));
    HeifPtr<heif_encoder> encoder(raw_encoder);
    heif_check(heif_encoder_set_lossless(encoder.get(), 1));
    heif_check(heif_encoder_set_parameter_string(encoder.get(), "chroma", "444"));
    heif_encoder_set_parameter_boolean(encoder.get(), "lossless-alpha", 1); // older encoders lack it

    heif_image* raw_image = nullptr;
    heif_check(heif_image_create(width, height, heif_colorspace_RGB,
                                 alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                 &raw_image));
    HeifPtr<heif_image> image(raw_image);
    heif_check(heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    const std::size_t row = static_cast<std::size_t>(width) * bands;
    for (int y = 0; y < height; ++y) {
        std::memcpy(plane + static_cast<std::size_t>(y) * stride, data.get() + y * row, row);
    }
    data.reset();

    HeifPtr<heif_color_profile_nclx> nclx(heif_nclx_color_profile_alloc());
    nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
    nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
    nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    nclx->full_range_flag = 1;
    heif_check(heif_image_set_nclx_color_profile(image.get(), nclx.get()));
    const CapturedMetadata* meta = params.metadata;
    if (meta != nullptr && meta->icc) {
        heif_check(
            heif_image_set_raw_color_profile(image.get(), "prof", meta->icc->data(), meta->icc->size()));
    }
    HeifPtr<heif_encoding_options> options(heif_encoding_options_alloc());
    options->output_nclx_profile = nclx.get();
    // With an ICC profile the identity matrix must still be stated, in a second colour box.
    options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    heif_image_handle* raw_handle = nullptr;
    heif_check(
        heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), &raw_handle));
    HeifPtr<heif_image_handle> handle(raw_handle);
    if (meta != nullptr && meta->exif) {
        heif_check(heif_context_add_exif_metadata(context.get(), handle.get(), meta->exif->data(),
                                                  static_cast<int>(meta->exif->size())));
    }
    heif_writer writer{1, heif_write_to_file};
    const heif_error written = heif_context_write(context.get(), &writer, &file);
    file.check(); // a failed write is the cause: said as such
    heif_check(written);
}

void save_avif(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    if (params.lossless) {
        save_avif_lossless(img, file, params);
        return;
    }
    save_heif_with(img, file, params, VIPS_FOREIGN_HEIF_COMPRESSION_AV1);
}

void save_heif(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    save_heif_with(img, file, params, VIPS_FOREIGN_HEIF_COMPRESSION_HEVC);
}

// ---------------------------------------------------------------------------------------------------
// GIF: gifsave cannot reduce to an arbitrary colour count (only powers of two), so the palette is made
// here with libimagequant and gifsave receives an image that already holds only those colours.

struct LiqDeleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

void save_gif(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    const int width = img.width();
    const int height = img.height();
    vips::VImage rgba = img.bands() == 4 && img.format() == VIPS_FORMAT_UCHAR ? img : to_rgba(img);
    // GIF transparency is all or nothing: below half opacity a pixel becomes transparent black.
    vips::VImage opaque = rgba.extract_band(3) >= 128;
    rgba = (rgba.extract_band(0, vips::VImage::option()->set("n", 3)) & opaque)
               .bandjoin(opaque)
               .cast(VIPS_FORMAT_UCHAR);
    std::size_t length = 0;
    std::unique_ptr<std::uint8_t, decltype(&g_free)> pixels(
        static_cast<std::uint8_t*>(rgba.write_to_memory(&length)), &g_free);

    std::unique_ptr<liq_attr, LiqDeleter> attr(liq_attr_create());
    if (!attr || liq_set_max_colors(attr.get(), std::clamp(params.gif_colours, 2, 256)) != LIQ_OK) {
        throw ItemError("GIF 调色板参数无效");
    }
    std::unique_ptr<liq_image, LiqDeleter> image(
        liq_image_create_rgba(attr.get(), pixels.get(), width, height, 0));
    liq_result* raw_result = nullptr;
    if (!image || liq_image_quantize(image.get(), attr.get(), &raw_result) != LIQ_OK) {
        throw ItemError("GIF 调色板生成失败");
    }
    std::unique_ptr<liq_result, LiqDeleter> result(raw_result);
    liq_set_dithering_level(result.get(), params.gif_dither ? 1.0f : 0.0f);
    std::vector<std::uint8_t> index(static_cast<std::size_t>(width) * height);
    if (liq_write_remapped_image(result.get(), image.get(), index.data(), index.size()) != LIQ_OK) {
        throw ItemError("GIF 调色板映射失败");
    }
    const liq_palette* palette = liq_get_palette(result.get());

    // Back to pixels that use only the palette's colours; gifsave then finds exactly the colours in use,
    // so entries that no pixel took are dropped.
    bool transparent = false;
    for (unsigned i = 0; i < palette->count; ++i) {
        transparent = transparent || palette->entries[i].a < 128;
    }
    const int bands = transparent ? 4 : 3;
    std::vector<std::uint8_t> mapped(index.size() * bands);
    for (std::size_t i = 0; i < index.size(); ++i) {
        const liq_color& c = palette->entries[index[i]];
        std::uint8_t* out = &mapped[i * bands];
        bool clear = c.a < 128;
        out[0] = clear ? 0 : c.r;
        out[1] = clear ? 0 : c.g;
        out[2] = clear ? 0 : c.b;
        if (transparent) {
            out[3] = clear ? 0 : 255;
        }
    }
    pixels.reset();
    index.clear();
    index.shrink_to_fit();
    vips::VImage quantised =
        vips::VImage::new_from_memory(mapped.data(), mapped.size(), width, height, bands, VIPS_FORMAT_UCHAR);
    quantised = quantised.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    with_metadata(quantised, nullptr)
        .gifsave_target(target_on(file),
                        vips::VImage::option()->set("strip", true)->set("dither", 0.0)->set("effort", 10));
}

// ---------------------------------------------------------------------------------------------------
// Files written by the program itself

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// BMP: 8-bit with a grey palette for one-band images, 24-bit otherwise; bottom-up rows, no alpha.
void save_bmp(const vips::VImage& img, OutputFile& file, const SaveParams&) {
    vips::VImage src = (img.bands() == 1 && img.format() == VIPS_FORMAT_UCHAR) ? img : to_rgb(img);
    const int bands = src.bands();
    const std::uint64_t width = static_cast<std::uint64_t>(src.width());
    const std::uint64_t height = static_cast<std::uint64_t>(src.height());
    const std::uint64_t stride = (width * bands + 3) / 4 * 4;
    const std::uint32_t palette_bytes = bands == 1 ? 256 * 4 : 0;
    const std::uint64_t offset = 14 + 40 + palette_bytes;
    const std::uint64_t file_size = offset + stride * height;
    if (file_size > 0xFFFFFFFFull || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
        throw ItemError("图片过大，无法保存为 BMP");
    }
    std::vector<std::uint8_t> header;
    header.push_back('B');
    header.push_back('M');
    put_le(header, static_cast<std::uint32_t>(file_size), 4);
    put_le(header, 0, 4);
    put_le(header, static_cast<std::uint32_t>(offset), 4);
    put_le(header, 40, 4);
    put_le(header, static_cast<std::uint32_t>(width), 4);
    put_le(header, static_cast<std::uint32_t>(height), 4); // positive: rows run bottom-up
    put_le(header, 1, 2);
    put_le(header, bands == 1 ? 8 : 24, 2);
    put_le(header, 0, 4); // no compression
    put_le(header, static_cast<std::uint32_t>(stride * height), 4);
    put_le(header, 2835, 4); // 72 dpi
    put_le(header, 2835, 4);
    put_le(header, bands == 1 ? 256 : 0, 4);
    put_le(header, 0, 4);
    for (std::uint32_t i = 0; bands == 1 && i < 256; ++i) {
        std::uint8_t grey = static_cast<std::uint8_t>(i);
        header.insert(header.end(), {grey, grey, grey, 0});
    }

    std::size_t length = 0;
    std::unique_ptr<std::uint8_t, decltype(&g_free)> pixels(
        static_cast<std::uint8_t*>(src.write_to_memory(&length)), &g_free);
    file.write(header.data(), header.size());
    std::vector<std::uint8_t> row(stride, 0);
    for (std::uint64_t y = height; y-- > 0;) {
        const std::uint8_t* in = pixels.get() + y * width * bands;
        if (bands == 1) {
            std::memcpy(row.data(), in, width);
        } else {
            for (std::uint64_t x = 0; x < width; ++x) {
                row[x * 3] = in[x * 3 + 2];
                row[x * 3 + 1] = in[x * 3 + 1];
                row[x * 3 + 2] = in[x * 3];
            }
        }
        file.write(row.data(), row.size());
    }
}

// ICO: one PNG-coded entry per size, each the image fitted into s×s (Lanczos, aspect kept) and centred:
// on transparency, or for a picture that is not square and IconSquare::WHITE, laid on opaque white. Each
// entry is scaled first and filled out after, so that time and memory follow the entry, not the square of
// the picture's longer side. Sizes above 256, which a directory entry cannot describe, are written at 256;
// sizes larger than the image are scaled up so that every requested entry exists.
vips::VImage icon_entry(const vips::VImage& rgba, int side, IconSquare square) {
    const double scale = static_cast<double>(side) / std::max(rgba.width(), rgba.height());
    const int width = std::max(1, static_cast<int>(std::lround(rgba.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(rgba.height() * scale)));
    vips::VImage fitted = rgba;
    if (width != rgba.width() || height != rgba.height()) {
        // Premultiplied, so that colours under transparent pixels do not bleed into the edges.
        fitted = rgba.premultiply()
                     .resize(static_cast<double>(width) / rgba.width(),
                             vips::VImage::option()
                                 ->set("vscale", static_cast<double>(height) / rgba.height())
                                 ->set("kernel", VIPS_KERNEL_LANCZOS3))
                     .unpremultiply()
                     .cast(VIPS_FORMAT_UCHAR);
        // The filter may round a side up by a pixel; a side it rounds down is filled out by pad_to.
        fitted =
            fitted.extract_area(0, 0, std::min(width, fitted.width()), std::min(height, fitted.height()));
    }
    const bool on_white = square == IconSquare::WHITE && rgba.width() != rgba.height();
    return pad_to(fitted, side, side, on_white ? "white" : "transparent");
}

// The entry sides an ICO gets for the requested sizes: at most 256, ascending, each once.
std::vector<int> icon_sides(const SaveParams& params) {
    std::vector<int> sides;
    for (int s : params.icon_sizes.empty() ? std::vector<int>{256} : params.icon_sizes) {
        sides.push_back(std::min(s, ICO_MAX_SIDE));
    }
    std::sort(sides.begin(), sides.end());
    sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
    return sides;
}

void save_ico(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    const std::vector<int> sides = icon_sides(params);

    // Every entry is resampled from the same pixels: computed once rather than once per size.
    vips::VImage rgba = to_rgba(img).copy_memory();
    std::vector<std::string> entries;
    for (int side : sides) {
        VipsBlob* blob = icon_entry(rgba, side, params.icon_square)
                             .pngsave_buffer(vips::VImage::option()
                                                 ->set("strip", true)
                                                 ->set("compression", 9)
                                                 ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL));
        std::size_t size = 0;
        const void* data = vips_blob_get(blob, &size);
        entries.emplace_back(static_cast<const char*>(data), size);
        vips_area_unref(VIPS_AREA(blob));
    }

    std::vector<std::uint8_t> directory;
    put_le(directory, 0, 2);
    put_le(directory, 1, 2); // icon
    put_le(directory, static_cast<std::uint32_t>(entries.size()), 2);
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t dim = sides[i] >= 256 ? 0 : static_cast<std::uint8_t>(sides[i]); // 0 stands for 256
        directory.insert(directory.end(), {dim, dim, 0, 0});
        put_le(directory, 1, 2);  // planes
        put_le(directory, 32, 2); // bits per pixel
        put_le(directory, static_cast<std::uint32_t>(entries[i].size()), 4);
        put_le(directory, offset, 4);
        offset += static_cast<std::uint32_t>(entries[i].size());
    }
    file.write(directory.data(), directory.size());
    for (const std::string& entry : entries) {
        file.write(entry.data(), entry.size());
    }
}

// PDF: one page of the image's pixel size (one pixel per point), the pixels embedded losslessly
// (cairo stores them Flate-compressed).
cairo_status_t write_to_stream(void* closure, const unsigned char* data, unsigned int length) {
    return static_cast<OutputFile*>(closure)->try_write(data, length) ? CAIRO_STATUS_SUCCESS
                                                                      : CAIRO_STATUS_WRITE_ERROR;
}

void save_pdf(const vips::VImage& img, OutputFile& file, const SaveParams&) {
    vips::VImage rgb = to_rgb(img);
    const int width = rgb.width();
    const int height = rgb.height();
    std::size_t length = 0;
    std::unique_ptr<std::uint8_t, decltype(&g_free)> pixels(
        static_cast<std::uint8_t*>(rgb.write_to_memory(&length)), &g_free);
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(picture);
        throw ItemError("图片过大，无法保存为 PDF");
    }
    cairo_surface_flush(picture);
    unsigned char* data = cairo_image_surface_get_data(picture);
    const int stride = cairo_image_surface_get_stride(picture);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        const std::uint8_t* in = pixels.get() + static_cast<std::size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            row[x] = (std::uint32_t{in[x * 3]} << 16) | (std::uint32_t{in[x * 3 + 1]} << 8) | in[x * 3 + 2];
        }
    }
    cairo_surface_mark_dirty(picture);
    pixels.reset();

    cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(write_to_stream, &file, width, height);
    cairo_t* cr = cairo_create(pdf);
    cairo_set_source_surface(cr, picture, 0, 0);
    // Nearest: the image is written without /Interpolate, so that viewers show its pixels as they are
    // when zoomed in rather than blurred.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(pdf);
    if (status == CAIRO_STATUS_SUCCESS) {
        status = cairo_surface_status(pdf);
    }
    cairo_surface_destroy(pdf);
    cairo_surface_destroy(picture);
    file.check(); // a failed write is the cause of a stream error: said as such
    if (status != CAIRO_STATUS_SUCCESS) {
        throw ItemError(std::string("PDF 写入失败：") + cairo_status_to_string(status));
    }
}

// ---------------------------------------------------------------------------------------------------
// Reading a written file back

// Up to `size` bytes of the file from `offset`.
std::string read_at(OutputFile& file, std::uint64_t offset, std::size_t size) {
    if (file.try_seek(static_cast<std::int64_t>(offset), SEEK_SET) < 0) {
        file.check();
    }
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const std::int64_t n = file.try_read(bytes.data() + got, size - got);
        if (n < 0) {
            file.check();
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::uint32_t le_at(std::string_view bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

std::string size_text(long long width, long long height) {
    return std::to_string(width) + "×" + std::to_string(height);
}

void check_bmp(OutputFile& file, const vips::VImage& img, const SaveParams&) {
    const std::string head = read_at(file, 0, 26);
    if (head.size() < 26 || head[0] != 'B' || head[1] != 'M') {
        throw ItemError("文件头不是 BMP");
    }
    if (le_at(head, 2, 4) != file.size()) {
        throw ItemError("文件长度与文件头不符");
    }
    const std::uint32_t width = le_at(head, 18, 4);
    const std::uint32_t height = le_at(head, 22, 4);
    if (width != static_cast<std::uint32_t>(img.width()) ||
        height != static_cast<std::uint32_t>(img.height())) {
        throw ItemError("读回的尺寸为 " + size_text(width, height));
    }
}

void check_ico(OutputFile& file, const vips::VImage&, const SaveParams& params) {
    const std::vector<int> sides = icon_sides(params);
    const std::string directory = read_at(file, 0, 6 + 16 * sides.size());
    if (directory.size() != 6 + 16 * sides.size() || le_at(directory, 0, 2) != 0 ||
        le_at(directory, 2, 2) != 1 || le_at(directory, 4, 2) != sides.size()) {
        throw ItemError("图标目录不完整");
    }
    const std::uint64_t length = file.size();
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const std::size_t at = 6 + 16 * i;
        const int side =
            static_cast<std::uint8_t>(directory[at]) == 0 ? 256 : static_cast<std::uint8_t>(directory[at]);
        const std::uint64_t size = le_at(directory, at + 8, 4);
        const std::uint64_t offset = le_at(directory, at + 12, 4);
        if (side != sides[i] || offset + size > length ||
            read_at(file, offset, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
            throw ItemError("第 " + std::to_string(i + 1) + " 个图标条目损坏");
        }
        end = std::max(end, offset + size);
    }
    if (end != length) {
        throw ItemError("文件长度与图标目录不符");
    }
}

// Used where the PDF loader is missing: the document's start and its end-of-file marker.
void check_pdf(OutputFile& file, const vips::VImage&, const SaveParams&) {
    const std::uint64_t length = file.size();
    const std::string tail = read_at(file, length > 64 ? length - 64 : 0, 64);
    if (read_at(file, 0, 5) != "%PDF-" || tail.find("%%EOF") == std::string::npos) {
        throw ItemError("文件不是完整的 PDF 文档");
    }
}

// libvips' message for a failed read, one line, its shared buffer cleared.
std::string library_reason() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    std::string line;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) {
            part.pop_back();
        }
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) {
            part.erase(part.begin());
        }
        // A reader's complaint that it could not seek past the end only repeats that the file is short;
        // libheif puts its numeric error code on a line of its own.
        const bool noise =
            part.starts_with("source: bad seek") || (part.starts_with("(") && part.ends_with(")"));
        if (!part.empty() && !noise) {
            line += (line.empty() ? "" : "；") + part;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return line.empty() ? "无法识别文件内容" : line;
}

// The header of the written file as libvips reads it from the descriptor (no pixel is decoded).
void check_with_library(const WriterEntry& writer, OutputFile& file, const vips::VImage& img) {
    if (file.try_seek(0, SEEK_SET) != 0) {
        file.check();
    }
    VipsSource* source = vips_source_new_from_descriptor(file.descriptor());
    if (source == nullptr) {
        throw ItemError(library_reason());
    }
    VipsImage* raw = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    g_object_unref(source);
    if (raw == nullptr) {
        throw ItemError(library_reason());
    }
    vips::VImage header(raw);
    const char* loader = header.get_typeof("vips-loader") != 0 ? header.get_string("vips-loader") : "";
    if (!std::string_view(loader).starts_with(writer.loader)) {
        throw ItemError(std::string("读回的格式为 ") + (*loader != '\0' ? loader : "未知"));
    }
    if (header.width() != img.width() || header.height() != img.height()) {
        throw ItemError("读回的尺寸为 " + size_text(header.width(), header.height()));
    }
    if (!writer.heif_compression.empty()) {
        const char* codec =
            header.get_typeof("heif-compression") != 0 ? header.get_string("heif-compression") : "";
        if (writer.heif_compression != codec) {
            throw ItemError(std::string("读回的编码为 ") + codec);
        }
    }
}

const std::array<WriterEntry, 10> WRITER_TABLE{{
    // Name, encoder present, save, read back by, own check, HEIF codec, keeps a profile, grey as RGB.
    {"JPEG",
     [] { return operation_exists("jpegsave_target"); },
     save_jpeg,
     "jpegload",
     nullptr,
     {},
     true,
     false},
    {"PNG", [] { return operation_exists("pngsave_target"); }, save_png, "pngload", nullptr, {}, true, false},
    {"WEBP",
     [] { return operation_exists("webpsave_target"); },
     save_webp,
     "webpload",
     nullptr,
     {},
     true,
     true},
    {"TIFF",
     [] { return operation_exists("tiffsave_target"); },
     save_tiff,
     "tiffload",
     nullptr,
     {},
     true,
     false},
    // Our own small writer.
    {"BMP", [] { return true; }, save_bmp, {}, check_bmp},
    {"GIF", [] { return operation_exists("gifsave_target"); }, save_gif, "gifload"},
    // Our own container of PNG entries.
    {"ICO", [] { return operation_exists("pngsave_buffer"); }, save_ico, {}, check_ico},
    // A one-page document through cairo's PDF surface, linked at build time; one point per pixel.
    {"PDF", [] { return true; }, save_pdf, "pdfload", check_pdf},
    {"AVIF", [] { return heif_encoder_ready(VIPS_FOREIGN_HEIF_COMPRESSION_AV1); }, save_avif, "heifload",
     nullptr, "av1", true, true},
    {"HEIF", [] { return heif_encoder_ready(VIPS_FOREIGN_HEIF_COMPRESSION_HEVC); }, save_heif, "heifload",
     nullptr, "hevc", true, true},
}};

std::mutex g_registry_mutex;
std::vector<const WriterEntry*> g_registry;

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return out;
}

} // namespace

CapturedMetadata CapturedMetadata::capture(const vips::VImage& img) {
    CapturedMetadata meta;
    auto blob = [&img](const char* name) -> std::optional<std::string> {
        if (img.get_typeof(name) == 0) {
            return std::nullopt;
        }
        std::size_t size = 0;
        const void* data = img.get_blob(name, &size);
        return std::string(static_cast<const char*>(data), size);
    };
    meta.exif = blob(VIPS_META_EXIF_NAME);
    meta.icc = blob(VIPS_META_ICC_NAME);
    if (meta.exif) {
        gchar** fields = vips_image_get_fields(img.get_image());
        for (gchar** field = fields; *field != nullptr; ++field) {
            const char* value = nullptr;
            if (std::strncmp(*field, "exif-ifd", 8) == 0 &&
                vips_image_get_string(img.get_image(), *field, &value) == 0 && value != nullptr) {
                meta.exif_fields.emplace_back(*field, value);
            }
        }
        g_strfreev(fields);
    }
    return meta;
}

namespace {

// The TIFF structure inside an EXIF block: where it starts ("Exif\0\0" may come first) and its byte order.
struct TiffView {
    std::string* block;
    std::size_t start = 0;
    bool big_endian = false;

    bool fits(std::size_t offset, std::size_t length) const {
        return start + offset <= block->size() && length <= block->size() - start - offset;
    }
    std::uint32_t get(std::size_t offset, int count) const {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            const int at = big_endian ? i : count - 1 - i;
            value = value << 8 |
                    static_cast<std::uint8_t>((*block)[start + offset + static_cast<std::size_t>(at)]);
        }
        return value;
    }
    void put(std::size_t offset, std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            const int at = big_endian ? count - 1 - i : i;
            (*block)[start + offset + static_cast<std::size_t>(at)] =
                static_cast<char>(value >> (8 * i) & 0xFF);
        }
    }
};

std::optional<TiffView> tiff_view(std::string& block) {
    TiffView view{&block};
    if (block.compare(0, 6, std::string_view("Exif\0\0", 6)) == 0) {
        view.start = 6;
    }
    if (!view.fits(0, 8)) {
        return std::nullopt;
    }
    const std::string_view order(block.data() + view.start, 2);
    if (order != "II" && order != "MM") {
        return std::nullopt;
    }
    view.big_endian = order == "MM";
    if (view.get(2, 2) != 42) {
        return std::nullopt;
    }
    return view;
}

} // namespace

void CapturedMetadata::turned_upright() {
    if (!exif) {
        return;
    }
    std::erase_if(exif_fields, [](const auto& field) { return field.first.starts_with("exif-ifd1-"); });
    std::optional<TiffView> view = tiff_view(*exif);
    if (!view) {
        return;
    }
    const std::uint32_t ifd0 = view->get(4, 4);
    if (!view->fits(ifd0, 2)) {
        return;
    }
    const std::uint32_t count = view->get(ifd0, 2);
    if (!view->fits(ifd0 + 2, 12 * std::size_t{count} + 4)) {
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd0 + 2 + 12 * std::size_t{i};
        constexpr std::uint32_t ORIENTATION = 0x0112, SHORT = 3;
        if (view->get(entry, 2) == ORIENTATION && view->get(entry + 2, 2) == SHORT &&
            view->get(entry + 4, 4) == 1) {
            view->put(entry + 8, 1, 2);
        }
    }
    view->put(ifd0 + 2 + 12 * std::size_t{count}, 0, 4); // no next IFD: no thumbnail
}

void register_writers() {
    std::vector<const WriterEntry*> found;
    for (const WriterEntry& entry : WRITER_TABLE) {
        if (entry.encoder_present()) {
            found.push_back(&entry);
        }
    }
    std::lock_guard lock(g_registry_mutex);
    g_registry = std::move(found);
}

const WriterEntry* find_writer(std::string_view name) {
    std::string key = upper(name);
    std::lock_guard lock(g_registry_mutex);
    for (const WriterEntry* entry : g_registry) {
        if (entry->name == key) {
            return entry;
        }
    }
    return nullptr;
}

void check_read_back(const WriterEntry& writer, OutputFile& file, const vips::VImage& img,
                     const SaveParams& params) {
    if (!writer.loader.empty() && operation_exists((std::string(writer.loader) + "_source").c_str())) {
        check_with_library(writer, file, img);
    } else if (writer.own_check != nullptr) {
        writer.own_check(file, img, params);
    } else if (file.size() == 0) {
        throw ItemError("文件为空");
    }
}

void write_checked(const WriterEntry& writer, const vips::VImage& img, OutputFile& file,
                   const SaveParams& params, std::string_view label) {
    try {
        writer.save(img, file, params);
    } catch (const OutputError&) {
        throw;
    } catch (const std::exception&) {
        // A write that failed underneath is the cause, whatever the writer made of it.
        if (file.failed()) {
            vips_error_clear();
            file.check();
        }
        throw;
    }
    // A failed write is the cause of whatever the read-back would say. The header is then read back while
    // the disk writes the file, and the sync waits for what is left; the file is named only after both.
    file.check();
    file.start_writeback();
    try {
        check_read_back(writer, file, img, params);
    } catch (const OutputError&) {
        throw;
    } catch (const ItemError& e) {
        // Thrown as a library failure: the reason may hold libvips' words, which are only this item's own
        // when the failure is repeated alone (vips_call.h).
        if (!writer.heif_compression.empty()) {
            // The HEVC and AV1 encoders refuse some sizes while reporting success, and the HEIF reader
            // refuses sides beyond its limit: such a file holds no usable picture.
            throw vips::VError(std::string(label) + " 格式无法保存 " + size_text(img.width(), img.height()) +
                               " 的图片：写出的文件无法正确读回（" + e.what() + "）");
        }
        throw vips::VError("写出的 " + std::string(label) + " 文件无法正确读回（" + e.what() + "）");
    }
    file.sync();
}

bool can_save_format(std::string_view fmt) {
    try {
        return find_writer(fmt) != nullptr;
    } catch (...) {
        return false;
    }
}

} // namespace chenglan
