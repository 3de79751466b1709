// Planning time for trees whose names repeat: how long a run takes before its first item starts.
//   bench_plan_names DIR   builds the trees in DIR (kept for the next call) and plans each of them
// Trees: 300 folders × f0.png … f99.png (30,000 inputs), planned flat and with the tree preserved;
// 8,000 folders each holding cover.png, planned flat.
#include "convert/planning.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path) {
    if (!fs::exists(path)) {
        fs::create_directories(path.parent_path());
        std::ofstream(path).put('x');
    }
}

void plan(const char* what, const fs::path& tree, const fs::path& out, bool preserve) {
    fs::remove_all(out);
    chenglan::ConversionSettings settings;
    settings.fmt = "jpg";
    settings.out_dir = out.string();
    settings.preserve_tree = preserve;
    settings.task_roots = {tree.string()};
    chenglan::OutputPlanner planner;
    std::atomic<bool> stop{false};
    auto start = std::chrono::steady_clock::now();
    std::vector<chenglan::WorkItem> work =
        chenglan::prepare_conversion({tree.string()}, settings, stop, planner);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-42s %6zu inputs  %7.2f s (enumeration and planning)\n", what, work.size(), seconds);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    for (int d = 0; d < 300; ++d) {
        for (int f = 0; f < 100; ++f) {
            touch(root / "repeated" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".png"));
        }
    }
    for (int d = 0; d < 8000; ++d) {
        touch(root / "covers" / ("a" + std::to_string(d)) / "cover.png");
    }
    plan("300 × f0..f99.png, flat", root / "repeated", root / "out", false);
    plan("300 × f0..f99.png, tree preserved", root / "repeated", root / "out", true);
    plan("8,000 × cover.png, flat", root / "covers", root / "out", false);
    fs::remove_all(root / "out");
    return 0;
}
