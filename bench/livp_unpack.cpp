// Unpacks N live-photo archives (a ~3 MB noisy 4032 × 3024 HEIC still and a 5 MB clip each) with covers,
// once for each worker count asked for, and reports each run's wall and CPU time, the speed-up of every
// count over the first, and the peak resident memory of the unpacking process (a high-water mark: it
// covers every run so far).
//
//   bench_livp_unpack [count=200] [work_dir=/tmp/chenglan_bench_livp] [workers=1,2]
//
// The archive is generated once into work_dir (in a child process, so that the encoder's memory does not
// count) and reused by later runs; the unpacked output is removed at the end.
#include "base/fs_utils.h"
#include "convert/capability_probe.h"
#include "imaging/library.h"
#include "livp/unpack.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace chenglan;

namespace {

// 5,242,880 bytes, shown as 5.24 MB because generate_archive divides by 1e6. It is a multiple of
// 8, so the loop that fills the clip eight bytes at a time leaves no zero tail.
constexpr std::size_t CLIP_BYTES = 5u * 1024u * 1024u;

// Does not return, which the null and error checks rely on. In the forked child the exit status 1
// is also what tells main that generation failed.
void fail(const std::string& what) {
    std::fprintf(stderr, "bench_livp_unpack: %s\n", what.c_str());
    std::exit(1);
}

// Builds under temporary names and renames last, so `path` exists only once the archive is
// complete; main takes its mere existence as permission to reuse it.
void generate_archive(const std::string& path) {
    if (!init_image_library("bench_livp_unpack")) {
        fail("libvips could not be initialised");
    }
    // Grey noise in three equal bands: about 3 MB as HEIC at this quality.
    vips::VImage noise =
        vips::VImage::gaussnoise(4032, 3024, vips::VImage::option()->set("sigma", 12.0)->set("mean", 128.0))
            .cast(VIPS_FORMAT_UCHAR);
    vips::VImage still = noise.bandjoin({noise, noise})
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    std::string heic_path = path + ".heic";
    still.heifsave(heic_path.c_str(), vips::VImage::option()->set("Q", 35)->set(
                                          "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
    std::string heic = read_file(heic_path);
    fs::remove(heic_path);

    // Random bytes from a fixed seed, so a regenerated clip has the same content.
    std::string clip(CLIP_BYTES, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= clip.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&clip[i], &v, 8);
    }

    int err = 0;
    std::string part = path + ".part";
    // ZIP_TRUNCATE discards a .part left behind by an interrupted run.
    zip_t* za = zip_open(part.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) {
        fail("cannot create " + part);
    }
    for (const auto& [name, data] : {std::pair<const char*, const std::string*>{"IMG_0001.HEIC", &heic},
                                     std::pair<const char*, const std::string*>{"IMG_0001.MOV", &clip}}) {
        // The last argument 0 leaves ownership here: libzip neither copies nor frees the data, and
        // reads it only in zip_close, so `heic` and `clip` must outlive that call.
        zip_source_t* src = zip_source_buffer(za, data->data(), data->size(), 0);
        zip_int64_t idx = zip_file_add(za, name, src, 0);
        if (idx < 0) {
            fail(zip_strerror(za));
        }
        // Stored, not deflated: HEIC is compressed already and random bytes do not shrink.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    // The archive is written here, not by the calls above. After a failure `za` is still valid, so
    // its error text can be read.
    if (zip_close(za) != 0) {
        fail(zip_strerror(za));
    }
    fs::rename(part, path);
    std::printf("generated %s: still %.2f MB HEIC, clip %.2f MB\n", path.c_str(), heic.size() / 1e6,
                clip.size() / 1e6);
    // The child ends with std::_Exit, which does not flush stdio, so without this the line could
    // be lost.
    std::fflush(stdout);
}

// ru_maxrss is in KiB on Linux, hence the callers' division by 1024. RUSAGE_SELF leaves out the
// child that generates the archive.
long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// User plus system time of all threads together, so it can exceed the wall time.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// "1,2" gives {1, 2}. An item that is not a number becomes 0, which main rejects, and an empty
// string gives an empty vector.
std::vector<int> worker_counts(const std::string& list) {
    std::vector<int> counts;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        counts.push_back(std::atoi(item.c_str()));
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 200;
    std::string work = argc > 2 ? argv[2] : "/tmp/chenglan_bench_livp";
    const std::vector<int> counts = worker_counts(argc > 3 ? argv[3] : "1,2");
    // The empty test must come before min_element, whose result could not be dereferenced for an
    // empty vector.
    if (count < 1 || counts.empty() || *std::min_element(counts.begin(), counts.end()) < 1) {
        fail("usage: bench_livp_unpack [count] [work_dir] [workers]");
    }
    fs::create_directories(work);
    std::string base = work + "/base.livp";
    if (!fs::exists(base)) {
        // Forked before this process starts libvips or any worker, because threads do not survive
        // into a forked child.
        pid_t child = fork();
        if (child == 0) {
            generate_archive(base);
            // Skips the exit handlers and static destructors inherited from the parent.
            std::_Exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // The last test also covers a failed fork: waitpid then leaves status at 0, which reads as
        // a clean exit, but no archive is there.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(base)) {
            fail("generating the archive failed");
        }
    }

    // The inputs: hard links to one archive, so that disk use does not grow with the count.
    std::string in_dir = work + "/in_" + std::to_string(count);
    // Links left by an earlier run would make both the linking and the copying below fail.
    fs::remove_all(in_dir);
    fs::create_directories(in_dir);
    std::vector<std::string> archives;
    for (int i = 0; i < count; ++i) {
        std::string path = in_dir + "/live_" + std::to_string(i) + ".livp";
        std::error_code ec;
        fs::create_hard_link(base, path, ec);
        if (ec) {
            fs::copy_file(base, path);
        }
        archives.push_back(path);
    }

    if (!init_image_library("bench_livp_unpack")) {
        fail("libvips could not be initialised");
    }
    set_capability_flags(probe_capabilities());
    // With the operation cache off, libvips keeps no finished operations from one archive to the
    // next, which would blur the memory and time figures.
    vips_cache_set_max(0);
    long rss_before = peak_rss_kb();

    bool all_ok = true;
    double first_seconds = 0;
    for (const int workers : counts) {
        UnpackSettings settings;
        settings.out_dir = work + "/out_" + std::to_string(count);
        fs::remove_all(settings.out_dir);
        std::atomic<bool> stop{false};
        std::mutex output_lock;
        std::atomic<int> next{0};
        std::atomic<int> ok{0};
        std::atomic<int> failed{0};
        std::atomic<int> done{0};

        const double cpu_start = cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                // Each index is handed out once. Every worker stops on its first index past the
                // end, so 200 archives and 2 workers leave `next` at 202.
                for (int i = next++; i < count; i = next++) {
                    try {
                        ok += unpack_one_file(archives[static_cast<std::size_t>(i)], settings, stop,
                                              output_lock)
                                  .ok;
                    } catch (const std::exception& e) {
                        // An exception leaving the thread function would end the process, so it is
                        // counted and the worker takes the next archive.
                        ++failed;
                        std::fprintf(stderr, "%s: %s\n", archives[static_cast<std::size_t>(i)].c_str(),
                                     e.what());
                    }
                    // The high-water mark as the run goes on: it levels off unless something leaks per
                    // archive.
                    int finished = ++done;
                    // About four reports per run: every 50 archives for a count of 200. The max
                    // keeps the divisor from being 0 when the count is below 4.
                    if (finished % std::max(1, count / 4) == 0) {
                        std::printf("  after %d archives: peak RSS %.1f MB\n", finished,
                                    peak_rss_kb() / 1024.0);
                        std::fflush(stdout);
                    }
                }
            });
        }
        for (std::thread& t : pool) {
            t.join();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = cpu_seconds() - cpu_start;

        // Counted after both clocks are read, so listing the folders is not part of the timing.
        std::size_t clips = 0;
        std::size_t images = 0;
        for (const auto& e : fs::directory_iterator(settings.out_dir + "/MOV")) {
            clips += e.is_regular_file();
        }
        for (const auto& e : fs::directory_iterator(settings.out_dir + "/Images")) {
            images += e.is_regular_file();
        }
        if (first_seconds == 0) {
            first_seconds = seconds;
        }
        // Time per archive is wall time over count, whatever the workers: 200 archives in 20 s
        // give 100 ms. With 38 s of CPU that run shows 190 % of one core, and 2.00× if the first
        // count took 40 s.
        std::printf("archives %d, workers %d: %.1f s wall, %.0f ms per archive, %.1f s CPU (%.0f%% of one "
                    "core); %.2f× the first count; ok %d, failed %d; MOV %zu files, Images %zu files\n",
                    count, workers, seconds, 1000.0 * seconds / count, cpu, 100.0 * cpu / seconds,
                    first_seconds / seconds, ok.load(), failed.load(), clips, images);
        std::printf("peak RSS: %.1f MB before unpacking, %.1f MB so far\n", rss_before / 1024.0,
                    peak_rss_kb() / 1024.0);
        std::fflush(stdout);
        all_ok = all_ok && failed.load() == 0;
        fs::remove_all(settings.out_dir);
    }

    // Only the links go; base.livp stays in the work folder for the next run.
    fs::remove_all(in_dir);
    return all_ok ? 0 : 1;
}
