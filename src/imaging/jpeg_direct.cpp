#include "imaging/jpeg_direct.h"

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

namespace chenglan {

namespace {

// Lives in the caller's frame: what libjpeg's error jump must find intact.
struct ErrorExit {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    unsigned char* out; // the file as jpeg_mem_dest grows it
};

void error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorExit*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void no_output(j_common_ptr) {}

// The whole compression, with nothing on this frame that needs destroying: libjpeg's errors jump back to
// the setjmp here. Returns the malloc'd file (the caller frees it) or null with the message set.
unsigned char* compress(const PixelRows& pixels, int quality, bool progressive, JSAMPROW* rows,
                        unsigned long* size, ErrorExit* err) {
    jpeg_compress_struct cinfo{};
    cinfo.err = jpeg_std_error(&err->pub);
    err->pub.error_exit = error_exit;
    err->pub.output_message = no_output;
    if (setjmp(err->jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        std::free(err->out);
        err->out = nullptr;
        return nullptr;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &err->out, size);
    cinfo.image_width = static_cast<JDIMENSION>(pixels.width);
    cinfo.image_height = static_cast<JDIMENSION>(pixels.height);
    cinfo.input_components = pixels.bands;
    cinfo.in_color_space = pixels.bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.optimize_coding = TRUE;
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (progressive) {
        jpeg_simple_progression(&cinfo);
    }
    // libvips' rule: no chroma subsampling from quality 90 up.
    if (quality >= 90) {
        for (int i = 0; i < cinfo.num_components; ++i) {
            cinfo.comp_info[i].h_samp_factor = 1;
            cinfo.comp_info[i].v_samp_factor = 1;
        }
    }
    cinfo.write_JFIF_header = FALSE; // as libvips does when it strips
    jpeg_start_compress(&cinfo, TRUE);
    jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(pixels.height));
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return err->out;
}

} // namespace

std::string encode_jpeg_direct(const PixelRows& pixels, int quality, bool progressive) {
    if (pixels.width <= 0 || pixels.height <= 0 || (pixels.bands != 1 && pixels.bands != 3)) {
        throw std::invalid_argument("encode_jpeg_direct: 8-bit grey or RGB pixels expected");
    }
    const std::size_t stride =
        static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.bands);
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(pixels.height));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        rows[y] = const_cast<JSAMPROW>(pixels.data + y * stride); // libjpeg only reads them
    }
    ErrorExit err{};
    unsigned long size = 0;
    unsigned char* out = compress(pixels, quality, progressive, rows.data(), &size, &err);
    if (out == nullptr) {
        throw std::runtime_error(err.message);
    }
    std::string file(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return file;
}

} // namespace chenglan
