#include "convert/format_table.h"

#include "base/job_types.h"
#include "imaging/output_target.h"
#include "imaging/pixel_ops.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>

namespace chenglan {

namespace {

// PDF: one page of the image's pixel size (one pixel per point), the pixels embedded losslessly
// (cairo stores them Flate-compressed).
cairo_status_t write_to_stream(void* closure, const unsigned char* data, unsigned int length) {
    return static_cast<OutputFile*>(closure)->try_write(data, length) ? CAIRO_STATUS_SUCCESS
                                                                      : CAIRO_STATUS_WRITE_ERROR;
}

} // namespace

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

// Used where the PDF loader is missing: the document's start and its end-of-file marker.
void check_pdf(OutputFile& file, const vips::VImage&, const SaveParams&) {
    const std::uint64_t length = file.size();
    const std::string tail = read_at(file, length > 64 ? length - 64 : 0, 64);
    if (read_at(file, 0, 5) != "%PDF-" || tail.find("%%EOF") == std::string::npos) {
        throw ItemError("文件不是完整的 PDF 文档");
    }
}

} // namespace chenglan
