// How much of a JPEG's reduction the decoder may do (DCT-domain scaling by 2, 4 or 8) before the quality
// falls, and what each share saves: for each shrink factor, the time of decode + Lanczos3 + JPEG encode
// (quality 95, progressive, one thread, no file) per picture, and the PSNR of the written picture against a
// true Lanczos3 of the whole decode at the same size (bench/quality.cpp's reference). The inputs are the
// given JPEGs and a fine-detail chart (stripes of 2 to 9 pixel periods, soft shapes with grain) made at the
// size of the first input.
//
//   bench_shrink_quality [--longer N] JPEG...
#include "convert/capability_probe.h"

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using vips::VImage;

// The top third is stripes whose period grows with x: at width 1600 it is 2 at x = 0 and 6 at x =
// 800. The left half varies across and the right half down; everything below is soft noise with
// grain.
VImage chart(int width, int height) {
    VImage xyz = VImage::xyz(width, height);
    VImage x = xyz.extract_band(0).cast(VIPS_FORMAT_INT);
    VImage y = xyz.extract_band(1).cast(VIPS_FORMAT_INT);
    VImage period = x / (width / 8) + 2;
    // A libvips comparison gives 255 or 0, so the stripes come out at 228 and 28, which leaves
    // room for the 10 levels added or taken per band below.
    VImage across = ((x % period) < (period / 2)).cast(VIPS_FORMAT_DOUBLE) * (200.0 / 255) + 28;
    VImage down = ((y % period) < (period / 2)).cast(VIPS_FORMAT_DOUBLE) * (200.0 / 255) + 28;
    // Two extra cells each way keep the enlarged noise larger than the crop: width 1600 gives 102
    // × 16 = 1632. Both noises have a mean of 128, so taking 128 off centres the sum again.
    VImage texture = VImage::gaussnoise(width / 16 + 2, height / 16 + 2, VImage::option()->set("sigma", 50.0))
                         .resize(16, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC))
                         .extract_area(0, 0, width, height) +
                     VImage::gaussnoise(width, height, VImage::option()->set("sigma", 12.0)) - 128;
    VImage grey = (y < height / 3).ifthenelse((x < width / 2).ifthenelse(across, down), texture);
    return VImage::bandjoin({grey, grey + 10, grey - 10})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A gap of 0 leaves the whole reduction to Lanczos3; a gap of 2 lets a cheap box shrink go first
// as long as the filter still has at least a factor of 2 to do.
VImage lanczos_to(const VImage& img, int width, int height, double gap) {
    VImage out = img.resize(static_cast<double>(width) / img.width(),
                            VImage::option()
                                ->set("vscale", static_cast<double>(height) / img.height())
                                ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                ->set("gap", gap));
    // Rounding inside the resize may miss the size by a pixel, and extract_area fails outside the
    // picture.
    return out.extract_area(0, 0, std::min(width, out.width()), std::min(height, out.height()));
}

// `img` must be at least as large as `reference`. The floor on the mean square error keeps
// identical pictures finite, at about 148 dB.
double psnr(const VImage& reference, const VImage& img) {
    VImage ref = reference.round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR).cast(VIPS_FORMAT_DOUBLE);
    VImage cut = img.extract_area(0, 0, ref.width(), ref.height());
    VImage diff = ref - cut.cast(VIPS_FORMAT_DOUBLE);
    return 10 * std::log10(255.0 * 255.0 / std::max((diff * diff).avg(), 1e-10));
}

// For an even count this takes the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Outcome {
    double seconds;
    double db;
};

Outcome run(const std::string& file, int shrink, int longer, double gap) {
    VImage header = VImage::new_from_file(file.c_str());
    // The target comes from the unshrunk header, so every variant writes the same size: 4000×3000
    // with longer 1600 gives 1600×1200.
    const double scale = static_cast<double>(longer) / std::max(header.width(), header.height());
    const int width = static_cast<int>(std::lround(header.width() * scale));
    const int height = static_cast<int>(std::lround(header.height() * scale));
    const auto start = std::chrono::steady_clock::now();
    // libvips only builds the pipeline here; decoding, resizing and encoding all run inside
    // jpegsave_buffer, so the clock covers the three together. Sequential access works because the
    // pixels are read once, from top to bottom.
    VImage img = VImage::new_from_file(
        file.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("shrink", shrink));
    VImage small = lanczos_to(img, width, height, gap);
    small.set(VIPS_META_CONCURRENCY, 1);
    VipsBlob* blob = small.jpegsave_buffer(VImage::option()
                                               ->set("Q", 95)
                                               ->set("interlace", true)
                                               ->set("optimize_coding", true)
                                               ->set("strip", true));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    // The buffer is not copied and its pixels are decoded only when psnr averages them, so the
    // blob must be kept until then.
    VImage written = VImage::new_from_buffer(data, size, "");
    VImage reference =
        lanczos_to(VImage::new_from_file(file.c_str()).cast(VIPS_FORMAT_DOUBLE), width, height, 0.0);
    const double db = psnr(reference, written);
    vips_area_unref(VIPS_AREA(blob));
    return {seconds, db};
}

} // namespace

int main(int argc, char** argv) {
    chenglan::start_core_or_exit(argv[0]);
    vips_concurrency_set(1);
    int longer = 1600;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--longer" && i + 1 < argc) {
            longer = std::atoi(argv[++i]);
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--longer N] JPEG...\n", argv[0]);
        return 2;
    }
    VImage first = VImage::new_from_file(files.front().c_str());
    const std::string chart_file = "/tmp/chenglan-shrink-chart.jpg";
    // The chart has to be a JPEG file too, since `run` asks the JPEG loader for the shrink.
    chart(first.width(), first.height()).jpegsave(chart_file.c_str(), VImage::option()->set("Q", 95));
    std::printf("%-28s%12s%14s%14s%12s\n", "decoder shrink, filter gap", "residual", "ms/picture",
                "photos dB", "chart dB");
    const std::pair<int, double> variants[] = {{1, 0.0}, {1, 2.0}, {2, 0.0}, {2, 2.0}, {4, 0.0}};
    for (const auto& [shrink, gap] : variants) {
        std::vector<double> times;
        std::vector<double> dbs;
        for (const std::string& file : files) {
            const Outcome o = run(file, shrink, longer, gap);
            times.push_back(o.seconds);
            dbs.push_back(o.db);
        }
        const Outcome c = run(chart_file, shrink, longer, gap);
        // What is left for the filter after the decoder's share, for the first input: 4000 / 2 /
        // 1600 = 1.25. Below 1 the resize has to enlarge again, as with a shrink of 4 here
        // (0.625).
        const double residual =
            std::max(first.width(), first.height()) / static_cast<double>(shrink) / longer;
        char name[64];
        std::snprintf(name, sizeof name, "%d, gap %.0f", shrink, gap);
        std::printf("%-28s%12.2f%14.1f%14.2f%12.2f\n", name, residual, median(times) * 1000, median(dbs),
                    c.db);
    }
    return 0;
}
