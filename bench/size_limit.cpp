// What a size limit costs: the tries of the search for one picture, against one plain encode.
//   bench_size_limit FMT LIMIT_KB FILE [REPEATS]   e.g. jpg 200 photo_12mp.jpg 3
// The picture is decoded, turned upright and prepared for the format once (not timed); then the plain
// encode at the chosen quality and the whole search are each timed REPEATS times (median printed), with
// the number of encodes the search made, the quality it chose and whether it made the picture smaller.
#include "convert/size_limit.h"
#include "convert/capability_probe.h"
#include "convert/format_table.h"
#include "imaging/geometry.h"

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

template <typename F> double seconds(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    chenglan::start_core_or_exit(argv[0]);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FMT LIMIT_KB FILE [REPEATS]\n", argv[0]);
        return 2;
    }
    const chenglan::FormatSpec* format = chenglan::find_format(argv[1]);
    if (format == nullptr || format->writer->size_search == nullptr) {
        std::fprintf(stderr, "%s has no size limit\n", argv[1]);
        return 2;
    }
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    chenglan::FormatOptions options = chenglan::FormatOptions().completed(format->options);
    options.set(chenglan::MAX_SIZE_OPTION.name, std::atoi(argv[2]));
    const chenglan::SaveParams params{options, nullptr};
    const vips::VImage picture =
        format->writer->prepare(chenglan::upright(vips::VImage::new_from_file(argv[3])), true).copy_memory();
    const int quality = chenglan::chosen_quality(*format, options);
    std::vector<double> plain, search;
    chenglan::SizeFit fit;
    for (int i = 0; i < repeats; ++i) {
        plain.push_back(seconds([&] { format->writer->size_search->encode(picture, params, quality); }));
        search.push_back(seconds([&] {
            fit = chenglan::fit_to_size(*format, picture, params, chenglan::size_limit_of(*format, options));
        }));
    }
    std::printf(
        "%s %d×%d to %s KB: plain encode at quality %d %.2f s; search %.2f s, %d encodes, quality %d, "
        "%d×%d, %zu bytes\n",
        argv[1], picture.width(), picture.height(), argv[2], quality, median(plain), median(search),
        fit.encodes, fit.quality, fit.picture.width(), fit.picture.height(), fit.bytes.size());
    return 0;
}
