/*
 * Runs a batch on the job thread: prepare yields the items, a thread pool processes them, and
 * run_job takes the completions one at a time and turns them into counts, log lines and view
 * calls. Workers write only to the slots of their own item; the outcome and the view are touched
 * by the job thread alone. Failures travel as exceptions, become an ItemResult here, and are
 * written as a report once every item is handled and the run was not stopped. Each way out goes
 * through one closing call that hands the outcome to the view.
 */
#include "base/job_runner.h"

#include "base/fs_utils.h"
#include "base/numbers.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/processor_load.h"
#include "base/text.h"
#include "base/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <thread>

namespace chenglan {

namespace {

constexpr std::string_view LINE_END = "\n";

std::string name_of(const std::string& path) {
    std::string name = paths::last_component(path);
    return name.empty() ? path : name;
}

// Rethrowing is how the type behind an exception_ptr is reached. The pointer must not be null. An
// exception not derived from std::exception gives an empty string, for which the callers put in
// "未知错误".
std::string message_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// A result for an item whose operation threw: no error text at all for a throw that carries none.
ItemResult failed_result(const WorkItem& item, const RunTexts& texts, std::exception_ptr error) {
    ItemResult result;
    result.in_file = item.in_file;
    if (texts.failure_keeps_out_path) {
        result.out_path = item.out_path;
    }
    try {
        std::rethrow_exception(std::move(error));
    } catch (const ItemError& e) {
        result.error = one_line(e.what());
        result.written = e.written;
        result.details = e.details;
    } catch (const std::exception& e) {
        result.error = one_line(e.what());
    } catch (...) {
    }
    return result;
}

// Watches a run that finishes nothing: once it has stood still for a while, it reads the processors' load
// at every tick and tells when other programs hold them. Nothing is read while items keep finishing.
class Standstill {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds TICK{1};

    // An item was handled: the standstill, and whatever it said, are over.
    void moved() {
        since_ = Clock::now();
        // Old readings would cover time in which items were still finishing, so the next
        // standstill starts with none.
        readings_.clear();
        said_ = false;
    }

    // A tick passed with nothing finished: true once per standstill, when it is time to say why.
    bool held_by_others() {
        const double stalled = std::chrono::duration<double>(Clock::now() - since_).count();
        // Readings span the last two ticks; they start just early enough for the first judgement.
        if (said_ || stalled < STALL_SECONDS - 2.5) {
            return false;
        }
        std::optional<ProcessorReading> now = read_processor_load();
        if (!now) {
            return false;
        }
        readings_.push_back(*now);
        // Three readings enclose two intervals of one tick each; dropping the oldest keeps the
        // comparison on recent load.
        if (readings_.size() > 3) {
            readings_.pop_front();
        }
        // One reading has nothing to be compared with, so at least two are needed. Setting said_
        // silences the following ticks until moved() is called.
        said_ =
            readings_.size() > 1 && others_hold_the_processors(stalled, readings_.front(), readings_.back());
        return said_;
    }

private:
    Clock::time_point since_ = Clock::now();
    std::deque<ProcessorReading> readings_;
    bool said_ = false;
};

} // namespace

std::string one_line(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\v\f";
    std::string out;
    std::size_t start = 0;
    // The bound includes size() so that empty text and text ending in a line break still get a
    // last, empty pass; substr accepts a start equal to the size. "\r\n" counts as two breaks with
    // an empty line between them, which is dropped: " a \r\n b" yields the lines "a" and "b".
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t first = line.find_first_not_of(BLANKS);
        if (first != std::string_view::npos) {
            line = line.substr(first, line.find_last_not_of(BLANKS) - first + 1);
            append_message(out, line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

double clamp_progress(double percent) {
    // std::clamp would pass NaN through, because every comparison with it is false.
    if (std::isnan(percent)) {
        return 0.0;
    }
    return std::clamp(percent, 0.0, 100.0);
}

// Scans `text` once from left to right and never looks into inserted values, so a file name that
// contains "{out_name}" is shown as it is. When a key occurs twice in `fields`, the first entry
// wins.
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) {
            break;
        }
        std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        std::string_view key = text.substr(open + 1, close - open - 1);
        auto found =
            std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
        out.append(text.substr(pos, open - pos));
        if (found != fields.end()) {
            out.append(found->second);
            pos = close + 1;
        } else {
            // Only the brace is copied, and the search resumes right behind it, so a placeholder
            // inside an unknown one is still found: with total = 5, "{{total}" becomes "{5".
            out.push_back('{');
            pos = open + 1;
        }
    }
    out.append(text.substr(pos));
    return out;
}

// Details are matched to errors by index and pass through one_line; the error text is written as
// given, run_job having flattened it already. Path "a.dwg", error "bad" and detail "x\ny" give the
// lines "a.dwg", "bad", "  x；y" and an empty one.
std::string error_report_bytes(const std::vector<std::pair<std::string, std::string>>& errors,
                               const std::vector<std::vector<std::string>>& details) {
    std::string bytes;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const auto& [path, error] = errors[i];
        bytes.append(path).append(LINE_END).append(error).append(LINE_END);
        if (i < details.size()) {
            for (const std::string& detail : details[i]) {
                const std::string line = one_line(detail);
                if (!line.empty()) {
                    bytes.append("  ").append(line).append(LINE_END);
                }
            }
        }
        bytes.append(LINE_END);
    }
    return bytes;
}

RunOutcome run_job(const RunTexts& texts, const RunJob& job, RunView& view, const std::atomic<bool>& stop) {
    RunOutcome outcome;
    // Stores the message before the view sees the outcome, and returns a copy of it. All calls
    // stand outside the try blocks, so an exception thrown by view.finish does not lead to a
    // second finish.
    auto finish = [&](std::string message) {
        outcome.message = std::move(message);
        view.finish(outcome);
        return outcome;
    };

    std::vector<WorkItem> items;
    try {
        if (!job.prepare) {
            throw std::runtime_error("没有准备步骤");
        }
        items = job.prepare(stop);
    } catch (...) {
        std::string message = message_of(std::current_exception());
        return finish("准备失败：" + (message.empty() ? std::string("未知错误") : message));
    }
    if (items.empty()) {
        return finish(texts.no_items);
    }

    try {
        outcome.total = items.size();
        // A worker count outside the range is corrected rather than refused: 0 becomes 1.
        int workers = std::clamp(job.workers, 1, MAX_WORKERS);
        // A copy, since the job is const. The job's own fields come first and therefore win over
        // "total" and "workers" if they use the same key.
        std::vector<std::pair<std::string, std::string>> fields = job.fields;
        fields.emplace_back("total", std::to_string(outcome.total));
        fields.emplace_back("workers", std::to_string(workers));
        view.set_status(fill_placeholders(texts.start_status, fields));
        view.log(fill_placeholders(texts.first_log_line, fields));

        // Each slot is written by the one worker that runs its item and read only after the pool has
        // reported that item finished, which orders the two through the pool's lock.
        std::vector<ItemResult> results(items.size());
        // Both vectors are declared ahead of the pool, whose workers hold references to them;
        // locals are destroyed in reverse order, so the pool goes first, also when an exception
        // leaves this block.
        std::vector<double> seconds(items.size(), 0.0);
        ThreadPool pool(static_cast<std::size_t>(workers), items.size(), job.priority, [&](std::size_t i) {
            // Its destructor writes the time however the operation ends, by result, skip or
            // exception, and before the worker function has returned.
            struct Timer {
                double& slot;
                std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
                ~Timer() {
                    slot = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                }
            } timer{seconds[i]};
            // An item not yet begun when Stop comes is skipped here, whatever the tab's operation does.
            if (stop.load()) {
                results[i] = ItemResult::skip(items[i].in_file, items[i].out_path);
                return;
            }
            // Asked per item: without an operation each item that is reached fails with this text,
            // and the run still goes through its normal end.
            if (!job.process) {
                throw std::runtime_error("没有处理步骤");
            }
            // Outside programs started by the item watch the stop flag too.
            StopScope watched(stop);
            results[i] = job.process(items[i], stop);
        });

        const auto began = std::chrono::steady_clock::now();
        Standstill standstill;
        // `n` only counts completions. They arrive in the order of finishing, so the item is found
        // through completion.index.
        for (std::size_t n = 0; n < items.size(); ++n) {
            std::optional<ThreadPool::Completion> next;
            // An empty answer means that the tick passed without a completion; the wait is cut
            // into ticks so that the standstill can be judged in between.
            while (!(next = pool.next_completed_until(Standstill::Clock::now() + Standstill::TICK))) {
                // After Stop the status stays "正在停止…" until an item comes back.
                if (standstill.held_by_others() && !stop.load()) {
                    view.processors_busy(texts.processors_busy);
                }
            }
            standstill.moved();
            ThreadPool::Completion& completion = *next;
            const WorkItem& item = items[completion.index];
            ++outcome.processed;
            if (stop.load()) {
                outcome.stopped = true;
            }
            // After an exception the slot holds no result, so one is built from the error.
            ItemResult result = completion.error ? failed_result(item, texts, completion.error)
                                                 : std::move(results[completion.index]);
            // An operation may leave in_file empty; the log, the row mark and the error list all
            // need it, so the item's own path fills in.
            if (result.in_file.empty()) {
                result.in_file = item.in_file;
            }
            std::string name = name_of(result.in_file);
            if (result.skipped) {
                ++outcome.skipped;
                view.log("已跳过：" + name);
            } else if (result.ok) {
                ++outcome.done;
                outcome.bytes_in += result.bytes_in;
                outcome.bytes_out += result.bytes_out;
                std::string out_path = result.out_path.empty() ? item.out_path : result.out_path;
                view.log(
                    fill_placeholders(texts.success_line, {{"name", name}, {"out_name", name_of(out_path)}}) +
                    result.note);
                view.mark_row(result.in_file, true);
            } else {
                if (result.error) {
                    result.error = one_line(*result.error);
                }
                outcome.errors.emplace_back(result.in_file, result.error.value_or("未知错误"));
                // Pushed together with the entry in `errors`, even when empty, so that both lists
                // keep the same indexes.
                outcome.error_details.push_back(result.details);
                view.log("失败：" + name + "｜" + result.error.value_or(""));
                view.mark_row(result.in_file, false);
            }
            view.item_finished(result, seconds[completion.index]);
            // Divided as doubles, since whole numbers would give 0 until the last item; 3 of 8
            // gives 37.5.
            view.set_progress(static_cast<double>(outcome.processed) / static_cast<double>(outcome.total) *
                              100.0);
            view.counted(outcome.processed, outcome.total,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            view.set_status("已处理 " + std::to_string(outcome.processed) + "/" +
                            std::to_string(outcome.total));
        }
        pool.join();
    } catch (...) {
        // Only the pool's start or the view can fail here; the window must still get its buttons back.
        std::string message = message_of(std::current_exception());
        return finish("处理失败：" + (message.empty() ? std::string("未知错误") : message));
    }

    // Asks the flag once more for a Stop that came after the last completion was counted. A
    // stopped run ends here without writing a report; its failures stay in the outcome.
    if (outcome.stopped || stop.load()) {
        outcome.stopped = true;
        return finish("已停止，已处理 " + std::to_string(outcome.processed) + "/" +
                      std::to_string(outcome.total) + " 个文件。");
    }
    if (!outcome.errors.empty()) {
        const std::string report = paths::join(job.out_dir, texts.report_file);
        std::string reason;
        try {
            write_file_atomic(report, error_report_bytes(outcome.errors, outcome.error_details));
        } catch (const OutputError& e) {
            reason = write_failure_cause(e.error_number());
        } catch (...) {
            reason = message_of(std::current_exception());
            // An empty reason is read as success below, so an exception without text must be given
            // one.
            if (reason.empty()) {
                reason = "未知错误";
            }
        }
        std::string message = "完成，有 " + std::to_string(outcome.errors.size()) + " 个错误。";
        if (reason.empty()) {
            // Set only after the write succeeded, so a path in the outcome means that the report
            // was written.
            outcome.report_path = report;
        } else {
            // The failures are then known only from the log: the user must learn that the report is missing.
            outcome.report_failure = "错误报告写入失败：" + report + "（" + reason + "）";
            view.log(outcome.report_failure);
            message += outcome.report_failure;
        }
        return finish(message);
    }
    return finish(texts.all_done);
}

} // namespace chenglan
