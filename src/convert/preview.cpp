/*
 * Tries a run's settings on one picture and gathers what there is to show: sizes, byte counts, the
 * note and two thumbnails. make_preview points a copy of the settings at a temporary folder,
 * converts there, and passes input and output through thumbnail_of. The output has to stay on disk
 * until its thumbnail is read, so deletion comes last. A failing conversion or unreadable input
 * throws to the caller, while an unreadable output only leaves `after` empty.
 */
#include "convert/preview.h"

#include "base/fs_utils.h"
#include "base/paths.h"
#include "convert/convert_one.h"
#include "convert/planning.h"
#include "image_input/image_open.h"
#include "imaging/geometry.h"
#include "imaging/vips_call.h"

#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

namespace chenglan {

namespace {

// The picture upright, its size, and a copy no larger than `side` as 8-bit sRGB with alpha.
Thumbnail thumbnail_of(const std::string& path, int side, int* width, int* height) {
    return vips_call([&] {
        vips::VImage img = upright(first_frame(open_image_any(path)));
        *width = img.width();
        *height = img.height();
        // Capped at 1, so a small picture is never enlarged. With side 400, 4000×3000 gives scale
        // 0.1 and 400×300; a 5000×2 strip would round to height 0, which the max below lifts to 1.
        const double scale = std::min(1.0, static_cast<double>(side) / std::max(img.width(), img.height()));
        const int w = std::max(1, static_cast<int>(std::lround(img.width() * scale)));
        const int h = std::max(1, static_cast<int>(std::lround(img.height() * scale)));
        vips::VImage small = (w == img.width() && h == img.height()) ? img : resample(img, w, h);
        small = small.colourspace(VIPS_INTERPRETATION_sRGB);
        // Three bands mean no alpha, so an opaque one is added; the extract below needs four bands
        // and drops whatever follows them.
        if (small.bands() == 3) {
            small = small.bandjoin_const({255});
        }
        small = small.extract_band(0, vips::VImage::option()->set("n", 4)).cast(VIPS_FORMAT_UCHAR);
        Thumbnail thumb;
        thumb.width = small.width();
        thumb.height = small.height();
        std::size_t size = 0;
        // The buffer is the caller's to release with g_free once copied.
        void* pixels = small.write_to_memory(&size);
        const auto* bytes = static_cast<const unsigned char*>(pixels);
        thumb.rgba.assign(bytes, bytes + size);
        g_free(pixels);
        return thumb;
    });
}

std::uint64_t size_of(const std::string& path) {
    // The error_code form doesn't throw: a file that cannot be measured counts as 0 bytes.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(fs_path(path), ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

} // namespace

Preview make_preview(const std::string& in_file, const ConversionSettings& settings, int side) {
    Preview preview;
    preview.in_file = in_file;
    preview.in_bytes = size_of(in_file);
    TempDir folder("chenglan_");
    ConversionSettings s = settings;
    s.out_dir = folder.path();
    const std::atomic<bool> never_stopped{false};
    ItemResult result =
        convert_one_file(in_file, paths::join(folder.path(), "preview." + s.fmt), s, never_stopped);
    const std::string out = result.written.empty() ? result.out_path : result.written.front();
    // Zero counts as "not reported", and the file itself is measured.
    preview.out_bytes = result.bytes_out != 0 ? result.bytes_out : size_of(out);
    preview.note = result.note;
    preview.before = thumbnail_of(in_file, side, &preview.in_width, &preview.in_height);
    try {
        preview.after = thumbnail_of(out, side, &preview.out_width, &preview.out_height);
    } catch (const std::exception&) {
        // A format that is written but not read (PDF): the sizes still tell what the run gives.
        preview.after = Thumbnail{};
    }
    for (const std::string& path : result.written) {
        std::error_code ec;
        std::filesystem::remove(fs_path(path), ec);
    }
    return preview;
}

std::string preview_source(const std::string& item) {
    if (!is_dir(item)) {
        return item;
    }
    std::string first;
    walk_files(
        item, [&first] { return !first.empty(); },
        [&first](const std::string& path, const std::string&) {
            // `first` is both result and stop signal; testing it again keeps the first image
            // should another file arrive before the walk stops.
            if (first.empty() && is_image_file(path)) {
                first = path;
            }
        });
    return first;
}

} // namespace chenglan
