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
#include <pthread.h>
#include <sched.h>
#include <vips/vips8>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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
    EXPECT_EQ(view.marks, (std::vector<std::pair<std::string, bool>>{{items[1].in_file, true},
                                                                     {items[0].in_file, true}}));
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
    EXPECT_EQ(view.marks, (std::vector<std::pair<std::string, bool>>{{items[0].in_file, false}}));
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

// The next completion as the job runner takes it; a pool that finishes nothing within a minute fails the
// test instead of hanging it.
ThreadPool::Completion next_completion(ThreadPool& pool) {
    std::optional<ThreadPool::Completion> done =
        pool.next_completed_until(std::chrono::steady_clock::now() + 60s);
    if (!done) {
        throw std::runtime_error("no task finished within a minute");
    }
    return std::move(*done);
}

TEST(ThreadPool, StartsTasksInOrderAndReportsThrownErrors) {
    std::vector<std::size_t> started;
    ThreadPool pool(1, 4, WorkerPriority::AsStarted, [&](std::size_t i) {
        started.push_back(i); // one thread: no lock needed
        if (i == 2) {
            throw std::runtime_error("boom");
        }
    });
    std::vector<std::size_t> finished;
    for (int n = 0; n < 4; ++n) {
        ThreadPool::Completion c = next_completion(pool);
        finished.push_back(c.index);
        EXPECT_EQ(c.error != nullptr, c.index == 2);
    }
    pool.join();
    EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(finished, started);
}

// Waiting for a completion with a deadline gives up when nothing finishes, then takes the one that does.
TEST(ThreadPool, AWaitWithADeadlineEndsEmptyWhileATaskRuns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ThreadPool pool(1, 1, WorkerPriority::AsStarted, [&](std::size_t) { released.wait(); });
    EXPECT_FALSE(pool.next_completed_until(std::chrono::steady_clock::now() + 20ms).has_value());
    release.set_value();
    std::optional<ThreadPool::Completion> done =
        pool.next_completed_until(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->index, 0u);
}

// The window's workers that share a core weigh together no more than the window's thread (its nice
// value's weight, 1024 at 0; each step down a fifth less), and run no lower than that needs.
TEST(WorkerNiceStep, TheWorkersOfACoreWeighNoMoreThanTheCallersThread) {
    const std::vector<int> weights{1024, 820, 655, 526, 423, 335, 272, 215, 172, 137,
                                   110,  87,  70,  56,  45,  36,  29,  23,  18,  15};
    for (unsigned cores : {0u, 1u, 2u, 3u, 16u}) {
        for (std::size_t workers = 1; workers <= 32; ++workers) {
            const std::size_t per_core = (workers + std::max(cores, 1u) - 1) / std::max(cores, 1u);
            const int step = worker_nice_step(workers, cores);
            SCOPED_TRACE(::testing::Message() << workers << " workers, " << cores << " cores");
            ASSERT_GE(step, LEAST_WORKER_NICE_STEP);
            ASSERT_LE(step, 19);
            EXPECT_LE(per_core * weights[step], 1024u);
            if (step > LEAST_WORKER_NICE_STEP) {
                EXPECT_GT(per_core * weights[step - 1], 1024u);
            }
        }
    }
    EXPECT_EQ(worker_nice_step(2, 2), 3);
    EXPECT_EQ(worker_nice_step(16, 2), 10);
}

namespace {

int nice_of(pid_t tid) {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

pid_t own_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The threads of this process that libvips keeps for its pipelines, with their nice values.
std::vector<std::pair<pid_t, int>> library_threads() {
    std::vector<std::pair<pid_t, int>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "libvips worker") {
            const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
            found.emplace_back(tid, nice_of(tid));
        }
    }
    return found;
}

} // namespace

// The window's workers run below its thread and the command line's as it was started, each in the
// policy of the thread that starts the pool, never the idle policy (under which any busy program stops
// them); threads a worker starts (libvips' own) inherit that. The starting thread keeps its own.
TEST(ThreadPool, WorkersRunAsStartedOrBelowTheCallerInTheCallersPolicy) {
    struct Seen {
        int nice, policy, started_nice, started_policy;
    };
    auto run_pool = [](WorkerPriority priority) {
        std::mutex mutex;
        std::vector<Seen> seen;
        ThreadPool pool(3, 6, priority, [&](std::size_t) {
            Seen s{nice_of(own_tid()), sched_getscheduler(0), 0, 0};
            std::thread([&s] {
                s.started_nice = nice_of(own_tid());
                s.started_policy = sched_getscheduler(0);
            }).join();
            std::lock_guard lock(mutex);
            seen.push_back(s);
        });
        for (int n = 0; n < 6; ++n) {
            EXPECT_EQ(next_completion(pool).error, nullptr);
        }
        pool.join();
        return seen;
    };
    // The starting thread at this process's level, then at a level where the step would pass 19.
    for (int raise : {0, 12}) {
        std::thread caller([&] {
            const int start_nice = nice_of(own_tid());
            setpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()), start_nice + raise);
            const int caller_nice = nice_of(own_tid());
            const int caller_policy = sched_getscheduler(0);
            for (WorkerPriority priority : {WorkerPriority::AsStarted, WorkerPriority::BelowCaller}) {
                const int step = worker_nice_step(3, std::thread::hardware_concurrency());
                const int expected =
                    priority == WorkerPriority::AsStarted ? caller_nice : std::min(caller_nice + step, 19);
                SCOPED_TRACE(::testing::Message()
                             << "caller nice " << caller_nice << ", "
                             << (priority == WorkerPriority::AsStarted ? "as started" : "below"));
                std::vector<Seen> seen = run_pool(priority);
                ASSERT_EQ(seen.size(), 6u);
                for (const Seen& s : seen) {
                    EXPECT_EQ(s.nice, expected);
                    EXPECT_EQ(s.started_nice, expected);
                    EXPECT_EQ(s.policy, caller_policy);
                    EXPECT_EQ(s.started_policy, caller_policy);
                    EXPECT_NE(s.policy, SCHED_IDLE);
                }
                EXPECT_EQ(nice_of(own_tid()), caller_nice);
                EXPECT_EQ(sched_getscheduler(0), caller_policy);
            }
        });
        caller.join();
    }
}

// libvips' pipeline threads started before a run, from another thread (at start-up: the window's), would
// run the workers' pixels at that thread's level: a pool below its caller lowers the threads of their name
// as it starts; one that runs as started leaves them alone.
TEST(ThreadPool, ThePoolBelowItsCallerLowersTheLibrarysThreadsStartedBefore) {
    testing::ensure_core_started();
    // The name the core registers is the one libvips gives the threads of a pipeline.
    void* bytes = nullptr;
    std::size_t size = 0;
    vips::VImage::black(600, 600).write_to_buffer(".png", &bytes, &size);
    g_free(bytes);
    ASSERT_FALSE(library_threads().empty()) << "libvips ran its pipeline on threads of another name";

    // One such thread at this thread's level, as start-up would have left it.
    const int caller_nice = nice_of(own_tid());
    const int worker_nice = caller_nice + worker_nice_step(1, std::thread::hardware_concurrency());
    if (worker_nice > 19) {
        GTEST_SKIP() << "this process already runs at nice " << caller_nice;
    }
    std::promise<pid_t> started;
    std::promise<void> release;
    std::thread helper([&] {
        pthread_setname_np(pthread_self(), "libvips worker");
        started.set_value(own_tid());
        release.get_future().wait();
    });
    const pid_t helper_tid = started.get_future().get();

    ThreadPool as_started(1, 1, WorkerPriority::AsStarted, [](std::size_t) {});
    EXPECT_EQ(next_completion(as_started).error, nullptr);
    as_started.join();
    EXPECT_EQ(nice_of(helper_tid), caller_nice);

    ThreadPool below(1, 1, WorkerPriority::BelowCaller, [](std::size_t) {});
    EXPECT_EQ(next_completion(below).error, nullptr);
    below.join();
    EXPECT_EQ(nice_of(helper_tid), worker_nice);
    for (const auto& [tid, nice] : library_threads()) {
        EXPECT_GE(nice, worker_nice) << tid;
    }
    EXPECT_EQ(nice_of(own_tid()), caller_nice);
    release.set_value();
    helper.join();
}

TEST(Workers, RecommendedAndChosenCounts) {
    struct Case {
        std::optional<int> count;
        std::optional<unsigned> cpus;
        int expected;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, 1u, 2},
             {std::nullopt, 16u, 8},
             {std::nullopt, std::nullopt, 4},
             {std::nullopt, 6u, 6},
             {1, 16u, 1},
             {16, 1u, 16},
             {0, 8u, 1},
             {64, 8u, 32},
         }) {
        EXPECT_EQ(Workers{c.count}.resolve(c.cpus), c.expected) << c.count.value_or(-1);
    }
    int here = Workers{}.resolve();
    EXPECT_GE(here, 2);
    EXPECT_LE(here, 8);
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
