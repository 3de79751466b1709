#include "convert/format_table.h"

#include "convert/writers/heif.h"

#include "base/job_types.h"
#include "imaging/gobject_ptr.h"
#include "imaging/output_target.h"
#include "imaging/pixel_ops.h"

#include <libheif/heif.h>

#include <cstdint>
#include <cstring>
#include <memory>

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

bool heif_codec_present() {
    return operation_exists("heifload_buffer") && operation_exists("heifload_source") &&
           heif_have_decoder_for_format(heif_compression_HEVC) &&
           heif_encoder_ready(VIPS_FOREIGN_HEIF_COMPRESSION_HEVC);
}

namespace {

vips::VOption* heif_options(const SaveParams& params, VipsForeignHeifCompression compression, int quality) {
    return vips::VImage::option()
        ->set("strip", params.metadata == nullptr)
        ->set("compression", compression)
        ->set("Q", quality);
}

void save_heif_with(const vips::VImage& img, OutputFile& file, const SaveParams& params,
                    VipsForeignHeifCompression compression, int quality) {
    with_metadata(img, params.metadata)
        .heifsave_target(target_on(file), heif_options(params, compression, quality));
}

std::string encode_heif_with(const vips::VImage& img, const SaveParams& params,
                             VipsForeignHeifCompression compression, int quality) {
    BlobPtr blob(
        with_metadata(img, params.metadata).heifsave_buffer(heif_options(params, compression, quality)));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob.get(), &size);
    return std::string(static_cast<const char*>(data), size);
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
    if (!context) {
        throw ItemError("无法创建 HEIF 编码上下文（内存不足）");
    }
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

} // namespace

void save_avif(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    if (params.options.boolean("lossless")) {
        save_avif_lossless(img, file, params);
        return;
    }
    save_heif_with(img, file, params, VIPS_FOREIGN_HEIF_COMPRESSION_AV1, params.options.integer("quality"));
}

// Lossy AVIF in memory, at `quality`.
std::string encode_avif(const vips::VImage& img, const SaveParams& params, int quality) {
    return encode_heif_with(img, params, VIPS_FOREIGN_HEIF_COMPRESSION_AV1, quality);
}

// HEIC and HEIF: HEVC at a fixed quality.
void save_heif(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    save_heif_with(img, file, params, VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, HEIF_QUALITY);
}

// HEIC and HEIF in memory, at `quality`.
std::string encode_heif(const vips::VImage& img, const SaveParams& params, int quality) {
    return encode_heif_with(img, params, VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, quality);
}

} // namespace chenglan
