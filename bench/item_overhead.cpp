// The work a conversion adds around its codec. The same files go through two loops on the same number of
// threads, one after the other, several rounds:
//   bare      libvips alone: the file opened (sequential access), saved as JPEG with the same settings
//             as the conversion (quality, progressive, optimised coding) into a plain file, nothing else;
//   convert   convert_one_file with the command line's defaults and that quality: the input checked,
//             its header judged, the memory budget, colours, the output written unnamed, synced, read
//             back and named.
// It prints the median of each loop's wall time per item and its CPU time per item (user + system of the
// whole process), and the difference, which is the overhead of one item beyond decoding and encoding.
//
//   bench_item_overhead FOLDER [workers=2] [rounds=5] [quality=95]
//
// FOLDER holds the inputs (e.g. the small files of bench_make_corpus --small); outputs go to a scratch
// folder beside the system's temporary files and are removed after each loop.
#include "convert/capability_probe.h"
#include "convert/convert_one.h"

#include <sys/resource.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
    double wall = 0;
    double cpu = 0;
};

// Runs `one` for every file on `workers` threads; returns wall and CPU seconds.
Timing run_loop(const std::vector<std::string>& files, int workers,
                const std::function<void(const std::string&, std::size_t)>& one) {
    std::atomic<std::size_t> next{0};
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < files.size(); i = next++) {
                one(files[i], i);
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            cpu_seconds() - cpu_start};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    chenglan::start_core_or_exit(argv[0]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [workers=2] [rounds=5] [quality=95]\n", argv[0]);
        return 2;
    }
    const int workers = argc > 2 ? std::atoi(argv[2]) : 2;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const int quality = argc > 4 ? std::atoi(argv[4]) : 95;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(argv[1])) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty() || workers < 1 || rounds < 1) {
        std::fprintf(stderr, "no files, or a bad count\n");
        return 2;
    }
    const fs::path scratch = fs::temp_directory_path() / "chenglan_item_overhead";
    fs::remove_all(scratch);

    chenglan::ConversionSettings settings;
    settings.fmt = "jpg";
    settings.options.set("quality", quality);
    settings.out_dir = scratch.string();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};

    auto bare = [&](const std::string& in, std::size_t i) {
        try {
            vips::VImage img = vips::VImage::new_from_file(
                in.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
            img.jpegsave((scratch / ("bare_" + std::to_string(i) + ".jpg")).c_str(),
                         vips::VImage::option()
                             ->set("Q", quality)
                             ->set("optimize_coding", true)
                             ->set("interlace", true));
        } catch (const std::exception& e) {
            ++failures;
            std::fprintf(stderr, "%s: %s\n", in.c_str(), e.what());
        }
    };
    auto convert = [&](const std::string& in, std::size_t i) {
        try {
            chenglan::convert_one_file(in, (scratch / ("conv_" + std::to_string(i) + ".jpg")).string(),
                                       settings, stop);
        } catch (const std::exception& e) {
            ++failures;
            std::fprintf(stderr, "%s: %s\n", in.c_str(), e.what());
        }
    };

    std::vector<double> bare_wall, bare_cpu, conv_wall, conv_cpu;
    const double n = static_cast<double>(files.size());
    for (int r = 0; r < rounds; ++r) {
        for (int which = 0; which < 2; ++which) {
            fs::create_directories(scratch);
            Timing t = run_loop(files, workers, which == 0 ? std::function(bare) : std::function(convert));
            fs::remove_all(scratch);
            (which == 0 ? bare_wall : conv_wall).push_back(1000 * t.wall / n);
            (which == 0 ? bare_cpu : conv_cpu).push_back(1000 * t.cpu / n);
        }
    }
    const double bw = median(bare_wall), bc = median(bare_cpu), cw = median(conv_wall), cc = median(conv_cpu);
    std::printf("%zu files, %d workers, %d rounds (medians, ms per item)\n", files.size(), workers, rounds);
    std::printf("%-10s%10s%10s\n", "", "wall", "cpu");
    std::printf("%-10s%10.2f%10.2f\n", "bare", bw, bc);
    std::printf("%-10s%10.2f%10.2f\n", "convert", cw, cc);
    std::printf("%-10s%10.2f%10.2f\n", "overhead", cw - bw, cc - bc);
    std::printf("overhead per item on one core: %.2f ms (wall × workers)\n", (cw - bw) * workers);
    return failures.load() == 0 ? 0 : 1;
}
