#include "convert/capability_probe.h"

#include "convert/writers.h"

#include <libheif/heif.h>
#include <vips/vips8>

#include <cstdio>
#include <cstdlib>

namespace chenglan {

namespace {

bool operation_exists(const char* nickname) {
    return vips_type_find("VipsOperation", nickname) != 0;
}

// HEIC in and out: libvips' HEIF reader and writer, and libheif with an HEVC decoder and a working HEVC
// encoder (writers.cpp says how far that is checked).
bool heif_codec_present() {
    return operation_exists("heifload_buffer") && operation_exists("heifload_source") &&
           heif_have_decoder_for_format(heif_compression_HEVC) &&
           heif_encoder_ready(VIPS_FOREIGN_HEIF_COMPRESSION_HEVC);
}

// Renders a tiny drawing from bytes: the rasteriser must be present and working.
bool svg_rasteriser_works() {
    if (!operation_exists("svgload_buffer") || !operation_exists("svgload")) {
        return false;
    }
    static const char svg[] =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"><rect width="2" height="2"/></svg>)";
    // The call takes its own reference to the blob; ours is dropped on every path.
    VipsBlob* blob = vips_blob_new(nullptr, svg, sizeof svg - 1);
    bool ok = false;
    try {
        vips::VImage img = vips::VImage::svgload_buffer(blob);
        ok = img.width() == 2 && img.height() == 2;
    } catch (const vips::VError&) {
        vips_error_clear();
    }
    vips_area_unref(VIPS_AREA(blob));
    return ok;
}

} // namespace

CapabilityFlags probe_capabilities() {
    CapabilityFlags flags;
    flags.HEIF_ENABLED = heif_codec_present();
    flags.SVG_ENGINE_BUILTIN = svg_rasteriser_works();
    register_writers(); // must precede the writer probes, which read its registry
    flags.AVIF_SAVE_ENABLED = can_save_format("AVIF");
    flags.PDF_SAVE_ENABLED = can_save_format("PDF");
    flags.GIF_SAVE_ENABLED = can_save_format("GIF");
    flags.BMP_SAVE_ENABLED = can_save_format("BMP");
    flags.ICO_SAVE_ENABLED = can_save_format("ICO");
    vips_error_clear();
    return flags;
}

void start_core_or_exit(const char* argv0) {
    if (!init_image_library(argv0)) {
        std::fputs("未能加载图像处理库 libvips，请先安装 libvips 后再运行本程序。\n", stderr);
        std::exit(1);
    }
    set_capability_flags(probe_capabilities());
}

} // namespace chenglan
