/*
 * Runs the program's commands: run reads the command word, run_convert and run_livp turn the other
 * words into settings and a RunSetup, and each ends in an exit status. A real run goes through
 * run_to_exit_status, where the run's callbacks reach a ConsoleView that prints and counts under
 * one mutex; a dry run only plans and goes through finish_dry_run. Paths must be admitted before
 * the output folder is settled, since its default is proposed from them. Shared across a run are
 * the stop flag set by Ctrl-C and the shard's found and kept counters, which decide how an empty
 * run is reported.
 */
#include "cli/cli.h"

#include "base/app_info.h"
#include "base/fs_utils.h"
#include "base/job_runner.h"
#include "base/library_warnings.h"
#include "base/path_utils.h"
#include "base/shard.h"
#include "base/task_list.h"
#include "convert/conversion_run.h"
#include "convert/formats.h"
#include "convert/planning.h"
#include "livp/livp_items.h"
#include "livp/unpack.h"
#include "livp/unpack_run.h"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace chenglan::cli {

namespace {

constexpr int EXIT_ALL_DONE = 0;
constexpr int EXIT_INCOMPLETE = 1;
constexpr int EXIT_USAGE = 2;
// 128 plus 2, the number of SIGINT: what shells report for a program ended by Ctrl-C.
constexpr int EXIT_INTERRUPTED = 130;

// Printed as it stands by --help. Nothing in it is derived, so option names, defaults and JSON
// fields have to be kept in step by hand with the lists in run_convert and run_livp, the controls'
// defaults and the json_lines and summary code.
const char* const HELP_TEXT = R"(用法：
  chenglan-cli convert [选项] 路径...   把图片（或文件夹中的所有图片）转换为指定格式
  chenglan-cli livp [选项] 路径...      解包 LIVP 实况照片（或文件夹中的所有 .livp）
  chenglan-cli formats                  列出本机可输出的格式
  chenglan-cli --help | --version

通用选项：
  -o, --out 目录            输出目录（默认与窗口中建议的相同）
  -j, --workers auto|N      并发数量（默认 auto，即“自动推荐”）
  --keep-dates              保留文件时间：输出沿用输入的修改时间（LIVP：视频和图片用其条目的，封面用压缩包的）
  --files-from 文件         另从文件读入路径，每行一个（- 表示标准输入），与参数中的路径一样收录
  --null                    --files-from 的路径以 NUL 字符分隔（配合 find -print0），路径中可以有换行
  --dry-run                 试运行：照常规划，列出每个输入将得到的输出名，不写任何文件也不建目录
  --json                    标准输出改为 JSON Lines：每个处理完的文件一个对象，最后是汇总对象
  -q, --quiet               只输出最后的状态行；失败的文件仍写入错误报告，并逐条写到标准错误
  --shard K/N               只处理分给第 K 份的文件（共 N 份，K 从 0 数起），让 N 个进程不经协调分担一批
  --                        其后的参数都是路径（路径以 - 开头时用）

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

JSON 输出：每行一个对象，type 为 item（一个处理完的文件）或 summary（最后的汇总）。
  item 的字段               input, output, outputs, status, message, bytes_in, bytes_out, ms
  status                    done 完成，failed 失败，skipped 跳过；试运行时为 planned
  output                    转换写出的文件（没有写出时和 livp 为 null）；outputs 列出本项写出的全部文件
  summary 的字段            command, dry_run, total, done, failed, skipped, planned, missing, bytes_in, bytes_out, ms, workers, shard, stopped, message, exit_status, error_report
  不是 UTF-8 的路径         字段中无效的字节换成 U+FFFD，另有名为原字段加 _base64 的字段（如 input_base64）以 Base64（RFC 4648）给出原始字节

分片：--shard K/N 把一批文件分成 N 份，本进程只处理第 K 份。
  怎样分                    文件相对于其所在输入项的路径（输入项本身是文件时取其文件名）的 64 位 FNV-1a 哈希，除以 N 余 K 的归第 K 份
  用法                      N 个进程给相同的输入项、相同的输出目录，K 分别为 0 到 N-1；各份互不重叠，合起来正好是整批
  错误报告                  每份一个，如 convert_errors.shard-K-of-N.txt 和 livp_errors.shard-K-of-N.txt
  重名                      写出时从不覆盖：两份在同一个名字上相遇时，后写的一份取“ (n)”名
  没有分到文件的份          以 0 退出

退出状态：0 全部完成；1 有失败、找不到的输入或没有可处理的文件；2 用法错误或无法开始；130 被中断。试运行的退出状态与正式运行开始时相同。
)";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command that was understood but cannot start (a file list that cannot be read); exit status 2.
class RefusedStart : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Written by the signal handler and read by the run, hence atomics at namespace scope: a handler
// gets no argument that could carry them.
std::atomic<bool> g_stop{false};
std::atomic<int> g_interrupts{0};

// fetch_add returns the count before this signal, 0 for the first and 1 for the second. The
// handler keeps to atomics and _exit because it may interrupt code at any point, even code that
// holds a lock.
extern "C" void on_interrupt(int) {
    // The first Ctrl-C asks the run to stop (running items finish); the second ends the program.
    if (g_interrupts.fetch_add(1) >= 1) {
        // _exit, unlike exit, may be called from a signal handler: it runs no destructors or
        // atexit handlers, so output still buffered is lost.
        _exit(EXIT_INTERRUPTED);
    }
    g_stop.store(true);
}

void install_interrupt_handler() {
    struct sigaction action {};
    // sa_flags stays 0 from the braces: the handler remains installed after the first signal,
    // which the second Ctrl-C relies on, and interrupted system calls are not restarted through
    // SA_RESTART.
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
        // "-" counts as a path when it stands alone; behind --files-from it does not get here,
        // because the option takes the word along as its value.
        if (only_paths || arg.empty() || arg[0] != '-' || arg == "-") {
            out.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_paths = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // Splitting is for long options only, so "-o=x" stays whole and is refused as unknown.
        // "--shard=2/8" becomes the name --shard and the value "2/8".
        if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        if (auto alias = aliases.find(arg); alias != aliases.end()) {
            arg = alias->second;
        }
        if (takes_value(arg)) {
            // An inline value leaves the next word alone; an empty one, as in "--out=", still
            // counts as a value.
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
            // args[i] is still the option itself, as i moves only in the branch that takes a
            // value, so the message shows the word as typed and not its long form.
            throw UsageError("未知选项：" + args[i]);
        }
    }
    return out;
}

const std::map<std::string, std::string> COMMON_ALIASES{
    {"-o", "--out"}, {"-j", "--workers"}, {"-f", "--format"}, {"-q", "--quiet"}};
const std::vector<std::string> COMMON_VALUE_OPTIONS{"--out", "--workers", "--files-from", "--shard"};
const std::vector<std::string> COMMON_FLAGS{"--keep-dates", "--null", "--dry-run", "--json", "--quiet"};

std::vector<std::string> with_common(std::vector<std::string> own, const std::vector<std::string>& common) {
    own.insert(own.end(), common.begin(), common.end());
    return own;
}

// What standard output carries.
enum class Output {
    Log,   // the window's log lines, then the final status line; a progress bar on a terminal
    Quiet, // the final status line only; failures one line each on standard error
    Json,  // JSON Lines: one object per finished item, then the summary
};

// The options every run command has, read once.
struct CommonOptions {
    Output output = Output::Log;
    bool dry_run = false;
    std::optional<Shard> shard;
    int workers = 4;
    std::vector<std::string> raw_paths; // the arguments' paths, then those of the file list
};

// The paths of a file list: one per line (a CR before the line end dropped), or NUL-separated. Empty
// entries are passed over.
std::vector<std::string> read_path_list(const std::string& source, bool nul_separated) {
    std::string bytes;
    if (source == "-") {
        // Read whole before splitting, and as bytes: names need not be UTF-8, and a NUL is an
        // ordinary character in std::string.
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            throw RefusedStart("无法读取文件列表：标准输入（" + std::string(std::strerror(errno)) + "）");
        }
    } else {
        // A stream, not InputFile: the list may well come through a pipe ("<(find ...)").
        std::ifstream in(fs_path(source), std::ios::binary);
        if (!in) {
            throw RefusedStart("无法读取文件列表：" + source + "（" + std::strerror(errno) + "）");
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            throw RefusedStart("无法读取文件列表：" + source + "（" + std::strerror(errno) + "）");
        }
    }
    const char end = nul_separated ? '\0' : '\n';
    std::vector<std::string> paths;
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t stop = bytes.find(end, start);
        // A list without a final separator still yields its last entry: find returns npos, the
        // rest is taken and the loop ends. "a\r\n\nb" gives "a" and "b"; the empty line between
        // them is passed over.
        std::string entry = bytes.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        if (!nul_separated && entry.ends_with('\r')) {
            entry.pop_back();
        }
        if (!entry.empty()) {
            paths.push_back(std::move(entry));
        }
        if (stop == std::string::npos) {
            break;
        }
        start = stop + 1;
    }
    return paths;
}

// The output folder as given, made absolute like the inputs: the paths a run reports are then whole.
std::optional<std::string> output_folder_argument(const Arguments& args) {
    std::optional<std::string> out = args.value("--out");
    // A blank --out is returned as it is rather than as nullopt, so the callers' value_or does not
    // put the proposed folder in its place.
    if (out && !trim_blanks(*out).empty()) {
        return paths::absolute(trim_blanks(*out));
    }
    return out;
}

int read_workers(const Arguments& args) {
    std::string choice = args.value("--workers").value_or("auto");
    return resolve_workers(choice == "auto" ? std::string(WORKERS_AUTO) : choice);
}

// Reads what convert and livp have in common. Besides filling the struct, it sets the
// library-warning switch and may read standard input to its end, so it is to be called once per
// command.
CommonOptions read_common(const Arguments& args) {
    CommonOptions options;
    if (args.flag("--json") && args.flag("--quiet")) {
        throw UsageError("--json 与 --quiet 不能同时使用。");
    }
    options.output = args.flag("--json") ? Output::Json : args.flag("--quiet") ? Output::Quiet : Output::Log;
    options.dry_run = args.flag("--dry-run");
    if (std::optional<std::string> shard = args.value("--shard")) {
        // An empty result means the text is not a valid K/N. Without the check below, the run
        // would go on as if no shard had been asked for and handle the whole batch.
        options.shard = parse_shard(*shard);
        if (!options.shard) {
            throw UsageError("--shard 应为 K/N，N 至少为 1，K 为 0 到 N-1：" + *shard);
        }
    }
    options.workers = read_workers(args);
    options.raw_paths = args.paths;
    // Standard error then carries failures alone: the library's warnings are in the items' messages.
    print_library_warnings(options.output == Output::Log);
    std::optional<std::string> list = args.value("--files-from");
    if (args.flag("--null") && !list) {
        throw UsageError("--null 只能与 --files-from 一起使用。");
    }
    // The list is read last, after the checks above, so a mistake in those options is reported
    // without waiting for standard input.
    if (list) {
        std::vector<std::string> listed = read_path_list(*list, args.flag("--null"));
        options.raw_paths.insert(options.raw_paths.end(), listed.begin(), listed.end());
    }
    return options;
}

std::string shard_text(const Shard& shard) {
    return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

// "convert_errors.txt" becomes "convert_errors.shard-2-of-8.txt": shards that share an output folder
// each keep their own report.
std::string shard_report_name(const std::string& report_file, const Shard& shard) {
    paths::StemExt parts = paths::split_ext(report_file);
    return parts.stem + ".shard-" + std::to_string(shard.index) + "-of-" + std::to_string(shard.count) +
           parts.ext;
}

// 0 also stands for a file that is gone or cannot be looked at, so the sums go on without it. stat
// follows links: a link counts with its target's size.
std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// JSON Lines on standard output. Paths are bytes: a path that is not valid UTF-8 is written with U+FFFD
// in place of each invalid byte, and its exact bytes follow in base64 in the field of the same name with
// "_base64" appended, so that a reader can always get the file's real name back.
namespace json_lines {

using Json = nlohmann::ordered_json;

bool is_utf8(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != 0;
}

std::string readable(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

std::string base64(const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = encoded;
    g_free(encoded);
    return out;
}

void put_path(Json& object, const std::string& key, const std::optional<std::string>& path) {
    if (!path) {
        object[key] = nullptr;
    } else if (is_utf8(*path)) {
        object[key] = *path;
    } else {
        object[key] = readable(*path);
        object[key + "_base64"] = base64(*path);
    }
}

void put_paths(Json& object, const std::string& key, const std::vector<std::string>& paths) {
    Json list = Json::array();
    // One bad path is enough to add the base64 list, and that list then holds all the paths, valid
    // ones too, so that entry i of both arrays means the same file.
    bool all_utf8 = true;
    for (const std::string& path : paths) {
        all_utf8 = all_utf8 && is_utf8(path);
        list.push_back(is_utf8(path) ? path : readable(path));
    }
    object[key] = std::move(list);
    if (!all_utf8) {
        Json raw = Json::array();
        for (const std::string& path : paths) {
            raw.push_back(base64(path));
        }
        object[key + "_base64"] = std::move(raw);
    }
}

// Compact, on one line (indent -1) and flushed at once, so that a reader on a pipe sees each item
// as it finishes. Nothing is locked here; during a run ConsoleView holds its mutex around the
// call.
void print(const Json& object) {
    // Messages are for people: any byte that is not UTF-8 in them (a path inside an error text) is
    // replaced rather than failing the line.
    std::cout << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

// ordered_json keeps the order of these assignments, so the fields come out in the order the help
// lists them.
Json item(const std::string& input, const std::optional<std::string>& output,
          const std::vector<std::string>& outputs, const char* status, const std::string& message,
          std::uint64_t bytes_in, std::uint64_t bytes_out, long long ms) {
    Json object;
    object["type"] = "item";
    put_path(object, "input", input);
    put_path(object, "output", output);
    put_paths(object, "outputs", outputs);
    object["status"] = status;
    object["message"] = message;
    object["bytes_in"] = bytes_in;
    object["bytes_out"] = bytes_out;
    object["ms"] = ms;
    return object;
}

} // namespace json_lines

// What a run adds up to, for the summary.
struct Tally {
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    // Counted by dry runs alone; done, failed and skipped stay 0 there.
    std::size_t planned = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
};

// Prints the run as the window's log would show it (or only its failures, or JSON lines); draws a
// progress bar when standard error is a terminal and the log is shown.
class ConsoleView : public RunView {
public:
    // Keeps references to the two counters, so they must outlive the view; run_to_exit_status
    // declares them first. The bar is drawn only if the log is shown and standard error is a
    // terminal, so a redirected stream gets no control characters from it.
    ConsoleView(Output output, bool single_output, const std::atomic<std::size_t>& completed,
                const std::atomic<std::size_t>& total)
        : output_(output), single_output_(single_output), completed_(completed), total_(total),
          draw_progress_(output == Output::Log && isatty(STDERR_FILENO) == 1),
          started_(std::chrono::steady_clock::now()) {}

    void log(const std::string& line) override {
        if (output_ != Output::Log) {
            return;
        }
        std::lock_guard lock(mutex_);
        // The bar sits on the terminal's current line, so it is wiped before the text goes out;
        // the next set_progress draws it again.
        clear_progress();
        std::cout << line << '\n' << std::flush;
    }
    void set_status(const std::string&) override {}
    void set_progress(double) override {
        std::lock_guard lock(mutex_);
        draw();
    }
    void mark_row(const std::string&, const std::string&) override {}
    // Keeps the closing message for run_to_exit_status instead of printing it, since the text for
    // an empty shard may replace it.
    void finish(const std::string& message) override {
        std::lock_guard lock(mutex_);
        clear_progress();
        message_ = message;
    }
    // The whole body runs under the mutex, so that the counts stay exact and the lines of items
    // finishing at the same time do not mix.
    void item_finished(const ItemResult& result, double seconds) override {
        std::lock_guard lock(mutex_);
        // skipped is tested before ok, here and in the tally below, so a skipped item counts once,
        // as skipped, whatever ok says.
        const char* status = result.skipped ? "skipped" : result.ok ? "done" : "failed";
        std::uint64_t bytes_in = file_size(result.in_file);
        std::uint64_t bytes_out = 0;
        for (const std::string& path : result.written) {
            bytes_out += file_size(path);
        }
        (result.skipped ? tally_.skipped : result.ok ? tally_.done : tally_.failed) += 1;
        tally_.bytes_in += bytes_in;
        tally_.bytes_out += bytes_out;
        const std::string message = result.error.value_or("");
        if (output_ == Output::Json) {
            std::optional<std::string> output;
            if (single_output_ && !result.written.empty()) {
                output = result.written.front();
            }
            json_lines::print(json_lines::item(result.in_file, output, result.written, status, message,
                                               bytes_in, bytes_out, std::llround(seconds * 1000.0)));
        }
        if (output_ != Output::Log && !result.ok && !result.skipped) {
            std::cerr << "失败：" << result.in_file << "｜" << message << '\n' << std::flush;
        }
    }
    // message and tally are handed out without the lock, so they are for use after run_job has
    // come back.
    const std::string& message() const { return message_; }
    const Tally& tally() const { return tally_; }

private:
    // The caller holds mutex_, here and in clear_progress; std::mutex is not recursive, so neither
    // may lock it again.
    void draw() {
        if (!draw_progress_) {
            return;
        }
        std::size_t done = completed_.load();
        std::size_t total = total_.load();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        constexpr int width = 30;
        // No division while the total is 0, as it is until the work list is made. With 7 of 20
        // done this gives 30 * 7 / 20 = 10 signs; multiplying first keeps the integer division
        // from yielding 0 until the end.
        int filled = total == 0 ? 0 : static_cast<int>(width * done / total);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(width, '-');
        std::fprintf(stderr, "\r[%s] %zu/%zu  %.1f 个/秒", bar.c_str(), done, total,
                     seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
        std::fflush(stderr);
        drawn_ = true;
    }
    void clear_progress() {
        // drawn_ lets the escape sequence (back to the line start, erase to its end) go out only
        // after a bar did, and so not at all when bars are off.
        if (drawn_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            drawn_ = false;
        }
    }

    Output output_;
    bool single_output_;
    const std::atomic<std::size_t>& completed_;
    const std::atomic<std::size_t>& total_;
    bool draw_progress_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point started_;
    // Guards drawn_, message_ and tally_ and keeps output lines whole. The fields set from the
    // constructor's arguments do not change afterwards, which lets log test output_ before
    // locking.
    std::mutex mutex_;
    std::string message_;
    Tally tally_;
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
        // With an error code, exists returns false rather than throwing, so a path whose status
        // cannot be read ends here as well.
        if (!std::filesystem::exists(fs_path(path), ec)) {
            std::cerr << "找不到输入：" << cleaned << '\n';
            ++reported;
            continue;
        }
        if (is_dir(path)) {
            // Opened only to see whether the folder can be listed; a failure lands in ec and is
            // reported below.
            std::filesystem::directory_iterator listing(fs_path(path), ec);
        } else if (is_regular_file(path)) {
            try {
                // Constructed only as a test: a file for which it throws is named, counted and
                // left out here, before the run begins.
                InputFile readable(path);
            } catch (const std::exception& e) {
                std::cerr << "无法读取输入：" << cleaned << "（" << e.what() << "）\n";
                ++reported;
                continue;
            }
        }
        // Set only by the folder test; anything that is neither a folder nor a regular file passes
        // without a test.
        if (ec) {
            std::cerr << "无法读取输入：" << cleaned << "（" << ec.message() << "）\n";
            ++reported;
            continue;
        }
        out.push_back(path);
    }
    return out;
}

// One command's run as the command line sets it up; shared by convert and livp.
struct RunSetup {
    std::string command; // "convert" or "livp"
    std::vector<std::string> items;
    std::string out_dir;
    RunTexts texts;
    CommonOptions options;
    int reported_inputs = 0; // named on standard error before the run
    bool single_output = false;
    // Counted while the work list is made: what the batch holds, and what this shard kept of it.
    std::shared_ptr<std::atomic<std::size_t>> found = std::make_shared<std::atomic<std::size_t>>(0);
    // Shared pointers, because convert's filter holds copies of them and goes on counting through
    // them from inside the job.
    std::shared_ptr<std::atomic<std::size_t>> kept = std::make_shared<std::atomic<std::size_t>>(0);
};

// A shard that the hash gave nothing of a non-empty batch has done its part.
std::optional<std::string> empty_shard_message(const RunSetup& setup, std::size_t total) {
    // All four must hold: sharding is on, nothing was worked on, nothing was kept, and the batch
    // had files. If files were kept but the total is 0, the run came to nothing for another
    // reason; if none were found, the whole batch is empty. In both cases the run's usual message
    // stands.
    if (!setup.options.shard || total != 0 || *setup.kept != 0 || *setup.found == 0) {
        return std::nullopt;
    }
    return "第 " + shard_text(*setup.options.shard) + " 份没有分到文件（这批共 " +
           std::to_string(setup.found->load()) + " 个）。";
}

// total is passed in rather than summed from the tally, so a run that was stopped early can show
// more files than it finished.
void print_summary(const RunSetup& setup, const Tally& tally, std::size_t total, bool stopped,
                   std::chrono::steady_clock::time_point started, const std::string& message, int exit_status,
                   const std::optional<std::string>& error_report) {
    json_lines::Json summary;
    summary["type"] = "summary";
    summary["command"] = setup.command;
    summary["dry_run"] = setup.options.dry_run;
    summary["total"] = total;
    summary["done"] = tally.done;
    summary["failed"] = tally.failed;
    summary["skipped"] = tally.skipped;
    summary["planned"] = tally.planned;
    summary["missing"] = setup.reported_inputs;
    summary["bytes_in"] = tally.bytes_in;
    summary["bytes_out"] = tally.bytes_out;
    summary["ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    summary["workers"] = setup.options.workers;
    // The two arms need a common type: nullptr turns into a Json null, which is what the field
    // holds without --shard.
    summary["shard"] = setup.options.shard ? json_lines::Json(shard_text(*setup.options.shard)) : nullptr;
    summary["stopped"] = stopped;
    summary["message"] = message;
    summary["exit_status"] = exit_status;
    json_lines::put_path(summary, "error_report", error_report);
    json_lines::print(summary);
}

void print_final_line(const RunSetup& setup, const std::string& message) {
    if (setup.options.output != Output::Json) {
        std::cout << message << '\n' << std::flush;
    }
}

// Runs a captured job as the window would, and turns its end into an exit status. Inputs reported as
// missing or unreadable before the run make a run that otherwise finished cleanly end with status 1.
int run_to_exit_status(RunSetup& setup, RunJob job) {
    const auto started = std::chrono::steady_clock::now();
    if (std::optional<std::string> refusal =
            check_start(setup.items, setup.out_dir, setup.texts.empty_list)) {
        std::cerr << *refusal << '\n';
        return EXIT_USAGE;
    }
    std::atomic<std::size_t> completed{0};
    std::atomic<std::size_t> total{0};
    // The job's own functions are moved out and called from wrappers that feed the two counters.
    // The wrappers refer to locals of this function, so the job must not be used after it returns;
    // run_job has come back by then.
    auto prepare = std::move(job.prepare);
    job.prepare = [&, prepare](const std::atomic<bool>& stop) {
        std::vector<WorkItem> work = prepare(stop);
        total = work.size();
        return work;
    };
    auto process = std::move(job.process);
    job.process = [&, process](const WorkItem& item, const std::atomic<bool>& stop) {
        // Counting in a destructor means that an item is counted once process is over, whether it
        // returned or threw.
        struct Count {
            std::atomic<std::size_t>& n;
            ~Count() { ++n; }
        } count{completed};
        return process(item, stop);
    };
    ConsoleView view(setup.options.output, setup.single_output, completed, total);
    // Installed only now, so Ctrl-C keeps its earlier effect while options are read and the start
    // is checked, and throughout a dry run.
    install_interrupt_handler();
    RunOutcome outcome = run_job(setup.texts, job, view, g_stop);

    std::string message = view.message();
    // The run's own closing text is the test: only the all_done message gives status 0, and any
    // other ending is incomplete unless a case below says otherwise.
    int status = outcome.message == setup.texts.all_done ? EXIT_ALL_DONE : EXIT_INCOMPLETE;
    // The order of these steps matters: an empty shard first turns the status to 0, then reported
    // inputs raise it to 1, and an interrupt overrides both with 130. Shard 2/8 with no files but
    // one missing input thus prints the empty-shard message and exits with 1.
    if (std::optional<std::string> empty = empty_shard_message(setup, outcome.total)) {
        message = *empty;
        status = EXIT_ALL_DONE;
    }
    if (setup.reported_inputs > 0 && status == EXIT_ALL_DONE) {
        status = EXIT_INCOMPLETE;
    }
    if (g_interrupts.load() > 0) {
        status = EXIT_INTERRUPTED;
    }
    std::optional<std::string> report;
    // The report is named only if the file is there: errors alone do not prove that it could be
    // written.
    if (!outcome.stopped && !outcome.errors.empty()) {
        std::string path = paths::join(setup.out_dir, setup.texts.report_file);
        if (exists_entry(path)) {
            report = path;
        }
    }
    print_final_line(setup, message);
    if (setup.options.output == Output::Json) {
        print_summary(setup, view.tally(), outcome.total, outcome.stopped, started, message, status, report);
    }
    return status;
}

// A dry run's check of Start: true (after saying why) when a real run would be refused; no folder is made.
bool dry_start_refused(const RunSetup& setup) {
    if (std::optional<std::string> refusal =
            check_start(setup.items, setup.out_dir, setup.texts.empty_list, /*create_folder=*/false)) {
        std::cerr << *refusal << '\n';
        return true;
    }
    return false;
}

// Lists what a run would do: each input with the output it would get, or JSON lines.
int finish_dry_run(RunSetup& setup, std::chrono::steady_clock::time_point started,
                   const std::vector<std::pair<WorkItem, std::vector<std::string>>>& plan,
                   const std::vector<std::string>& failures_by_item, const std::string& done_text) {
    Tally tally;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& [item, outputs] = plan[i];
        // plan and failures_by_item run in parallel, with an empty text for an item without a
        // failure, so both must have the same length.
        const std::string& failure = failures_by_item[i];
        std::uint64_t bytes_in = file_size(item.in_file);
        tally.bytes_in += bytes_in;
        // An item that could not be planned counts too: its failure is shown but does not change
        // the exit status. bytes_out stays 0, as nothing is written.
        tally.planned += 1;
        if (setup.options.output == Output::Json) {
            std::optional<std::string> output;
            if (setup.single_output && !outputs.empty()) {
                output = outputs.front();
            }
            json_lines::print(
                json_lines::item(item.in_file, output, outputs, "planned", failure, bytes_in, 0, 0));
        } else if (setup.options.output == Output::Log) {
            if (!failure.empty()) {
                std::cout << item.in_file << "｜" << failure << '\n';
            }
            for (const std::string& output : outputs) {
                std::cout << item.in_file << " → " << output << '\n';
            }
        }
    }
    std::string message;
    int status = EXIT_ALL_DONE;
    if (plan.empty()) {
        if (std::optional<std::string> empty = empty_shard_message(setup, 0)) {
            message = *empty;
        } else {
            message = setup.texts.no_items;
            status = EXIT_INCOMPLETE;
        }
    } else {
        message = fill_placeholders(done_text, {{"total", std::to_string(plan.size())}});
    }
    if (setup.reported_inputs > 0 && status == EXIT_ALL_DONE) {
        status = EXIT_INCOMPLETE;
    }
    print_final_line(setup, message);
    if (setup.options.output == Output::Json) {
        print_summary(setup, tally, plan.size(), false, started, message, status, std::nullopt);
    }
    return status;
}

int run_convert(const std::vector<std::string>& rest) {
    Arguments args = parse_arguments(
        rest, COMMON_ALIASES,
        with_common({"--format", "--resize-longer", "--jpeg-quality", "--webp-quality", "--avif-quality",
                     "--gif-colors", "--ico-sizes", "--ico-square", "--tiff-compression"},
                    COMMON_VALUE_OPTIONS),
        with_common({"--preserve-tree", "--no-metadata", "--no-white-background", "--baseline",
                     "--webp-lossless", "--avif-lossless", "--no-dither"},
                    COMMON_FLAGS));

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
    controls.keep_dates = args.flag("--keep-dates");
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
        // Taken from TIFF_COMPRESSION_LABELS by position, so reordering that table would give
        // these words another compression without any error.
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

    RunSetup setup;
    setup.command = "convert";
    setup.options = read_common(args);
    setup.texts = converter_run_texts();
    setup.single_output = true;
    std::unordered_set<std::string> known;
    setup.items = admit_task_paths(command_line_paths(setup.options.raw_paths, setup.reported_inputs), known,
                                   admit_any_path);
    // The proposed folder depends on the items, so they have to be admitted first. They are not
    // yet cut down to the shard, so shards given the same inputs propose the same folder.
    controls.output_folder =
        output_folder_argument(args).value_or(default_conversion_output(setup.items, fmt));
    setup.out_dir = trim_blanks(controls.output_folder);
    ConversionSettings settings = snapshot_conversion_settings(controls, setup.items, setup.options.workers);

    // The shard's images, counted against the whole batch.
    ImageFilter keep;
    // Without --shard the filter stays empty and both counters stay at 0. With it, found counts
    // each image offered and kept those that fall to this shard: 10 offered and 3 taken end as 10
    // and 3. The captures are copies, so the filter does not depend on setup.
    if (setup.options.shard) {
        setup.texts.report_file = shard_report_name(setup.texts.report_file, *setup.options.shard);
        keep = [shard = *setup.options.shard, found = setup.found,
                kept = setup.kept](const std::string& path, const std::string& item) {
            ++*found;
            bool ours = shard.holds(path, item);
            *kept += ours ? 1 : 0;
            return ours;
        };
    }

    if (setup.options.dry_run) {
        const auto started = std::chrono::steady_clock::now();
        if (dry_start_refused(setup)) {
            return EXIT_USAGE;
        }
        // Planned exactly as a real run plans, against the disk as it is, creating no folder.
        OutputPlanner planner(native_path_style(), PlanningFileSystem::looking_only());
        std::atomic<bool> never{false};
        std::vector<WorkItem> work;
        try {
            work = prepare_conversion(setup.items, settings, never, planner, keep);
        } catch (const std::exception& e) {
            // A failure of the planning itself, not of one item: there is no plan to list, so the
            // command ends with status 1 and a tally of zeros.
            std::string message = "准备失败：" + std::string(e.what());
            print_final_line(setup, message);
            if (setup.options.output == Output::Json) {
                print_summary(setup, {}, 0, false, started, message, EXIT_INCOMPLETE, std::nullopt);
            }
            return EXIT_INCOMPLETE;
        }
        std::vector<std::pair<WorkItem, std::vector<std::string>>> plan;
        for (WorkItem& item : work) {
            // The path is copied before the item is moved into the plan; after the move
            // item.out_path could no longer be relied on.
            std::vector<std::string> outputs{item.out_path};
            plan.emplace_back(std::move(item), std::move(outputs));
        }
        return finish_dry_run(setup, started, plan, std::vector<std::string>(plan.size()),
                              "试运行：将转换 {total} 个文件，未写入任何文件。");
    }

    OutputPlanner planner;
    RunJob job = make_conversion_job(setup.items, settings, planner, keep);
    return run_to_exit_status(setup, std::move(job));
}

// Unlike convert, this command knows its archives before the run starts, so it divides them among
// the shards here and not through a filter inside the job.
int run_livp(const std::vector<std::string>& rest) {
    Arguments args = parse_arguments(rest, COMMON_ALIASES,
                                     with_common({"--cover-longer", "--jpeg-quality"}, COMMON_VALUE_OPTIONS),
                                     with_common({"--no-cover"}, COMMON_FLAGS));
    RunSetup setup;
    setup.command = "livp";
    setup.options = read_common(args);
    setup.texts = livp_run_texts();

    // Admitted one path at a time, so that each archive's shard key is its path below the folder it
    // was found in.
    std::unordered_set<std::string> known;
    std::vector<std::string> batch;
    for (const std::string& path : command_line_paths(setup.options.raw_paths, setup.reported_inputs)) {
        // known is shared by all the calls, so that admission can see the archives of earlier
        // inputs although each call gets a single path.
        for (std::string& archive : admit_task_paths({path}, known, admit_livp_path)) {
            ++*setup.found;
            // Without a shard every archive is kept, so found and kept are equal and items holds
            // the whole batch.
            if (!setup.options.shard || setup.options.shard->holds(archive, path)) {
                ++*setup.kept;
                setup.items.push_back(archive);
            }
            // batch records every archive, kept or not, for the folder proposal and the start
            // check below. The move comes last, since the shard test and the copy into items still
            // need the string.
            batch.push_back(std::move(archive));
        }
    }
    UnpackControls controls;
    // Proposed from the whole batch, so that every shard proposes the same folder.
    controls.output_folder = output_folder_argument(args).value_or(default_livp_output(batch));
    controls.export_cover_jpg = !args.flag("--no-cover");
    controls.cover_longer = args.value("--cover-longer").value_or(controls.cover_longer);
    controls.jpeg_quality = args.value("--jpeg-quality").value_or(controls.jpeg_quality);
    controls.keep_dates = args.flag("--keep-dates");
    UnpackSettings settings = snapshot_unpack_settings(controls, setup.options.workers);
    setup.out_dir = settings.out_dir;
    if (setup.options.shard) {
        setup.texts.report_file = shard_report_name(setup.texts.report_file, *setup.options.shard);
    }

    // A shard left without archives of a batch that has some has nothing to do, and that is fine.
    if (setup.items.empty() && *setup.found > 0) {
        // setup.items is empty here, so the start check is given the whole batch instead; a dry
        // run asks it not to create the folder.
        if (std::optional<std::string> refusal =
                check_start(batch, setup.out_dir, setup.texts.empty_list, !setup.options.dry_run)) {
            std::cerr << *refusal << '\n';
            return EXIT_USAGE;
        }
        // Dereferenced without a test: items can be empty with found above 0 only when a shard
        // turned every archive away, and that is just the case empty_shard_message answers.
        std::string message = *empty_shard_message(setup, 0);
        print_final_line(setup, message);
        if (setup.options.output == Output::Json) {
            print_summary(setup, {}, 0, false, std::chrono::steady_clock::now(), message,
                          setup.reported_inputs > 0 ? EXIT_INCOMPLETE : EXIT_ALL_DONE, std::nullopt);
        }
        // Having nothing to do is a success, but inputs already reported still make the status 1.
        return setup.reported_inputs > 0 ? EXIT_INCOMPLETE : EXIT_ALL_DONE;
    }

    if (setup.options.dry_run) {
        const auto started = std::chrono::steady_clock::now();
        if (dry_start_refused(setup)) {
            return EXIT_USAGE;
        }
        // One set for the whole plan and not one per archive, so that plan_unpack can keep the
        // names of different archives apart.
        std::unordered_set<std::string> taken;
        std::vector<std::pair<WorkItem, std::vector<std::string>>> plan;
        std::vector<std::string> failures;
        for (const std::string& archive : setup.items) {
            std::vector<std::string> outputs;
            std::string failure;
            try {
                outputs = plan_unpack(archive, settings, taken);
            } catch (const std::exception& e) {
                // A failing archive stays in the plan with its message and no outputs, so the two
                // lists keep the same length and the remaining archives are still planned.
                failure = one_line(e.what());
            }
            plan.emplace_back(WorkItem{archive, {}}, std::move(outputs));
            failures.push_back(std::move(failure));
        }
        return finish_dry_run(setup, started, plan, failures,
                              "试运行：将解包 {total} 个 LIVP，未写入任何文件。");
    }

    // Passed to the job by reference, as a mutex cannot be copied, so it has to live until the run
    // is over.
    std::mutex output_lock;
    RunJob job = make_unpack_job(setup.items, settings, output_lock);
    return run_to_exit_status(setup, std::move(job));
}

int print_formats() {
    for (const std::string& key : available_output_formats()) {
        std::cout << key << '\t' << display_format_label(key) << '\n';
    }
    return EXIT_ALL_DONE;
}

} // namespace

// Picks the command and turns the two expected exceptions into status 2; an exception of another
// type goes on to the caller.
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
    } catch (const RefusedStart& e) {
        // No usage hint here: the command was understood, and the message already says what could
        // not be read.
        std::cerr << e.what() << '\n';
        return EXIT_USAGE;
    }
}

} // namespace chenglan::cli
