// The cost of the read-back check that every output passes before it gets its name: the header of the
// written file read by libvips from its descriptor, format, width and height compared.
//   bench_read_back FMT FILE...   e.g. the outputs of a bench/compare job
// Each file is copied into a new output file (not timed), then checked 20 times; prints the mean time of
// one check and the total for all the files, to set against the job's time.
#include "base/output_file.h"
#include "convert/capability_probe.h"
#include "convert/format_table.h"

#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    chenglan::start_core_or_exit(argv[0]);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FMT FILE...\n", argv[0]);
        return 2;
    }
    const std::string fmt = argv[1];
    const chenglan::FormatSpec* format = chenglan::find_format(fmt);
    if (format == nullptr) {
        std::fprintf(stderr, "no writer for %s\n", argv[1]);
        return 2;
    }
    constexpr int repeats = 20;
    double total = 0;
    int files = 0;
    const std::string scratch = (std::filesystem::temp_directory_path() / "chenglan_read_back.out").string();
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        vips::VImage header = vips::VImage::new_from_file(argv[i]);
        vips::VImage expected = vips::VImage::black(header.width(), header.height());
        chenglan::OutputFile file(scratch);
        file.write(bytes.data(), bytes.size());
        file.sync();
        const chenglan::FormatOptions options(format->options);
        const chenglan::SaveParams params{options};
        try {
            auto start = std::chrono::steady_clock::now();
            for (int r = 0; r < repeats; ++r) {
                chenglan::check_read_back(*format, file, expected, params);
            }
            total +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
            ++files;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
            return 1;
        }
    }
    std::printf("%d files: %.3f ms per check, %.2f ms for all\n", files, total / files * 1000, total * 1000);
    return 0;
}
