// Converts one photo to one output format and prints the wall time and the peak resident memory.
//   bench_convert_formats --generate PHOTO.jpg   writes a 4000×3000 JPEG with EXIF orientation 6
//   bench_convert_formats FMT PHOTO.jpg OUT      converts it, e.g. "png", and prints one table row
// One format per process, so that ru_maxrss is the peak of that format alone (see convert_formats.sh).
#include "convert/capability_probe.h"
#include "convert/convert_one.h"

#include <vips/vips8>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

void generate(const char* path) {
    // A smooth gradient with noise on top: encoders see something like a photo, not flat colour.
    vips::VImage xyz = vips::VImage::xyz(4000, 3000);
    vips::VImage x = xyz.extract_band(0) * (255.0 / 3999);
    vips::VImage y = xyz.extract_band(1) * (255.0 / 2999);
    vips::VImage base = vips::VImage::bandjoin({x, y, (x + y) / 2});
    vips::VImage noise =
        vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 12.0)) - 128;
    vips::VImage photo = (base + noise)
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    photo.set(VIPS_META_ORIENTATION, 6);
    photo.jpegsave(path, vips::VImage::option()->set("Q", 90));
}

} // namespace

int main(int argc, char** argv) {
    chenglan::start_core_or_exit(argv[0]);
    if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
        generate(argv[2]);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s --generate PHOTO.jpg | %s FMT PHOTO.jpg OUT\n", argv[0], argv[0]);
        return 2;
    }
    chenglan::ConversionSettings settings;
    settings.fmt = argv[1];
    std::atomic<bool> stop{false};
    auto start = std::chrono::steady_clock::now();
    try {
        chenglan::convert_one_file(argv[2], argv[3], settings, stop);
    } catch (const std::exception& e) {
        std::printf("%-5s failed: %s\n", argv[1], e.what());
        return 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-5s %8.2f s %8.1f MiB peak\n", argv[1], seconds, usage.ru_maxrss / 1024.0);
    return 0;
}
