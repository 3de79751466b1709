// Writes the benchmark corpus into a folder:
//   photos/photo_NN.jpg   4000×3000 JPEG, quality 90, every fourth one with EXIF orientation 6
//   alpha/alpha_NN.png    2000×2000 RGBA PNG with fully and partly transparent areas
//   palette/palette_NN.gif 1200×900 palette GIF
// Usage: bench_make_corpus FOLDER [COUNT]   (COUNT of each kind, default 24)
//        bench_make_corpus --small FOLDER [COUNT]
//   small/small_NNN.png   320×240 RGB PNG (default 400): a batch where the work around each codec call
//                         weighs as much as the codec itself
//        bench_make_corpus --damaged FOLDER   (after --small)
//   mixed/                the small files, every fifth one damaged: in turn truncated at 60 %, with 64
//                         bytes of its compressed data overwritten (the chunk's checksum fails), and
//                         overwritten with the checksum made to match (only the decoder finds it)
//   clean/                the same good files alone, the batch the mixed one is measured against
// The pictures are smooth gradients and soft blobs with grain on top, so that encoders and
// resamplers meet something close to a photograph rather than flat colour or pure noise.
#include "base/byte_order.h"
#include "convert/capability_probe.h"

#include <vips/vips8>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vips::VImage;

// A three-band picture: a diagonal gradient whose direction depends on the seed, large soft blobs
// (noise shrunk to a handful of pixels and enlarged again) and fine grain.
VImage photo_like(int width, int height, int seed) {
    VImage xyz = VImage::xyz(width, height);
    double a = 0.3 + 0.1 * (seed % 7);
    VImage x = xyz.extract_band(0) * (1.0 / width);
    VImage y = xyz.extract_band(1) * (1.0 / height);
    VImage t = x * a + y * (1 - a);
    VImage base = VImage::bandjoin({t * 200 + 20, (1 - t) * 160 + 40, x * 120 + y * 60 + 30});
    const int cell = 64;
    auto coarse = [&](int offset) {
        return VImage::gaussnoise(width / cell + 2, height / cell + 2,
                                  VImage::option()->set("sigma", 40.0)->set("seed", seed + offset));
    };
    VImage blobs = VImage::bandjoin({coarse(1000), coarse(2000), coarse(3000)})
                       .resize(cell, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC))
                       .extract_area(0, 0, width, height) -
                   128;
    VImage grain =
        VImage::gaussnoise(width, height, VImage::option()->set("sigma", 6.0)->set("seed", seed + 4000)) -
        128;
    return (base + blobs + grain)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string numbered(const std::filesystem::path& dir, const char* stem, int i, const char* ext,
                     int digits = 2) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%0*d.%s", stem, digits, i, ext);
    return (dir / name).string();
}

int make_small(const std::filesystem::path& root, int count) {
    std::filesystem::create_directories(root / "small");
    for (int i = 0; i < count; ++i) {
        photo_like(320, 240, 500 + i).pngsave(numbered(root / "small", "small", i, "png", 3).c_str());
    }
    std::printf("corpus: %d small PNG\n", count);
    return 0;
}

// Recomputes the checksum of the PNG chunk that holds byte `at`.
void rechecksum_chunk_at(std::string& png, std::size_t at) {
    for (std::size_t chunk = 8; chunk + 12 <= png.size();) {
        const std::size_t length = chenglan::be_at(png, chunk, 4);
        if (at < chunk + 12 + length) {
            const uLong crc =
                crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(png.data() + chunk + 4),
                      static_cast<uInt>(4 + length));
            for (int i = 0; i < 4; ++i) {
                png[chunk + 8 + length + static_cast<std::size_t>(i)] =
                    static_cast<char>(crc >> (24 - 8 * i) & 0xFF);
            }
            return;
        }
        chunk += 12 + length;
    }
}

int make_damaged(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<fs::path> small;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "small")) {
        small.push_back(entry.path());
    }
    std::sort(small.begin(), small.end());
    fs::create_directories(root / "mixed");
    fs::create_directories(root / "clean");
    int damaged = 0;
    for (std::size_t i = 0; i < small.size(); ++i) {
        const fs::path mixed = root / "mixed" / small[i].filename();
        if (i % 5 != 4) {
            fs::copy_file(small[i], mixed, fs::copy_options::overwrite_existing);
            fs::copy_file(small[i], root / "clean" / small[i].filename(),
                          fs::copy_options::overwrite_existing);
            continue;
        }
        std::ifstream in(small[i], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Three kinds in turn: cut short; data overwritten (its chunk's checksum then fails); data
        // overwritten and the checksum made to match, so that only the decoder finds the damage.
        const int kind = damaged++ % 3;
        if (kind == 0) {
            bytes.resize(bytes.size() * 6 / 10);
        } else {
            const std::size_t at = bytes.size() / 2;
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 64, '\x5a');
            if (kind == 2) {
                rechecksum_chunk_at(bytes, at);
            }
        }
        std::ofstream(mixed, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::printf("corpus: %zu mixed, %d of them damaged\n", small.size(), damaged);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    chenglan::start_core_or_exit(argv[0]);
    if (argc >= 3 && argc <= 4 && std::string(argv[1]) == "--small") {
        return make_small(argv[2], argc == 4 ? std::atoi(argv[3]) : 400);
    }
    if (argc == 3 && std::string(argv[1]) == "--damaged") {
        return make_damaged(argv[2]);
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FOLDER [COUNT] | --small FOLDER [COUNT] | --damaged FOLDER\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const int count = argc == 3 ? std::atoi(argv[2]) : 24;
    for (const char* sub : {"photos", "alpha", "palette"}) {
        std::filesystem::create_directories(root / sub);
    }
    for (int i = 0; i < count; ++i) {
        VImage photo = photo_like(4000, 3000, i + 1).copy();
        photo.set(VIPS_META_ORIENTATION, i % 4 == 0 ? 6 : 1);
        photo.jpegsave(numbered(root / "photos", "photo", i, "jpg").c_str(), VImage::option()->set("Q", 90));

        // Alpha: opaque in a disc, fading out around it, fully transparent in the corners.
        VImage rgb = photo_like(2000, 2000, 100 + i);
        VImage xyz = VImage::xyz(2000, 2000) - 1000;
        VImage radius = (xyz.extract_band(0).pow(2) + xyz.extract_band(1).pow(2)).pow(0.5);
        VImage alpha = ((1300 - radius) * (255.0 / 600)).cast(VIPS_FORMAT_UCHAR);
        rgb.bandjoin(alpha)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .pngsave(numbered(root / "alpha", "alpha", i, "png").c_str());

        VImage pal = photo_like(1200, 900, 200 + i);
        pal.gifsave(numbered(root / "palette", "palette", i, "gif").c_str(),
                    VImage::option()->set("bitdepth", 8)->set("dither", 0.0));
        std::printf("\rcorpus: %d/%d", i + 1, count);
        std::fflush(stdout);
    }
    std::printf("\n");
    return 0;
}
