#include "base/drop_paths.h"
#include "base/fs_utils.h"
#include "base/job_runner.h"
#include "base/memory_budget.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/thread_pool.h"
#include "convert/conversion_run.h"
#include "livp/unpack_run.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace chenglan {
namespace {

using namespace std::chrono_literals;
using testing::RecordingView;
using testing::ScratchDir;

std::vector<WorkItem> items_named(const std::string& folder, std::initializer_list<const char*> names) {
    std::vector<WorkItem> items;
    for (const char* n : names) {
        items.push_back({paths::join(folder, n), paths::join(folder, std::string(n) + ".out")});
    }
    return items;
}

RunJob job_of(std::vector<WorkItem> items, int workers,
              std::function<ItemResult(const WorkItem&, const std::atomic<bool>&)> process,
              std::string out_dir = "/nonexistent-out") {
    RunJob job;
    job.out_dir = std::move(out_dir);
    job.workers = workers;
    job.fields = {{"FMT", "PNG"}};
    job.prepare = [items = std::move(items)](const std::atomic<bool>&) { return items; };
    job.process = std::move(process);
    return job;
}

ItemResult succeed(const WorkItem& item, const std::atomic<bool>&) {
    return ItemResult::success(item.in_file, item.out_path);
}

TEST(JobRunner, HandlesItemsInCompletionOrderWithTheTabsTexts) {
    // "a" keeps running until the run has handled "b": completions must not wait for list order.
    std::promise<void> b_handled;
    std::shared_future<void> b_handled_f = b_handled.get_future().share();
    auto process = [&](const WorkItem& item, const std::atomic<bool>&) {
        if (paths::last_component(item.in_file) == "a.jpg") {
            if (b_handled_f.wait_for(10s) != std::future_status::ready) {
                throw ItemError("b was not handled while a ran");
            }
        }
        return ItemResult::success(item.in_file, item.out_path);
    };
    RecordingView view;
    view.on_mark = [&](const std::string& path) {
        if (paths::last_component(path) == "b.jpg") {
            b_handled.set_value();
        }
    };
    std::atomic<bool> stop{false};
    auto items = items_named("/in", {"a.jpg", "b.jpg"});
    RunOutcome outcome = run_job(converter_run_texts(), job_of(items, 2, process), view, stop);

    EXPECT_EQ(view.statuses,
              (std::vector<std::string>{"开始处理：2 个文件 / 2 线程", "已处理 1/2", "已处理 2/2"}));
    EXPECT_EQ(view.logs, (std::vector<std::string>{"输出格式：PNG；并发数量：2；待处理：2 个文件",
                                                   "完成：b.jpg → b.jpg.out", "完成：a.jpg → a.jpg.out"}));
    EXPECT_EQ(view.marks, (std::vector<std::pair<std::string, std::string>>{{items[1].in_file, "已完成"},
                                                                            {items[0].in_file, "已完成"}}));
    EXPECT_EQ(view.progress, (std::vector<double>{50.0, 100.0}));
    EXPECT_EQ(view.finishes, (std::vector<std::string>{"全部转换完成。"}));
    EXPECT_FALSE(outcome.stopped);
}

// For views that report items one by one (the command line's JSON lines): each outcome once, with the files
// it wrote (a failure's too) and the time its operation took.
TEST(JobRunner, EachItemIsReportedWithWhatItWroteAndItsTime) {
    auto process = [](const WorkItem& item, const std::atomic<bool>&) -> ItemResult {
        const std::string name = paths::last_component(item.in_file);
        if (name == "slow.jpg") {
            std::this_thread::sleep_for(50ms);
            ItemResult r = ItemResult::success(item.in_file, item.out_path);
            r.written = {item.out_path};
            return r;
        }
        if (name == "half.livp") {
            throw ItemError("解包失败：坏了", {"/out/MOV/clip.mov"});
        }
        throw std::runtime_error("plain failure");
    };
    RecordingView view;
    std::atomic<bool> stop{false};
    RunOutcome outcome =
        run_job(converter_run_texts(),
                job_of(items_named("/in", {"slow.jpg", "half.livp", "odd.jpg"}), 2, process), view, stop);
    EXPECT_EQ(outcome.errors.size(), 2u);
    ASSERT_EQ(view.items.size(), 3u);
    std::map<std::string, std::pair<ItemResult, double>> by_name;
    for (const auto& [result, seconds] : view.items) {
        by_name.emplace(paths::last_component(result.in_file), std::make_pair(result, seconds));
    }
    const auto& [slow, slow_seconds] = by_name.at("slow.jpg");
    EXPECT_TRUE(slow.ok);
    EXPECT_EQ(slow.written, std::vector<std::string>{"/in/slow.jpg.out"});
    EXPECT_GE(slow_seconds, 0.04);
    const ItemResult& half = by_name.at("half.livp").first;
    EXPECT_FALSE(half.ok);
    EXPECT_EQ(half.error, "解包失败：坏了");
    EXPECT_EQ(half.written, std::vector<std::string>{"/out/MOV/clip.mov"});
    EXPECT_EQ(half.out_path, "/in/half.livp.out"); // planned, not written
    EXPECT_TRUE(by_name.at("odd.jpg").first.written.empty());
}

TEST(JobRunner, EmptyWorkListAndFailingPreparationEndAtOnce) {
    std::atomic<int> calls{0};
    auto counting = [&](const WorkItem& item, const std::atomic<bool>& s) {
        ++calls;
        return succeed(item, s);
    };
    {
        RecordingView view;
        std::atomic<bool> stop{false};
        run_job(livp_run_texts(), job_of({}, 4, counting), view, stop);
        EXPECT_EQ(view.finishes, (std::vector<std::string>{"未发现可处理的 LIVP 文件。"}));
        EXPECT_TRUE(view.logs.empty());
        EXPECT_TRUE(view.progress.empty());
        EXPECT_TRUE(view.statuses.empty());
    }
    for (bool with_message : {true, false}) {
        RecordingView view;
        std::atomic<bool> stop{false};
        RunJob job = job_of(items_named("/in", {"a"}), 4, counting);
        job.prepare = [with_message](const std::atomic<bool>&) -> std::vector<WorkItem> {
            if (with_message) {
                throw std::runtime_error("无法创建目录：/x");
            }
            throw 42;
        };
        run_job(converter_run_texts(), job, view, stop);
        EXPECT_EQ(view.finishes, (std::vector<std::string>{with_message ? "准备失败：无法创建目录：/x"
                                                                        : "准备失败：未知错误"}));
        EXPECT_TRUE(view.logs.empty());
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(JobRunner, StopBeforeTheRunSkipsEveryItem) {
    std::atomic<int> calls{0};
    auto counting = [&](const WorkItem& item, const std::atomic<bool>& s) {
        ++calls;
        return succeed(item, s);
    };
    RecordingView view;
    std::atomic<bool> stop{true};
    RunOutcome outcome =
        run_job(converter_run_texts(), job_of(items_named("/in", {"a", "b", "c"}), 2, counting), view, stop);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(view.marks.empty());
    EXPECT_EQ(std::count(view.logs.begin(), view.logs.end(), "已跳过：a"), 1);
    EXPECT_EQ(view.progress.back(), 100.0);
    EXPECT_EQ(view.finishes, (std::vector<std::string>{"已停止，已处理 3/3 个文件。"}));
    EXPECT_TRUE(outcome.stopped);
}

TEST(JobRunner, StopDuringTheRunLetsTheRunningItemEndAndWritesNoReport) {
    ScratchDir out;
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    // One worker: the first item fails and presses Stop while it runs; the rest are skipped.
    auto process = [&](const WorkItem& item, const std::atomic<bool>&) -> ItemResult {
        ++calls;
        stop = true;
        throw ItemError("坏文件 " + item.in_file);
    };
    RecordingView view;
    auto items = items_named("/in", {"a", "b", "c"});
    RunOutcome outcome = run_job(converter_run_texts(), job_of(items, 1, process, out.path()), view, stop);

    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(view.marks, (std::vector<std::pair<std::string, std::string>>{{items[0].in_file, "失败"}}));
    EXPECT_EQ(view.logs, (std::vector<std::string>{"输出格式：PNG；并发数量：1；待处理：3 个文件",
                                                   "失败：a｜坏文件 /in/a", "已跳过：b", "已跳过：c"}));
    EXPECT_EQ(view.progress.back(), 100.0);
    EXPECT_EQ(view.statuses.back(), "已处理 3/3");
    EXPECT_EQ(view.finishes, (std::vector<std::string>{"已停止，已处理 3/3 个文件。"}));
    EXPECT_TRUE(outcome.stopped);
    EXPECT_FALSE(exists_entry(paths::join(out.path(), "convert_errors.txt")));
}

TEST(JobRunner, ErrorReportHoldsEveryFailureInCompletionOrder) {
    ScratchDir out;
    std::string report = paths::join(out.path(), "livp_errors.txt");
    testing::write_bytes(report, "old report that must be replaced entirely, longer than the new one\n");
    // One worker keeps completion order = list order; the second failure carries an empty text, the
    // third none at all, the fourth comes back as a failed result without an error.
    auto process = [](const WorkItem& item, const std::atomic<bool>&) -> ItemResult {
        std::string name = paths::last_component(item.in_file);
        if (name == "1.livp") {
            // An outside program's output: several lines, blanks and an empty line among them.
            throw ItemError("解压失败：坏的 ZIP\r\n  第二行 \n\n第三行\n");
        }
        if (name == "2.livp") {
            throw ItemError("");
        }
        if (name == "3.livp") {
            throw 7;
        }
        if (name == "4.livp") {
            ItemResult r;
            r.in_file = item.in_file;
            return r;
        }
        return ItemResult::success(item.in_file);
    };
    RecordingView view;
    std::atomic<bool> stop{false};
    auto items = items_named("/相册", {"1.livp", "ok.livp", "2.livp", "3.livp", "4.livp"});
    RunOutcome outcome = run_job(livp_run_texts(), job_of(items, 1, process, out.path()), view, stop);

    EXPECT_EQ(view.finishes, (std::vector<std::string>{"完成，有 4 个错误。"}));
    // One line in the log and in the report.
    EXPECT_EQ(view.logs[1], "失败：1.livp｜解压失败：坏的 ZIP；第二行；第三行");
    EXPECT_EQ(view.logs[2], "完成：ok.livp");
    EXPECT_EQ(view.logs[3], "失败：2.livp｜");
    EXPECT_EQ(view.logs[4], "失败：3.livp｜");
    std::string nl = native_path_style() == PathStyle::Windows ? "\r\n" : "\n";
    std::string expected = "/相册/1.livp" + nl + "解压失败：坏的 ZIP；第二行；第三行" + nl + nl + //
                           "/相册/2.livp" + nl + nl + nl +                                        //
                           "/相册/3.livp" + nl + "未知错误" + nl + nl +                           //
                           "/相册/4.livp" + nl + "未知错误" + nl + nl;
    EXPECT_EQ(testing::read_bytes(report), expected);
    EXPECT_EQ(error_report_bytes(outcome.errors), expected);

    // A later run without failures leaves the report alone.
    RecordingView clean_view;
    run_job(livp_run_texts(), job_of(items_named("/相册", {"ok.livp"}), 2, process, out.path()), clean_view,
            stop);
    EXPECT_EQ(clean_view.finishes, (std::vector<std::string>{"全部解包完成。"}));
    EXPECT_EQ(testing::read_bytes(report), expected);
}

TEST(JobRunner, TwoFailuresGiveSixLines) {
    auto bytes = error_report_bytes({{"/a.png", "坏"}, {"/b.png", ""}});
    std::string nl = native_path_style() == PathStyle::Windows ? "\r\n" : "\n";
    EXPECT_EQ(bytes, "/a.png" + nl + "坏" + nl + nl + "/b.png" + nl + nl + nl);
    EXPECT_EQ(bytes.substr(0, 3), "/a.") << "no byte-order mark";
    // An item's details follow its message, indented, each on one line.
    EXPECT_EQ(error_report_bytes({{"/c.svg", "短"}}, {{"内置渲染器：x\ny", "", "rsvg-convert：z"}}),
              "/c.svg" + nl + "短" + nl + "  内置渲染器：x；y" + nl + "  rsvg-convert：z" + nl + nl);
}

TEST(JobRunner, RunUsesNoMoreThreadsThanItemsOrWorkers) {
    for (auto [workers, count] : std::vector<std::pair<int, int>>{{8, 2}, {3, 24}, {1, 5}}) {
        std::mutex mutex;
        std::set<std::thread::id> ids;
        std::atomic<int> running{0}, peak{0};
        auto process = [&](const WorkItem& item, const std::atomic<bool>&) {
            int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(mutex);
                ids.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(3ms);
            --running;
            return ItemResult::success(item.in_file);
        };
        std::vector<WorkItem> items;
        for (int i = 0; i < count; ++i) {
            items.push_back({"/in/" + std::to_string(i), {}});
        }
        RecordingView view;
        std::atomic<bool> stop{false};
        run_job(livp_run_texts(), job_of(items, workers, process), view, stop);
        SCOPED_TRACE(::testing::Message() << workers << " workers, " << count << " items");
        EXPECT_LE(ids.size(), static_cast<std::size_t>(std::min(workers, count)));
        EXPECT_LE(peak.load(), std::min(workers, count));
        EXPECT_EQ(view.statuses.front(),
                  "开始解包：" + std::to_string(count) + " 个文件 / " + std::to_string(workers) + " 线程");
    }
}

TEST(ThreadPool, StartsTasksInOrderAndReportsThrownErrors) {
    std::vector<std::size_t> started;
    ThreadPool pool(1, 4, [&](std::size_t i) {
        started.push_back(i); // one thread: no lock needed
        if (i == 2) {
            throw std::runtime_error("boom");
        }
    });
    EXPECT_EQ(pool.thread_count(), 1u);
    std::vector<std::size_t> finished;
    for (int n = 0; n < 4; ++n) {
        ThreadPool::Completion c = pool.next_completed();
        finished.push_back(c.index);
        EXPECT_EQ(c.error != nullptr, c.index == 2);
    }
    pool.join();
    EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(finished, started);

    ThreadPool few(16, 3, [](std::size_t) {});
    EXPECT_EQ(few.thread_count(), 3u);
    ThreadPool none(4, 0, [](std::size_t) {});
    EXPECT_EQ(none.thread_count(), 0u);
}

#ifdef __linux__
// Workers must not compete with the window: each lowers its own nice value, and only its own.
TEST(ThreadPool, WorkersRunBelowTheCallersPriority) {
    auto own_nice = [] {
        errno = 0;
        return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    };
    int caller = own_nice();
    const int caller_policy = sched_getscheduler(0);
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen; // nice value, policy
    std::vector<int> started_policies;     // of threads a worker starts (libvips' own)
    ThreadPool pool(3, 6, [&](std::size_t) {
        int nice = own_nice();
        int started = -1;
        std::thread([&started] { started = sched_getscheduler(0); }).join();
        std::lock_guard lock(mutex);
        seen.emplace_back(nice, sched_getscheduler(0));
        started_policies.push_back(started);
    });
    for (int n = 0; n < 6; ++n) {
        EXPECT_EQ(pool.next_completed().error, nullptr);
    }
    pool.join();
    ASSERT_EQ(seen.size(), 6u);
    for (const auto& [nice, policy] : seen) {
        // A caller already at or below 10 cannot be outranked further downwards than the system allows.
        EXPECT_EQ(nice, std::max(caller, WORKER_NICE));
        // The idle policy: any other thread that wakes takes the core from a worker at once.
        EXPECT_EQ(policy, SCHED_IDLE);
    }
    for (int policy : started_policies) {
        EXPECT_EQ(policy, SCHED_IDLE);
    }
    EXPECT_EQ(own_nice(), caller);
    EXPECT_EQ(sched_getscheduler(0), caller_policy);
}
#endif

TEST(ResolveWorkers, AutomaticAndTypedChoices) {
    struct Case {
        std::string choice;
        std::optional<unsigned> cpus;
        int expected;
    };
    for (const Case& c : std::vector<Case>{
             {"自动推荐", 1u, 2},
             {"自动推荐", 16u, 8},
             {"自动推荐", std::nullopt, 4},
             {"自动推荐", 6u, 6},
             {" 自动推荐 ", 3u, 3},
             {"1", 16u, 1},
             {"16", 1u, 16},
             {"0", 8u, 1},
             {"64", 8u, 32},
             {"", 8u, 4},
             {"abc", 8u, 4},
         }) {
        EXPECT_EQ(resolve_workers(c.choice, c.cpus), c.expected) << "'" << c.choice << "'";
    }
    int here = resolve_workers("自动推荐");
    EXPECT_GE(here, 2);
    EXPECT_LE(here, 8);
}

TEST(ParseDropPaths, SplitsTheListNotation) {
    using List = std::vector<std::string>;
    struct Case {
        std::string text;
        List expected;
    };
    for (const Case& c : std::vector<Case>{
             {"/a/b.png /c/d.png", {"/a/b.png", "/c/d.png"}},
             {"{C:/My Files/a.png} C:/b.png", {"C:/My Files/a.png", "C:/b.png"}},
             {"  /x/y\t\n", {"/x/y"}},
             {"{/tmp/中文 路径/图.jpg}", {"/tmp/中文 路径/图.jpg"}},
             {"/tmp/中文 路径", {"/tmp/中文", "路径"}},
             {"{a {b c} d} e", {"a {b c} d", "e"}},
             {"{a\\}b}", {"a\\}b"}},
             {"a\\ b c", {"a b", "c"}},
             {"\"a b\" c", {"a b", "c"}},
             {"a\\x41b \\u4e2d", {"aAb", "中"}},
             {"{} x", {"", "x"}},
             {"", {}},
             // Unsplittable texts are one path.
             {"{a b", {"{a b"}},
             {"{a}b c", {"{a}b c"}},
             {"\"a b", {"\"a b"}},
             {"/p/x y}", {"/p/x", "y}"}},
         }) {
        EXPECT_EQ(parse_drop_paths(c.text), c.expected) << c.text;
    }
    EXPECT_FALSE(split_tcl_list("{a b").has_value());
    EXPECT_FALSE(split_tcl_list("\"a\"b").has_value());
}

// A report that cannot be written is said in the log, in the end message and in the outcome (which the
// command line turns into its standard error and exit status); the failures stay known from the log.
TEST(JobRunner, AnUnwritableErrorReportIsSaidEverywhere) {
    ScratchDir out;
    auto process = [](const WorkItem&, const std::atomic<bool>&) -> ItemResult { throw ItemError("坏"); };
    struct FullDisk {
        FullDisk() {
            output_system_calls().write = [](int, const void*, std::size_t) -> long {
                errno = ENOSPC;
                return -1;
            };
        }
        ~FullDisk() { output_system_calls() = system_output_calls(); }
    } full;
    RecordingView view;
    std::atomic<bool> stop{false};
    RunOutcome outcome = run_job(converter_run_texts(),
                                 job_of(items_named("/in", {"a.jpg"}), 1, process, out.path()), view, stop);
    const std::string report = paths::join(out.path(), "convert_errors.txt");
    const std::string said = "错误报告写入失败：" + report + "（磁盘空间不足）";
    EXPECT_EQ(outcome.report_failure, said);
    EXPECT_EQ(view.logs.back(), said);
    EXPECT_EQ(view.finishes, (std::vector<std::string>{"完成，有 1 个错误。" + said}));
    EXPECT_FALSE(exists_entry(report));
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(out.path()))) << "no hidden file either";
}

// Items waiting for their share of memory when Stop comes give up their turn and hold nothing; the queue
// goes on for those after them.
TEST(MemoryBudget, AStopEndsTheWaitWithoutHoldingAndTheQueueMovesOn) {
    MemoryBudget budget(100);
    std::atomic<bool> stop{false};
    std::atomic<bool> never{false};
    std::optional<MemoryBudget::Hold> first;
    first.emplace(budget, 80);
    std::promise<bool> waited;
    std::thread waiter([&] {
        MemoryBudget::Hold hold(budget, 50, &stop);
        waited.set_value(hold.held());
    });
    std::this_thread::sleep_for(100ms);
    stop = true;
    std::future<bool> result = waited.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the stop ended the wait";
    EXPECT_FALSE(result.get());
    waiter.join();
    EXPECT_EQ(budget.held(), 80u);
    first.reset();
    // The abandoned ticket does not block the next in line.
    std::promise<bool> next_done;
    std::thread next([&] {
        MemoryBudget::Hold hold(budget, 100, &never);
        next_done.set_value(hold.held());
    });
    std::future<bool> next_result = next_done.get_future();
    ASSERT_EQ(next_result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(next_result.get());
    next.join();
    EXPECT_EQ(budget.held(), 0u);
}

} // namespace
} // namespace chenglan
