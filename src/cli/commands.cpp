#include "base/error_text.h"
#include "cli/cli.h"

#include "cli/arguments.h"
#include "cli/console_view.h"
#include "cli/json_lines.h"
#include "cli/path_list.h"

#include "base/app_info.h"
#include "base/fs_utils.h"
#include "base/job_runner.h"
#include "base/leftovers.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/shard.h"
#include "base/task_list.h"
#include "base/text.h"
#include "convert/conversion_run.h"
#include "convert/formats.h"
#include "convert/general_options.h"
#include "convert/planning.h"
#include "livp/livp_items.h"
#include "livp/unpack.h"
#include "livp/unpack_plan.h"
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
#include <iostream>
#include <map>
#include <mutex>
#include <new>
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
constexpr int EXIT_INTERRUPTED = 130;

std::atomic<bool> g_stop{false};
std::atomic<int> g_interrupts{0};

extern "C" void on_interrupt(int) {
    // The first Ctrl-C (or a SIGTERM) asks the run to stop: running items finish, outside programs are
    // killed by their waiters, which remove their folders. The second ends the program at once, and
    // takes its outside programs, their folders and its unfinished outputs with it.
    if (g_interrupts.fetch_add(1) >= 1) {
        kill_running_programs();
        remove_temp_dirs_now();
        remove_output_temporaries_now();
        _exit(EXIT_INTERRUPTED);
    }
    g_stop.store(true);
}

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The options every run command has, read once.
struct CommonOptions {
    Output output = Output::Log;
    bool dry_run = false;
    std::optional<Shard> shard;
    int workers = DEFAULT_WORKERS;
    // --background: below other programs, as the window's workers run; else as the program was started.
    WorkerPriority priority = WorkerPriority::AsStarted;
    std::vector<std::string> raw_paths; // the arguments' paths, then those of the file list
};

// The output folder as given, made absolute like the inputs: the paths a run reports are then whole.
std::optional<std::string> output_folder_argument(const Arguments& args) {
    std::optional<std::string> out = args.value("--out");
    if (out && !trim_blanks(*out).empty()) {
        return paths::absolute(trim_blanks(*out));
    }
    return out;
}

CommonOptions read_common(const Arguments& args) {
    CommonOptions options;
    if (args.flag("--json") && args.flag("--quiet")) {
        throw UsageError("--json 与 --quiet 不能同时使用。");
    }
    options.output = args.flag("--json") ? Output::Json : args.flag("--quiet") ? Output::Quiet : Output::Log;
    options.dry_run = args.flag("--dry-run");
    if (std::optional<std::string> shard = args.value("--shard")) {
        options.shard = parse_shard(*shard);
        if (!options.shard) {
            throw UsageError("--shard 应为 K/N，N 至少为 1，K 为 0 到 N-1：" + *shard);
        }
    }
    options.workers = workers_option(args);
    if (args.flag("--background")) {
        options.priority = WorkerPriority::BelowCaller;
    }
    options.raw_paths = args.paths;
    std::optional<std::string> list = args.value("--files-from");
    if (args.flag("--null") && !list) {
        throw UsageError("--null 只能与 --files-from 一起使用。");
    }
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
            // A path the system cannot even look at (longer than it takes, say) is named with the reason.
            if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
                std::cerr << "无法读取输入：" << cleaned << "（" << system_error_text(ec) << "）\n";
            } else {
                std::cerr << "找不到输入：" << cleaned << '\n';
            }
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
            std::cerr << "无法读取输入：" << cleaned << "（" << system_error_text(ec) << "）\n";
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
    std::shared_ptr<std::atomic<std::size_t>> kept = std::make_shared<std::atomic<std::size_t>>(0);
};

// A shard that the hash gave nothing of a non-empty batch has done its part.
std::optional<std::string> empty_shard_message(const RunSetup& setup, std::size_t total) {
    if (!setup.options.shard || total != 0 || *setup.kept != 0 || *setup.found == 0) {
        return std::nullopt;
    }
    return "第 " + shard_text(*setup.options.shard) + " 份没有分到文件（这批共 " +
           std::to_string(setup.found->load()) + " 个）。";
}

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
    auto prepare = std::move(job.prepare);
    job.prepare = [&, prepare](const std::atomic<bool>& stop) {
        std::vector<WorkItem> work = prepare(stop);
        total = work.size();
        return work;
    };
    job.priority = setup.options.priority;
    auto process = std::move(job.process);
    job.process = [&, process](const WorkItem& item, const std::atomic<bool>& stop) {
        struct Count {
            std::atomic<std::size_t>& n;
            ~Count() { ++n; }
        } count{completed};
        return process(item, stop);
    };
    ConsoleView view(setup.options.output, setup.single_output, completed, total);
    install_interrupt_handler();
    RunOutcome outcome = run_job(setup.texts, job, view, g_stop);

    std::string message = view.message();
    // A run that handled every item without a failure or a stop, and had items at all, is complete.
    const bool complete =
        !outcome.stopped && outcome.errors.empty() && outcome.total > 0 && outcome.processed == outcome.total;
    int status = complete ? EXIT_ALL_DONE : EXIT_INCOMPLETE;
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
    if (!outcome.report_failure.empty()) {
        // Whatever the output mode: the failures are then recorded nowhere else.
        std::cerr << outcome.report_failure << '\n';
        status = std::max(status, EXIT_INCOMPLETE);
    }
    std::optional<std::string> report;
    if (!outcome.report_path.empty()) {
        report = outcome.report_path;
    }
    // A conversion says what its files came to, after the run's own end text, as the window does.
    print_final_line(setup,
                     setup.command == "convert" && outcome.done > 0
                         ? then_sentence(message, conversion_totals_text(outcome.bytes_in, outcome.bytes_out))
                         : message);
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
        const std::string& failure = failures_by_item[i];
        std::uint64_t bytes_in = file_size(item.in_file);
        tally.bytes_in += bytes_in;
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

std::string join(const std::vector<std::string>& parts, const std::string& between) {
    std::string out;
    for (const std::string& part : parts) {
        out += (out.empty() ? "" : between) + part;
    }
    return out;
}

int run_convert(const std::vector<std::string>& rest) {
    Arguments args = parse_arguments(rest, convert_options());

    ConversionSettings settings;
    settings.fmt = args.value("--format").value_or("jpg");
    std::vector<std::string> offered = available_output_formats();
    if (std::find(offered.begin(), offered.end(), settings.fmt) == offered.end()) {
        throw UsageError("不支持的输出格式：" + settings.fmt + "（本机可输出：" + join(offered, "、") + "）");
    }
    settings.options = format_options_from(args, settings.fmt);
    settings.resize_longer = integer_option(args, RESIZE_LONGER_OPTION);
    settings.preserve_tree = args.flag("--preserve-tree");
    settings.keep_metadata = !args.flag("--no-metadata");
    settings.bg_white = !args.flag("--no-white-background");
    settings.keep_dates = args.flag("--keep-dates");
    apply_general_options(settings, general_options_from(args));
    if (settings.strip_location && !settings.keep_metadata) {
        throw UsageError(
            "--strip-location 与 --no-metadata 不能同时使用：不保留元数据时位置信息本就不会写入。");
    }

    RunSetup setup;
    setup.command = "convert";
    setup.options = read_common(args);
    setup.texts = converter_run_texts();
    setup.single_output = true;
    std::unordered_set<std::string> known;
    setup.items = admit_task_paths(command_line_paths(setup.options.raw_paths, setup.reported_inputs), known,
                                   admit_any_path);
    setup.out_dir = trim_blanks(
        output_folder_argument(args).value_or(default_conversion_output(setup.items, settings.fmt)));
    settings.out_dir = setup.out_dir;
    settings.task_roots = task_roots_of(setup.items);
    settings.workers = setup.options.workers;

    // The shard's images, counted against the whole batch.
    ImageFilter keep;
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
            std::string message = "准备失败：" + std::string(e.what());
            print_final_line(setup, message);
            if (setup.options.output == Output::Json) {
                print_summary(setup, {}, 0, false, started, message, EXIT_INCOMPLETE, std::nullopt);
            }
            return EXIT_INCOMPLETE;
        }
        std::vector<std::pair<WorkItem, std::vector<std::string>>> plan;
        for (WorkItem& item : work) {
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

int run_livp(const std::vector<std::string>& rest) {
    Arguments args = parse_arguments(rest, livp_options());
    UnpackSettings settings;
    settings.cover_longer = integer_option(args, COVER_LONGER_OPTION);
    settings.jpeg_quality = integer_option(args, COVER_QUALITY_OPTION);
    settings.export_cover_jpg = !args.flag("--no-cover");
    settings.keep_dates = args.flag("--keep-dates");
    RunSetup setup;
    setup.command = "livp";
    setup.options = read_common(args);
    setup.texts = livp_run_texts();

    // Admitted one path at a time, so that each archive's shard key is its path below the folder it
    // was found in.
    std::unordered_set<std::string> known;
    std::vector<std::string> batch;
    for (const std::string& path : command_line_paths(setup.options.raw_paths, setup.reported_inputs)) {
        for (std::string& archive : admit_task_paths({path}, known, admit_livp_path)) {
            ++*setup.found;
            if (!setup.options.shard || setup.options.shard->holds(archive, path)) {
                ++*setup.kept;
                setup.items.push_back(archive);
            }
            batch.push_back(std::move(archive));
        }
    }
    // Proposed from the whole batch, so that every shard proposes the same folder.
    settings.out_dir = trim_blanks(output_folder_argument(args).value_or(default_livp_output(batch)));
    settings.workers = setup.options.workers;
    setup.out_dir = settings.out_dir;
    if (setup.options.shard) {
        setup.texts.report_file = shard_report_name(setup.texts.report_file, *setup.options.shard);
    }

    // A shard left without archives of a batch that has some has nothing to do, and that is fine.
    if (setup.items.empty() && *setup.found > 0) {
        if (std::optional<std::string> refusal =
                check_start(batch, setup.out_dir, setup.texts.empty_list, !setup.options.dry_run)) {
            std::cerr << *refusal << '\n';
            return EXIT_USAGE;
        }
        std::string message = *empty_shard_message(setup, 0);
        print_final_line(setup, message);
        if (setup.options.output == Output::Json) {
            print_summary(setup, {}, 0, false, std::chrono::steady_clock::now(), message,
                          setup.reported_inputs > 0 ? EXIT_INCOMPLETE : EXIT_ALL_DONE, std::nullopt);
        }
        return setup.reported_inputs > 0 ? EXIT_INCOMPLETE : EXIT_ALL_DONE;
    }

    if (setup.options.dry_run) {
        const auto started = std::chrono::steady_clock::now();
        if (dry_start_refused(setup)) {
            return EXIT_USAGE;
        }
        std::unordered_set<std::string> taken;
        std::vector<std::pair<WorkItem, std::vector<std::string>>> plan;
        std::vector<std::string> failures;
        for (const std::string& archive : setup.items) {
            std::vector<std::string> outputs;
            std::string failure;
            try {
                outputs = plan_unpack(archive, settings, taken);
            } catch (const std::exception& e) {
                failure = one_line(e.what());
            }
            plan.emplace_back(WorkItem{archive, {}}, std::move(outputs));
            failures.push_back(std::move(failure));
        }
        return finish_dry_run(setup, started, plan, failures,
                              "试运行：将解包 {total} 个 LIVP，未写入任何文件。");
    }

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

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) {
            throw UsageError("缺少命令。");
        }
        const std::string command = args.front();
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (command == "--help" || command == "-h") {
            std::cout << help_text();
            return EXIT_ALL_DONE;
        }
        if (command == "--version") {
            std::cout << "chenglan-cli " << APP_VERSION << '\n';
            return EXIT_ALL_DONE;
        }
        if (std::optional<std::string> help = command_help_text(command); help && asks_for_help(rest)) {
            std::cout << *help;
            return EXIT_ALL_DONE;
        }
        if (command == "formats") {
            if (!rest.empty()) {
                throw UsageError("formats 不接受参数：" + rest.front());
            }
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
        std::cerr << e.what() << '\n';
        return EXIT_USAGE;
    } catch (const std::bad_alloc&) {
        std::cerr << "内存不足，程序无法继续。\n";
        return EXIT_INCOMPLETE;
    } catch (const std::exception& e) {
        std::cerr << "程序出错，无法继续：" << e.what() << '\n';
        return EXIT_INCOMPLETE;
    } catch (...) {
        std::cerr << "程序出错，无法继续。\n";
        return EXIT_INCOMPLETE;
    }
}

} // namespace chenglan::cli
