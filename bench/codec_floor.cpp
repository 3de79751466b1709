// The floors under bench/compare's jobs: the codecs' own work with no file naming, no checks and no
// read-back, on a pool of threads, each output written (and synced with --sync), in one of these ways:
//
//   codecs   libspng decodes to 8-bit RGB, TurboJPEG encodes (tjCompress2: 4:4:4, progressive, optimised
//            Huffman tables): the codecs alone, the least any program can do
//   spng     libspng's decode alone
//   jpeg     for JPEG inputs: TurboJPEG decodes each whole and encodes an area of the size that
//            --longer N (default 1600) gives its longer side: the codecs' part of a reduction
//   vips     libvips opens (sequential) and saves with jpegsave: the library's whole per-picture pipeline
//   decode   libvips decodes into memory only, through its sink (vips_image_write_to_memory)
//   region   libvips decodes into memory only, on the calling thread (vips_region_prepare)
//
//   bench_codec_floor codecs|spng|jpeg|vips|decode|region [--threads N] [--quality Q] [--longer N] [--sync]
//   OUT_FOLDER INPUT...
//
// Prints the wall time from the first file to the last (start-up excluded) and the bytes written.
#include <spng.h>
#include <turbojpeg.h>
#include <vips/vips.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Job {
    std::string mode;
    std::string out;
    std::vector<std::string> files;
    int quality = 95;
    int longer = 1600;
    bool sync = false;
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> failures{0};
};

std::vector<unsigned char> read_file(const std::string& path) {
    std::vector<unsigned char> data;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
            data.insert(data.end(), buffer, buffer + n);
        }
        std::fclose(f);
    }
    return data;
}

bool write_file(const Job& job, const std::string& in, const void* data, std::size_t size) {
    const std::string path = job.out + "/" + std::filesystem::path(in).stem().string() + ".jpg";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size) && (!job.sync || ::fsync(fd) == 0);
    return ::close(fd) == 0 && ok;
}

// libspng's decode to 8-bit RGB; empty when it fails.
std::vector<unsigned char> spng_decode(const std::string& in, spng_ihdr& ihdr) {
    const std::vector<unsigned char> png = read_file(in);
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    std::size_t size = 0;
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size) != 0) {
        return {};
    }
    std::vector<unsigned char> pixels(size);
    if (spng_decode_image(ctx.get(), pixels.data(), size, SPNG_FMT_RGB8, 0) != 0) {
        return {};
    }
    return pixels;
}

bool codecs(Job& job, const std::string& in, tjhandle tj) {
    spng_ihdr ihdr{};
    std::vector<unsigned char> pixels = spng_decode(in, ihdr);
    if (pixels.empty()) {
        return false;
    }
    if (job.mode == "spng") {
        return true;
    }
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    const int flags = TJFLAG_PROGRESSIVE | TJFLAG_ACCURATEDCT;
    if (tjCompress2(tj, pixels.data(), static_cast<int>(ihdr.width), 0, static_cast<int>(ihdr.height),
                    TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_444, job.quality, flags) != 0) {
        return false;
    }
    const bool ok = write_file(job, in, jpeg, jpeg_size);
    job.bytes += jpeg_size;
    tjFree(jpeg);
    return ok;
}

// A JPEG decoded whole by TurboJPEG and an area of the output's size encoded: the codecs' share of a
// reduction (the resampling itself left out, which no program can skip at equal quality).
bool jpeg_codecs(Job& job, const std::string& in, tjhandle decoder, tjhandle encoder) {
    std::vector<unsigned char> jpeg = read_file(in);
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) !=
        0) {
        return false;
    }
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), pixels.data(), width, 0, height, TJPF_RGB,
                      TJFLAG_ACCURATEDCT) != 0) {
        return false;
    }
    const double scale = static_cast<double>(job.longer) / std::max(width, height);
    const int out_width = std::min(width, static_cast<int>(width * scale + 0.5));
    const int out_height = std::min(height, static_cast<int>(height * scale + 0.5));
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    if (tjCompress2(encoder, pixels.data(), out_width, width * 3, out_height, TJPF_RGB, &out, &out_size,
                    TJSAMP_444, job.quality, TJFLAG_PROGRESSIVE | TJFLAG_ACCURATEDCT) != 0) {
        return false;
    }
    const bool ok = write_file(job, in, out, out_size);
    job.bytes += out_size;
    tjFree(out);
    return ok;
}

bool through_vips(Job& job, const std::string& in) {
    VipsImage* img = vips_image_new_from_file(in.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (img == nullptr) {
        return false;
    }
    bool ok = false;
    if (job.mode == "decode") {
        std::size_t size = 0;
        void* pixels = vips_image_write_to_memory(img, &size);
        ok = pixels != nullptr;
        g_free(pixels);
    } else if (job.mode == "region") {
        VipsRegion* region = vips_region_new(img);
        VipsRect whole{0, 0, img->Xsize, img->Ysize};
        ok = vips_region_prepare(region, &whole) == 0;
        g_object_unref(region);
    } else {
        void* jpeg = nullptr;
        std::size_t size = 0;
        ok = vips_jpegsave_buffer(img, &jpeg, &size, "Q", job.quality, "interlace", TRUE, "optimize_coding",
                                  TRUE, nullptr) == 0 &&
             write_file(job, in, jpeg, size);
        job.bytes += size;
        g_free(jpeg);
    }
    g_object_unref(img);
    return ok;
}

void work(Job& job) {
    tjhandle tj =
        job.mode == "codecs" || job.mode == "spng" || job.mode == "jpeg" ? tjInitCompress() : nullptr;
    tjhandle decoder = job.mode == "jpeg" ? tjInitDecompress() : nullptr;
    for (std::size_t i; (i = job.next++) < job.files.size();) {
        const bool ok = decoder != nullptr ? jpeg_codecs(job, job.files[i], decoder, tj)
                        : tj != nullptr    ? codecs(job, job.files[i], tj)
                                           : through_vips(job, job.files[i]);
        if (!ok) {
            ++job.failures;
        }
    }
    if (tj != nullptr) {
        tjDestroy(tj);
    }
    if (decoder != nullptr) {
        tjDestroy(decoder);
    }
    vips_thread_shutdown();
}

} // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) {
        return 1;
    }
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    Job job;
    int threads = 2;
    int i = 1;
    if (i < argc) {
        job.mode = argv[i++];
    }
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string flag = argv[i];
        if (flag == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (flag == "--quality" && i + 1 < argc) {
            job.quality = std::atoi(argv[++i]);
        } else if (flag == "--longer" && i + 1 < argc) {
            job.longer = std::atoi(argv[++i]);
        } else if (flag == "--sync") {
            job.sync = true;
        }
    }
    if ((job.mode != "codecs" && job.mode != "vips" && job.mode != "decode" && job.mode != "region" &&
         job.mode != "spng" && job.mode != "jpeg") ||
        i + 1 >= argc || threads < 1) {
        std::fprintf(stderr,
                     "usage: %s codecs|spng|jpeg|vips|decode|region [--threads N] [--quality Q] [--longer N] "
                     "[--sync] OUT PNG...\n",
                     argv[0]);
        return 2;
    }
    job.out = argv[i++];
    std::filesystem::create_directories(job.out);
    job.files.assign(argv + i, argv + argc);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back(work, std::ref(job));
    }
    for (std::thread& t : pool) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu files in %.3f s on %d threads, %.1f MB written, %d failed\n", job.mode.c_str(),
                job.files.size(), seconds, threads, static_cast<double>(job.bytes) / 1e6,
                job.failures.load());
    return job.failures == 0 ? 0 : 1;
}
