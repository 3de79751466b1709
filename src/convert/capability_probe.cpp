#include "convert/capability_probe.h"

#include "base/leftovers.h"
#include "base/thread_pool.h"
#include "convert/format_table.h"
#include "convert/writers/heif.h"
#include "image_input/input_formats.h"
#include "image_input/svg_librsvg.h"
#include "imaging/gobject_ptr.h"
#include "imaging/library.h"

#include <vips/vips8>

#include <cstdio>
#include <cstdlib>

namespace chenglan {

namespace {

// Renders a tiny drawing: the rasteriser must be present and working.
bool svg_rasteriser_works() {
    static const char svg[] =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"><rect width="2" height="2"/></svg>)";
    try {
        vips::VImage img = rasterise_svg(svg, "probe.svg");
        return img.width() == 2 && img.height() == 2;
    } catch (const std::exception&) {
        vips_error_clear();
    }
    return false;
}

} // namespace

CapabilityFlags probe_capabilities() {
    CapabilityFlags flags;
    flags.HEIF_ENABLED = heif_codec_present();
    flags.SVG_ENGINE_BUILTIN = svg_rasteriser_works();
    for (const FormatSpec& format : format_table()) {
        flags.set_writable(format.key, format.writer->probe());
    }
    vips_error_clear();
    return flags;
}

void admit_meant_operations() {
    std::vector<std::string_view> classes;
    for (const InputFormat& format : INPUT_FORMATS) {
        if (!format.loader_class.empty()) {
            classes.push_back(format.loader_class);
        }
    }
    for (const FormatSpec& format : format_table()) {
        if (!format.writer->library_saver.empty()) {
            classes.push_back(format.writer->library_saver);
        }
    }
    admit_only(classes);
}

bool start_core(const char* argv0) {
    if (!init_image_library(argv0)) {
        return false;
    }
    // libvips runs a pipeline on threads it keeps and reuses, whichever thread started them; those the
    // probe below starts would otherwise run the window's workers' pixels at the window's priority.
    set_helper_thread_name("libvips worker");
    admit_meant_operations();
    set_capability_flags(probe_capabilities());
    // Renderers' folders and the image library's files of runs that were killed.
    remove_leftovers_of_dead_runs();
    return true;
}

void start_core_or_exit(const char* argv0) {
    if (!start_core(argv0)) {
        std::fputs("未能加载图像处理库 libvips，请先安装 libvips 后再运行本程序。\n", stderr);
        std::exit(1);
    }
}

} // namespace chenglan
