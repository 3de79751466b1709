// The batch run shared by both tabs: preparation, the worker pool, completion handling, the error report.
//
// A run is driven by data: a table of texts (RunTexts, one per tab) and a RunJob holding what the tab
// captured at Start (output folder, worker count and two callables bound to its settings record).
// Everything the user sees goes through a RunView: the window posts to its UI thread, tests record.
#pragma once

#include "base/job_types.h"
#include "base/thread_pool.h"
#include "base/workers.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chenglan {

// What one tab says during a run. Placeholders in braces are filled by the runner: {total} and {workers}
// in start_status and first_log_line, {name} and {out_name} (last components of the input and output
// paths) in success_line, and any field the RunJob adds (the converter's {FMT}).
struct RunTexts {
    std::string empty_list;              // refusal of Start when the list is empty
    std::string no_items;                // the work list came out empty
    std::string start_status;            // posted before the first item
    std::string first_log_line;          // logged before the first item
    std::string success_line;            // logged per successful item
    std::string all_done;                // end message of a run without failures
    std::string report_file;             // error report name, written into the output folder
    bool failure_keeps_out_path = false; // a result made from an error carries the planned output path
    // The status while the run stands still because other programs hold the processors.
    std::string processors_busy;
};

// What the tab captured at Start. Both callables run off the UI thread and must not touch widgets.
struct RunJob {
    std::string out_dir;           // where the error report goes (white space already removed)
    int workers = DEFAULT_WORKERS; // 1 to MAX_WORKERS
    // The window runs its workers below its own thread; the command line runs them as it was started.
    WorkerPriority priority = WorkerPriority::AsStarted;
    std::vector<std::pair<std::string, std::string>> fields; // extra placeholders, e.g. {"FMT", "JPG"}
    // Yields the work list on the job thread; may read the stop flag to end early; may throw.
    std::function<std::vector<WorkItem>(const std::atomic<bool>& stop)> prepare;
    // One item on a worker thread: a result for success or skip; a failure throws (what() is the text).
    std::function<ItemResult(const WorkItem& item, const std::atomic<bool>& stop)> process;
};

// What a run came to, built by the runner and read by every front end: the counts, the bytes, the report.
struct RunOutcome {
    std::size_t total = 0;
    std::size_t processed = 0; // items handled so far, whatever their outcome ("已处理 {processed}/{total}")
    std::size_t done = 0;      // items that succeeded
    std::size_t skipped = 0;
    bool stopped = false;
    std::vector<std::pair<std::string, std::string>> errors; // (input path, error text), completion order
    std::vector<std::vector<std::string>> error_details;     // per entry of `errors`: ItemResult::details
    std::uint64_t bytes_in = 0;                              // of the items that succeeded: what they read
    std::uint64_t bytes_out = 0;                             // and what they wrote
    std::string message;                                     // the end text, what the status shows
    std::string report_path; // the error report written into the output folder; empty when none
    // "错误报告写入失败：{path}（{reason}）" when the error report could not be written, else empty.
    std::string report_failure;

    std::size_t failed() const { return errors.size(); }
};

// The window as a run sees it. Every call may come from the job thread; none may wait for the UI.
class RunView {
public:
    virtual ~RunView() = default;
    virtual void log(const std::string& line) = 0;
    virtual void set_status(const std::string& text) = 0;
    virtual void set_progress(double percent) = 0; // implementations clamp with clamp_progress() at once
    // An item's input is done (`done`) or failed; a skipped one is not marked.
    virtual void mark_row(const std::string& path, bool done) = 0;
    // The run's end: its outcome, whose `message` is the status text (Start enabled, Stop disabled).
    virtual void finish(const RunOutcome& outcome) = 0;
    // The run has finished nothing for a while because other programs hold the processors; `text` (the
    // tab's processors_busy) says so until the next item is handled. The window shows it as the status.
    virtual void processors_busy(const std::string& text) { set_status(text); }
    // After each handled item, before its status: how many of how many are handled, and the seconds
    // since the items were handed to the workers (the preparation not counted). For views that show the
    // run's pace.
    virtual void counted(std::size_t processed, std::size_t total, double seconds) {
        (void)processed;
        (void)total;
        (void)seconds;
    }
    // Each item's outcome as it is handled (after its log line), with the time its operation took on
    // its worker. For views that report items one by one; the window has no use for it.
    virtual void item_finished(const ItemResult& result, double seconds) {
        (void)result;
        (void)seconds;
    }
};

// 0 to 100; NaN gives 0.
double clamp_progress(double percent);

// The run body, on the job thread. Always ends with exactly one view.finish(), whatever happens; an error
// escaping the preparation ends the run at once with "准备失败：{message}". When no item has finished for
// STALL_SECONDS (processor_load.h) and other programs hold the processors, view.processors_busy() says so,
// once per standstill and not after Stop.
RunOutcome run_job(const RunTexts& texts, const RunJob& job, RunView& view, const std::atomic<bool>& stop);

// The bytes of an error report: per entry the path, the error text, its details (each on a line of its
// own, indented by two spaces; `details` may be shorter than `errors`) and an empty line, with the
// platform's line ends, UTF-8 without a byte-order mark.
std::string error_report_bytes(const std::vector<std::pair<std::string, std::string>>& errors,
                               const std::vector<std::vector<std::string>>& details = {});

// An item's message on one line, as the log and the error report show it: line breaks (of an outside
// program's output, say) become "；", blanks around each line and empty lines are dropped.
std::string one_line(std::string_view text);

// `text` with every "{key}" replaced by its value; unknown placeholders stay as they are.
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& fields);

} // namespace chenglan
