// The quality of each tool's outputs in bench/compare: PSNR against one reference per input, made the
// slow and careful way (whole decode, turned upright by its EXIF orientation, transparency laid on white,
// a true Lanczos3 to the size the job asks for). Prints one line per tool: its name, the median PSNR in dB
// over the inputs, and how many outputs it had.
//
//   bench_quality [--resize-longer N] INPUT... -- NAME=FOLDER...
//
// An output is the file in FOLDER whose stem is the input's stem. An output whose size differs from the
// reference is compared with a reference made at its own size (and counted as such on stderr).
#include "convert/capability_probe.h"
#include "convert/convert_one.h"
#include "imaging/geometry.h"

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using vips::VImage;
namespace fs = std::filesystem;

VImage reference_at(const VImage& upright, int width, int height) {
    VImage flat = upright;
    if (flat.bands() == 2 || flat.bands() == 4) {
        flat = flat.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    }
    if (flat.bands() == 1) {
        flat = flat.bandjoin({flat, flat});
    }
    if (width == flat.width() && height == flat.height()) {
        return flat.cast(VIPS_FORMAT_DOUBLE);
    }
    // libvips 8.14 rounds even a double picture to whole numbers between its two passes (a quarter of a
    // level on average, as much as the whole difference between two careful resamplers): on values 1024
    // times as large that rounding no longer shows.
    return (flat.cast(VIPS_FORMAT_DOUBLE) * 1024.0)
               .resize(static_cast<double>(width) / flat.width(),
                       VImage::option()
                           ->set("vscale", static_cast<double>(height) / flat.height())
                           ->set("kernel", VIPS_KERNEL_LANCZOS3)
                           ->set("gap", 0.0)) // the filter alone, no box shrink before it
               .extract_area(0, 0, width, height) /
           1024.0;
}

double psnr(const VImage& reference, const VImage& output) {
    VImage out = output;
    if (out.bands() == 2 || out.bands() == 4) {
        out = out.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    }
    if (out.bands() == 1) {
        out = out.bandjoin({out, out});
    }
    // Both sides as 8-bit values: the reference rounded and clipped as any writer would store it.
    VImage ref = reference.round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR).cast(VIPS_FORMAT_DOUBLE);
    VImage diff = ref - out.cast(VIPS_FORMAT_DOUBLE);
    const double mse = (diff * diff).avg();
    return mse == 0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::string output_for(const std::string& folder, const std::string& stem) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().stem().string() == stem) {
            return entry.path().string();
        }
    }
    return {};
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return std::nan("");
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    chenglan::start_core_or_exit(argv[0]);
    long long limit = 0;
    std::vector<std::string> inputs;
    std::vector<std::pair<std::string, std::string>> tools;
    bool after_separator = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!after_separator && arg == "--resize-longer" && i + 1 < argc) {
            limit = std::atoll(argv[++i]);
        } else if (arg == "--") {
            after_separator = true;
        } else if (after_separator) {
            const std::size_t eq = arg.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "expected NAME=FOLDER, got %s\n", arg.c_str());
                return 2;
            }
            tools.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
        } else {
            inputs.push_back(arg);
        }
    }
    if (inputs.empty() || tools.empty()) {
        std::fprintf(stderr, "usage: %s [--resize-longer N] INPUT... -- NAME=FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<double>> scores(tools.size());
    int other_size = 0;
    for (const std::string& input : inputs) {
        VImage upright =
            VImage::new_from_file(input.c_str(), VImage::option()->set("access", VIPS_ACCESS_RANDOM))
                .autorot()
                .copy_memory();
        auto [width, height] = chenglan::limited_size(upright.width(), upright.height(), limit);
        VImage reference = reference_at(upright, width, height).copy_memory();
        const std::string stem = fs::path(input).stem().string();
        for (std::size_t t = 0; t < tools.size(); ++t) {
            const std::string path = output_for(tools[t].second, stem);
            if (path.empty()) {
                continue;
            }
            VImage output =
                VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_RANDOM));
            if (output.width() == width && output.height() == height) {
                scores[t].push_back(psnr(reference, output));
            } else {
                ++other_size;
                scores[t].push_back(psnr(reference_at(upright, output.width(), output.height()), output));
            }
        }
    }
    if (other_size > 0) {
        std::fprintf(stderr, "quality: %d outputs differ from the target size\n", other_size);
    }
    for (std::size_t t = 0; t < tools.size(); ++t) {
        std::printf("%s %.2f %zu\n", tools[t].first.c_str(), median(scores[t]), scores[t].size());
    }
    return 0;
}
