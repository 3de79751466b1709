#include "convert/read_plan.h"

#include "base/fs_utils.h"
#include "convert/format_table.h"
#include "convert/memory_need.h"
#include "convert/resize_rule.h"
#include "image_input/image_open.h"
#include "imaging/geometry.h"
#include "imaging/jpeg_reduce.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

namespace chenglan {

namespace {

// Loaders known to read in one top-to-bottom pass.
bool streams(std::string_view loader) {
    return loader == "jpegload" || loader == "pngload" || loader == "webpload";
}

// JPEG decoding at reduced scale leaves at least this much of the shrink to the Lanczos filter. The
// decoder's scaling cuts each 8×8 block's spectrum, which is no smooth filter: left to do the whole shrink,
// it leaves moiré in fine detail. While the filter still does a factor of 2 or more, the result is as close
// to a true Lanczos3 of the whole picture as a whole decode is (a chart of fine stripes, 1600 → 400 px:
// 36.0 dB against 35.9 dB; with a share of 1, 27.1 dB).
constexpr double FILTER_SHARE = 2.0;

std::atomic<bool> g_reduce_here{true};
std::atomic<std::uint64_t> g_reduced_here{0};

// What reduce_jpeg reads: 8-bit colour or grey, which the decoder gives as libvips does.
bool reads_here(const vips::VImage& header) {
    const VipsInterpretation space = header.interpretation();
    return header.format() == VIPS_FORMAT_UCHAR && header.coding() == VIPS_CODING_NONE &&
           ((header.bands() == 3 && space == VIPS_INTERPRETATION_sRGB) ||
            (header.bands() == 1 && space == VIPS_INTERPRETATION_B_W));
}

// The size the picture is reduced to before it is turned.
std::pair<int, int> stored_size(const ReadPlan& plan) {
    return turns_quarter(plan.orientation) ? std::pair{plan.height, plan.width}
                                           : std::pair{plan.width, plan.height};
}

} // namespace

void allow_reducing_here(bool allowed) {
    g_reduce_here = allowed;
}

std::uint64_t reduced_here_count() {
    return g_reduced_here;
}

std::string loader_of(const vips::VImage& img) {
    std::string name = img.get_typeof("vips-loader") != 0 ? img.get_string("vips-loader") : "";
    for (std::string_view suffix : {"_source", "_buffer"}) {
        if (name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
        }
    }
    return name;
}

bool streaming_input(const InputFile& input) {
    const std::string head = input.read_at(0, 12);
    return head.starts_with("\xFF\xD8\xFF") || head.starts_with("\x89PNG\r\n\x1A\n") ||
           (head.starts_with("RIFF") && head.size() == 12 && head.substr(8) == "WEBP");
}

ReadPlan plan_read(const vips::VImage& header, const ConversionSettings& settings, const FormatSpec& format,
                   bool from_file) {
    ReadPlan plan;
    plan.orientation = orientation_of(header);
    const bool quarter = turns_quarter(plan.orientation);
    const int upright_w = quarter ? header.height() : header.width();
    const int upright_h = quarter ? header.width() : header.height();
    std::tie(plan.width, plan.height) =
        output_size(upright_w, upright_h, settings.resize, settings.enlarge, settings.resize_longer);
    const bool resizes = plan.width != upright_w || plan.height != upright_h;
    const std::string loader = loader_of(header);
    // Turning needs the whole picture; after a resize it is turned in memory at the small size.
    const bool turns = chenglan::turns(plan.orientation);
    plan.access.sequential = from_file && streams(loader) && format.writer->streams && (!turns || resizes);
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
    if (plan.access.sequential && resizes && loader == "jpegload" && g_reduce_here && reads_here(header)) {
        const int shrink = plan.access.jpeg_shrink;
        const auto [width, height] = stored_size(plan);
        plan.reduced_here = reducible_here((header.width() + shrink - 1) / shrink,
                                           (header.height() + shrink - 1) / shrink, width, height);
    }
    MemoryNeedInput need;
    need.loader = loader.empty() ? "svg" : loader;
    need.in_width = header.width();
    need.in_height = header.height();
    need.bands = header.bands();
    need.band_bytes = static_cast<int>(vips_format_sizeof(header.format()));
    need.sequential = plan.access.sequential;
    need.decoded_whole = header.get_typeof("bmp-rle") != 0;
    need.held_bytes =
        header.get_typeof(HELD_BYTES) != 0 ? static_cast<std::uint64_t>(header.get_double(HELD_BYTES)) : 0;
    need.jpeg_multiscan = header.get_typeof("jpeg-multiscan") != 0 && header.get_int("jpeg-multiscan") != 0;
    need.turns_in_memory = plan.access.sequential && turns;
    need.reduced_in_memory = plan.reduced_here;
    need.out_width = plan.width;
    need.out_height = plan.height;
    need.format = &format;
    need.options = settings.options;
    plan.memory = conversion_memory_need(need);
    return plan;
}

vips::VImage read_streamed(const InputFile& input, const vips::VImage& img, const ReadPlan& plan,
                           const std::atomic<bool>& stop) {
    if (!plan.reduced_here) {
        return img;
    }
    JpegReduction how;
    how.width = plan.in_width;
    how.height = plan.in_height;
    how.bands = img.bands();
    how.shrink = plan.access.jpeg_shrink;
    std::tie(how.out_width, how.out_height) = stored_size(plan);
    JpegReduceResult reduced = reduce_jpeg(input, how, stop);
    switch (reduced.outcome) {
    case JpegReduced::DONE:
        ++g_reduced_here;
        return with_metadata_of(reduced.image, img);
    case JpegReduced::NOT_TAKEN:
        return img;
    case JpegReduced::STOPPED:
        throw vips::VError("stopped");
    case JpegReduced::FAILED:
        break;
    }
    throw vips::VError("jpeg: the decoder stopped");
}

vips::VImage upright_and_limited(const vips::VImage& img, const ReadPlan& plan) {
    if (!plan.access.sequential) {
        vips::VImage turned = upright(img);
        return resample(turned, plan.width, plan.height);
    }
    if (!turns(plan.orientation)) {
        return resample(img, plan.width, plan.height);
    }
    // Resample first at the turned size, then turn the small result, which needs it in memory.
    const bool quarter = turns_quarter(plan.orientation);
    vips::VImage small =
        resample(img, quarter ? plan.height : plan.width, quarter ? plan.width : plan.height).copy_memory();
    return small.autorot();
}

} // namespace chenglan
