#include "cli/cli.h"

#include "base/app_info.h"
#include "base/fs_utils.h"
#include "base/job_runner.h"
#include "base/path_utils.h"
#include "base/task_list.h"
#include "convert/conversion_run.h"
#include "convert/formats.h"
#include "convert/planning.h"
#include "livp/livp_items.h"
#include "livp/unpack_run.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chenglan::cli {

namespace {

constexpr int EXIT_ALL_DONE = 0;
constexpr int EXIT_INCOMPLETE = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;

const char* const HELP_TEXT = R"(用法：
  chenglan-cli convert [选项] 路径...   把图片（或文件夹中的所有图片）转换为指定格式
  chenglan-cli livp [选项] 路径...      解包 LIVP 实况照片（或文件夹中的所有 .livp）
  chenglan-cli formats                  列出本机可输出的格式
  chenglan-cli --help | --version

通用选项：
  -o, --out 目录            输出目录（默认与窗口中建议的相同）
  -j, --workers auto|N      并发数量（默认 auto，即“自动推荐”）

convert 选项：
  -f, --format 格式         输出格式（默认 jpg，见 formats）
  --resize-longer N         长边限制，像素，0 表示不缩放
  --preserve-tree           保留子目录结构
  --no-metadata             不保留元数据
  --no-white-background     透明区域不转白底
  --jpeg-quality N          JPEG 质量（默认 95）
  --baseline                输出非渐进式 JPG
  --webp-quality N          WEBP 质量（默认 90）
  --webp-lossless           无损 WEBP
  --avif-quality N          AVIF 质量（默认 85）
  --avif-lossless           无损 AVIF
  --gif-colors N            GIF 颜色数（默认 256）
  --no-dither               GIF 不启用抖动
  --ico-sizes 文本          ICO 尺寸（默认 16,32,48,256）
  --ico-square none|transparent|white   ICO 补正方形方式（默认 transparent）
  --tiff-compression deflate|lzw|none   TIFF 压缩（默认 deflate）

livp 选项：
  --no-cover                不导出封面 JPG
  --cover-longer N          封面长边，像素，0 不缩放
  --jpeg-quality N          封面 JPG 质量（默认 95）

退出状态：0 全部完成；1 有失败、找不到的输入或没有可处理的文件；2 用法错误或无法开始；130 被中断。
)";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::atomic<bool> g_stop{false};
std::atomic<int> g_interrupts{0};

extern "C" void on_interrupt(int) {
    // The first Ctrl-C asks the run to stop (running items finish); the second ends the program.
    if (g_interrupts.fetch_add(1) >= 1) {
        _exit(EXIT_INTERRUPTED);
    }
    g_stop.store(true);
}

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

// Command-line arguments, read left to right: options with their values, and the remaining paths.
struct Arguments {
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    std::vector<std::string> paths;

    bool flag(const std::string& name) const {
        return std::find(flags.begin(), flags.end(), name) != flags.end();
    }
    std::optional<std::string> value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

Arguments parse_arguments(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& aliases,
                          const std::vector<std::string>& value_options,
                          const std::vector<std::string>& flag_options) {
    auto takes_value = [&](const std::string& name) {
        return std::find(value_options.begin(), value_options.end(), name) != value_options.end();
    };
    auto is_flag = [&](const std::string& name) {
        return std::find(flag_options.begin(), flag_options.end(), name) != flag_options.end();
    };
    Arguments out;
    bool only_paths = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (only_paths || arg.empty() || arg[0] != '-' || arg == "-") {
            out.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_paths = true;
            continue;
        }
        std::optional<std::string> inline_value;
        if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        if (auto alias = aliases.find(arg); alias != aliases.end()) {
            arg = alias->second;
        }
        if (takes_value(arg)) {
            if (!inline_value) {
                if (i + 1 >= args.size()) {
                    throw UsageError("选项 " + arg + " 需要一个值。");
                }
                inline_value = args[++i];
            }
            out.values[arg] = *inline_value;
        } else if (is_flag(arg) && !inline_value) {
            out.flags.push_back(arg);
        } else {
            throw UsageError("未知选项：" + args[i]);
        }
    }
    return out;
}

const std::map<std::string, std::string> COMMON_ALIASES{
    {"-o", "--out"}, {"-j", "--workers"}, {"-f", "--format"}};

int read_workers(const Arguments& args) {
    std::string choice = args.value("--workers").value_or("auto");
    return resolve_workers(choice == "auto" ? std::string(WORKERS_AUTO) : choice);
}

// Prints the run as the window's log would show it; draws a progress bar when standard error is a terminal.
class ConsoleView : public RunView {
public:
    explicit ConsoleView(const std::atomic<std::size_t>& completed, const std::atomic<std::size_t>& total)
        : completed_(completed), total_(total), draw_progress_(isatty(STDERR_FILENO) == 1),
          started_(std::chrono::steady_clock::now()) {}

    void log(const std::string& line) override {
        std::lock_guard lock(mutex_);
        clear_progress();
        std::cout << line << '\n' << std::flush;
    }
    void set_status(const std::string&) override {}
    void set_progress(double) override {
        std::lock_guard lock(mutex_);
        draw();
    }
    void mark_row(const std::string&, const std::string&) override {}
    void finish(const std::string& message) override {
        std::lock_guard lock(mutex_);
        clear_progress();
        message_ = message;
    }
    const std::string& message() const { return message_; }

private:
    void draw() {
        if (!draw_progress_) {
            return;
        }
        std::size_t done = completed_.load();
        std::size_t total = total_.load();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        constexpr int width = 30;
        int filled = total == 0 ? 0 : static_cast<int>(width * done / total);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(width, '-');
        std::fprintf(stderr, "\r[%s] %zu/%zu  %.1f 个/秒", bar.c_str(), done, total,
                     seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
        std::fflush(stderr);
        drawn_ = true;
    }
    void clear_progress() {
        if (drawn_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            drawn_ = false;
        }
    }

    const std::atomic<std::size_t>& completed_;
    const std::atomic<std::size_t>& total_;
    bool draw_progress_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::string message_;
};

// The paths as the window receives them from its dialogs: absolute, with "." and ".." resolved and no
// trailing separator. A path at which nothing exists (a broken link included), or that cannot be read,
// is named on standard error and left out; `reported` counts them.
std::vector<std::string> command_line_paths(const std::vector<std::string>& raw_paths, int& reported) {
    std::vector<std::string> out;
    for (const std::string& raw : raw_paths) {
        const std::string cleaned = clean_task_path(raw);
        if (cleaned.empty()) {
            continue;
        }
        const std::string path = paths::absolute(cleaned);
        std::error_code ec;
        if (!std::filesystem::exists(fs_path(path), ec)) {
            std::cerr << "找不到输入：" << cleaned << '\n';
            ++reported;
            continue;
        }
        if (is_dir(path)) {
            std::filesystem::directory_iterator listing(fs_path(path), ec);
        } else if (is_regular_file(path)) {
            try {
                InputFile readable(path);
            } catch (const std::exception& e) {
                std::cerr << "无法读取输入：" << cleaned << "（" << e.what() << "）\n";
                ++reported;
                continue;
            }
        }
        if (ec) {
            std::cerr << "无法读取输入：" << cleaned << "（" << ec.message() << "）\n";
            ++reported;
            continue;
        }
        out.push_back(path);
    }
    return out;
}

// Runs a captured job as the window would, and turns its end into an exit status. Inputs reported as
// missing or unreadable before the run make a run that otherwise finished cleanly end with status 1.
int run_to_exit_status(const std::vector<std::string>& items, const std::string& out_dir,
                       const RunTexts& texts, RunJob job, int reported_inputs) {
    if (std::optional<std::string> refusal = check_start(items, out_dir, texts.empty_list)) {
        std::cerr << *refusal << '\n';
        return EXIT_USAGE;
    }
    std::atomic<std::size_t> completed{0};
    std::atomic<std::size_t> total{0};
    auto prepare = std::move(job.prepare);
    job.prepare = [&, prepare](const std::atomic<bool>& stop) {
        std::vector<WorkItem> work = prepare(stop);
        total = work.size();
        return work;
    };
    auto process = std::move(job.process);
    job.process = [&, process](const WorkItem& item, const std::atomic<bool>& stop) {
        struct Count {
            std::atomic<std::size_t>& n;
            ~Count() { ++n; }
        } count{completed};
        return process(item, stop);
    };
    ConsoleView view(completed, total);
    install_interrupt_handler();
    RunOutcome outcome = run_job(texts, job, view, g_stop);
    std::cout << view.message() << '\n' << std::flush;
    if (g_interrupts.load() > 0) {
        return EXIT_INTERRUPTED;
    }
    return outcome.message == texts.all_done && reported_inputs == 0 ? EXIT_ALL_DONE : EXIT_INCOMPLETE;
}

int run_convert(const std::vector<std::string>& rest) {
    Arguments args = parse_arguments(rest, COMMON_ALIASES,
                                     {"--out", "--workers", "--format", "--resize-longer", "--jpeg-quality",
                                      "--webp-quality", "--avif-quality", "--gif-colors", "--ico-sizes",
                                      "--ico-square", "--tiff-compression"},
                                     {"--preserve-tree", "--no-metadata", "--no-white-background",
                                      "--baseline", "--webp-lossless", "--avif-lossless", "--no-dither"});

    std::string fmt = args.value("--format").value_or("jpg");
    std::vector<std::string> offered = available_output_formats();
    if (std::find(offered.begin(), offered.end(), fmt) == offered.end()) {
        throw UsageError("不支持的输出格式：" + fmt);
    }

    ConversionControls controls;
    controls.selected_format_label = display_format_label(fmt);
    controls.preserve_tree = args.flag("--preserve-tree");
    controls.keep_metadata = !args.flag("--no-metadata");
    controls.bg_white_for_opaque = !args.flag("--no-white-background");
    controls.use_progressive_jpeg = !args.flag("--baseline");
    controls.webp_lossless = args.flag("--webp-lossless");
    controls.avif_lossless = args.flag("--avif-lossless");
    controls.gif_dither = !args.flag("--no-dither");
    controls.resize_longer = args.value("--resize-longer").value_or(controls.resize_longer);
    controls.jpeg_quality = args.value("--jpeg-quality").value_or(controls.jpeg_quality);
    controls.webp_quality = args.value("--webp-quality").value_or(controls.webp_quality);
    controls.avif_quality = args.value("--avif-quality").value_or(controls.avif_quality);
    controls.gif_colors = args.value("--gif-colors").value_or(controls.gif_colors);
    controls.ico_sizes = args.value("--ico-sizes").value_or(controls.ico_sizes);
    if (std::optional<std::string> square = args.value("--ico-square")) {
        static const std::map<std::string, std::string> modes{
            {"none", "不补正方形"}, {"transparent", "透明留边(居中)"}, {"white", "白底留边(居中)"}};
        auto it = modes.find(*square);
        if (it == modes.end()) {
            throw UsageError("--ico-square 只能是 none、transparent 或 white。");
        }
        controls.ico_square_mode = it->second;
    }
    if (std::optional<std::string> compression = args.value("--tiff-compression")) {
        static const std::map<std::string, std::string> labels{
            {"deflate", std::string(TIFF_COMPRESSION_LABELS[0].first)},
            {"lzw", std::string(TIFF_COMPRESSION_LABELS[1].first)},
            {"none", std::string(TIFF_COMPRESSION_LABELS[2].first)}};
        auto it = labels.find(*compression);
        if (it == labels.end()) {
            throw UsageError("--tiff-compression 只能是 deflate、lzw 或 none。");
        }
        controls.tiff_compression_label = it->second;
    }

    int reported = 0;
    std::unordered_set<std::string> known;
    std::vector<std::string> items =
        admit_task_paths(command_line_paths(args.paths, reported), known, admit_any_path);
    controls.output_folder = args.value("--out").value_or(default_conversion_output(items, fmt));
    ConversionSettings settings = snapshot_conversion_settings(controls, items, read_workers(args));

    OutputPlanner planner;
    RunJob job = make_conversion_job(items, settings, planner);
    return run_to_exit_status(items, controls.output_folder, converter_run_texts(), std::move(job), reported);
}

int run_livp(const std::vector<std::string>& rest) {
    Arguments args = parse_arguments(
        rest, COMMON_ALIASES, {"--out", "--workers", "--cover-longer", "--jpeg-quality"}, {"--no-cover"});
    int reported = 0;
    std::unordered_set<std::string> known;
    std::vector<std::string> items =
        admit_task_paths(command_line_paths(args.paths, reported), known, admit_livp_path);
    UnpackControls controls;
    controls.output_folder = args.value("--out").value_or(default_livp_output(items));
    controls.export_cover_jpg = !args.flag("--no-cover");
    controls.cover_longer = args.value("--cover-longer").value_or(controls.cover_longer);
    controls.jpeg_quality = args.value("--jpeg-quality").value_or(controls.jpeg_quality);
    UnpackSettings settings = snapshot_unpack_settings(controls, read_workers(args));

    std::mutex output_lock;
    RunJob job = make_unpack_job(items, settings, output_lock);
    return run_to_exit_status(items, controls.output_folder, livp_run_texts(), std::move(job), reported);
}

int print_formats() {
    for (const std::string& key : available_output_formats()) {
        std::cout << key << '\t' << display_format_label(key) << '\n';
    }
    return EXIT_ALL_DONE;
}

} // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) {
            throw UsageError("缺少命令。");
        }
        const std::string command = args.front();
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (command == "--help" || command == "-h") {
            std::cout << HELP_TEXT;
            return EXIT_ALL_DONE;
        }
        if (command == "--version") {
            std::cout << "chenglan-cli " << APP_VERSION << '\n';
            return EXIT_ALL_DONE;
        }
        if (command == "formats" && rest.empty()) {
            return print_formats();
        }
        if (command == "convert") {
            return run_convert(rest);
        }
        if (command == "livp") {
            return run_livp(rest);
        }
        throw UsageError("未知命令：" + command);
    } catch (const UsageError& e) {
        std::cerr << "用法错误：" << e.what() << "\n请运行 chenglan-cli --help 查看用法。\n";
        return EXIT_USAGE;
    }
}

} // namespace chenglan::cli
