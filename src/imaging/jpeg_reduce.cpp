#include "imaging/jpeg_reduce.h"

#include "base/fs_utils.h"
#include "imaging/lanczos_reduce.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <jpeglib.h>
// After jpeglib.h, whose types its macros use.
#include <jerror.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace chenglan {

namespace {

constexpr std::size_t CHUNK = 1 << 16;

// Everything libjpeg's error jump must find intact lives here, in memory the caller owns: the functions
// that call libjpeg hold nothing that needs destroying, so a jump out of libjpeg skips no destructor.
struct Decoder {
    jpeg_decompress_struct cinfo;
    struct {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    } err;
    struct {
        jpeg_source_mgr pub;
        const InputFile* file;
        std::uint64_t offset;
        JOCTET buffer[CHUNK];
    } src;
    bool created;
};

Decoder* decoder_of(j_common_ptr cinfo) {
    return reinterpret_cast<Decoder*>(reinterpret_cast<char*>(cinfo) - offsetof(Decoder, cinfo));
}

void error_exit(j_common_ptr cinfo) {
    std::longjmp(decoder_of(cinfo)->err.jump, 1);
}

// A warning is damage here (as for the library's reader, which is set to fail on warnings); trace
// messages are nothing.
void emit_message(j_common_ptr cinfo, int level) {
    if (level < 0) {
        std::longjmp(decoder_of(cinfo)->err.jump, 1);
    }
}

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

// The next chunk of the file, within the size it had when opened; 0 at its end or on a read error (the
// library's reading, which the caller falls back on, then says what went wrong).
std::size_t read_chunk(Decoder* d) {
    const InputFile& file = *d->src.file;
    if (d->src.offset >= file.size()) {
        return 0;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, file.size() - d->src.offset));
#ifdef _WIN32
    try {
        const std::string bytes = file.read_at(d->src.offset, want);
        std::memcpy(d->src.buffer, bytes.data(), bytes.size());
        return bytes.size();
    } catch (const std::exception&) {
        return 0;
    }
#else
    while (true) {
        const ssize_t n = ::pread(file.descriptor(), d->src.buffer, want, static_cast<off_t>(d->src.offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
#endif
}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
    Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
    const std::size_t got = read_chunk(d);
    if (got == 0) {
        WARNMS(cinfo, JWRN_JPEG_EOF); // leaves through emit_message
        return FALSE;
    }
    d->src.offset += got;
    d->src.pub.next_input_byte = d->src.buffer;
    d->src.pub.bytes_in_buffer = got;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0) {
        return;
    }
    Decoder* d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
    const auto n = static_cast<std::size_t>(count);
    if (n <= d->src.pub.bytes_in_buffer) {
        d->src.pub.next_input_byte += n;
        d->src.pub.bytes_in_buffer -= n;
        return;
    }
    d->src.offset += n - d->src.pub.bytes_in_buffer;
    d->src.pub.next_input_byte = d->src.buffer;
    d->src.pub.bytes_in_buffer = 0;
}

enum class Step { OK, NOT_TAKEN, FAILED, STOPPED };

// Reads the header and starts decoding as the library's reader would: 8-bit RGB from YCbCr or RGB data,
// grey from grey, scaled in the decoder by 1/shrink.
Step start(Decoder* d, const JpegReduction* how) {
    jpeg_decompress_struct* cinfo = &d->cinfo;
    if (setjmp(d->err.jump) != 0) {
        return Step::FAILED;
    }
    cinfo->err = jpeg_std_error(&d->err.pub);
    d->err.pub.error_exit = error_exit;
    d->err.pub.emit_message = emit_message;
    jpeg_create_decompress(cinfo);
    d->created = true;
    d->src.pub.init_source = init_source;
    d->src.pub.fill_input_buffer = fill_input_buffer;
    d->src.pub.skip_input_data = skip_input_data;
    d->src.pub.resync_to_restart = jpeg_resync_to_restart;
    d->src.pub.term_source = term_source;
    cinfo->src = &d->src.pub;
    jpeg_read_header(cinfo, TRUE);
    if (static_cast<int>(cinfo->image_width) != how->width ||
        static_cast<int>(cinfo->image_height) != how->height) {
        return Step::FAILED; // not the picture the plan was made for
    }
    const bool colour = how->bands == 3 && cinfo->num_components == 3 &&
                        (cinfo->jpeg_color_space == JCS_YCbCr || cinfo->jpeg_color_space == JCS_RGB);
    const bool grey =
        how->bands == 1 && cinfo->num_components == 1 && cinfo->jpeg_color_space == JCS_GRAYSCALE;
    if (!colour && !grey) {
        return Step::NOT_TAKEN;
    }
    cinfo->out_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    cinfo->scale_num = 1;
    cinfo->scale_denom = static_cast<unsigned int>(how->shrink);
    jpeg_start_decompress(cinfo);
    return Step::OK;
}

// Hands every row to the reducer, then reads on to the end of the scans.
Step decode_rows(Decoder* d, LanczosReducer* reducer, const std::atomic<bool>* stop) {
    jpeg_decompress_struct* cinfo = &d->cinfo;
    if (setjmp(d->err.jump) != 0) {
        return Step::FAILED;
    }
    while (cinfo->output_scanline < cinfo->output_height) {
        if (stop->load(std::memory_order_relaxed)) {
            return Step::STOPPED;
        }
        JSAMPROW row = reducer->next_row();
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
            return Step::FAILED;
        }
        reducer->add_next_row();
    }
    jpeg_finish_decompress(cinfo);
    return Step::OK;
}

struct DecoderDeleter {
    void operator()(Decoder* d) const {
        if (d->created) {
            jpeg_destroy_decompress(&d->cinfo);
        }
        delete d;
    }
};

// libvips' own header items, which are not metadata.
bool is_header_field(std::string_view name) {
    for (std::string_view field : {"width", "height", "bands", "format", "coding", "interpretation",
                                   "xoffset", "yoffset", "xres", "yres", "filename"}) {
        if (name == field) {
            return true;
        }
    }
    return false;
}

void* copy_item(VipsImage*, const char* name, GValue* value, void* to) {
    if (!is_header_field(name)) {
        vips_image_set(static_cast<VipsImage*>(to), name, value);
    }
    return nullptr;
}

} // namespace

bool reducible_here(int from_width, int from_height, int out_width, int out_height) {
    return out_width >= 1 && out_height >= 1 && out_width <= from_width && out_height <= from_height &&
           from_width <= LanczosReducer::MAX_SCALE * out_width &&
           from_height <= LanczosReducer::MAX_SCALE * out_height;
}

JpegReduceResult reduce_jpeg(const InputFile& file, const JpegReduction& how, const std::atomic<bool>& stop) {
    if ((how.bands != 1 && how.bands != 3) ||
        (how.shrink != 1 && how.shrink != 2 && how.shrink != 4 && how.shrink != 8)) {
        return {};
    }
    std::unique_ptr<Decoder, DecoderDeleter> d(new Decoder{});
    d->src.file = &file;
    switch (start(d.get(), &how)) {
    case Step::OK:
        break;
    case Step::NOT_TAKEN:
        return {};
    default:
        return {JpegReduced::FAILED, {}};
    }
    const int from_width = static_cast<int>(d->cinfo.output_width);
    const int from_height = static_cast<int>(d->cinfo.output_height);
    if (d->cinfo.output_components != how.bands ||
        !reducible_here(from_width, from_height, how.out_width, how.out_height)) {
        return {};
    }
    VipsImage* raw = vips_image_new_memory();
    vips_image_init_fields(raw, how.out_width, how.out_height, how.bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           how.bands == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, 1.0, 1.0);
    vips::VImage image(raw); // owns it from here
    if (vips_image_write_prepare(raw) != 0) {
        throw vips::VError();
    }
    LanczosReducer reducer(from_width, from_height, how.bands, how.out_width, how.out_height,
                           VIPS_IMAGE_ADDR(raw, 0, 0), static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_LINE(raw)));
    switch (decode_rows(d.get(), &reducer, &stop)) {
    case Step::OK:
        break;
    case Step::STOPPED:
        return {JpegReduced::STOPPED, {}};
    default:
        return {JpegReduced::FAILED, {}};
    }
    if (!reducer.finished()) {
        return {JpegReduced::FAILED, {}};
    }
    return {JpegReduced::DONE, image};
}

vips::VImage with_metadata_of(const vips::VImage& pixels, const vips::VImage& source) {
    vips::VImage out = pixels.copy(vips::VImage::option()
                                       ->set("xres", source.xres())
                                       ->set("yres", source.yres())
                                       ->set("interpretation", pixels.interpretation()));
    vips_image_map(source.get_image(), copy_item, out.get_image());
    return out;
}

} // namespace chenglan
