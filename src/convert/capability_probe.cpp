#include "convert/capability_probe.h"

#include "convert/writers.h"

#include <vips/vips8>

#include <cstdio>
#include <cstdlib>

namespace chenglan {

namespace {

bool operation_exists(const char* nickname) {
    return vips_type_find("VipsOperation", nickname) != 0;
}

// A 1×1 HEVC round trip: the codec must both encode and decode, not merely be linked.
bool heif_round_trip() {
    if (!operation_exists("heifsave_buffer") || !operation_exists("heifload_buffer")) {
        return false;
    }
    try {
        vips::VImage pixel = vips::VImage::black(1, 1, vips::VImage::option()->set("bands", 3)) + 128;
        pixel = pixel.cast(VIPS_FORMAT_UCHAR);
        VipsBlob* blob = pixel.heifsave_buffer(
            vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
        if (blob == nullptr) {
            return false;
        }
        std::size_t size = 0;
        const void* data = vips_blob_get(blob, &size);
        vips::VImage back = vips::VImage::new_from_buffer(data, size, "");
        bool ok = back.width() == 1 && back.height() == 1 && back.avg() > 0;
        vips_area_unref(VIPS_AREA(blob));
        return ok;
    } catch (const vips::VError&) {
        vips_error_clear();
        return false;
    }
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
    flags.HEIF_ENABLED = heif_round_trip();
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
