/*
 * Shows a run's progress and results on the terminal and keeps the totals for the summary. Log
 * lines and JSON go to standard output, while the bar and failure lines go to standard error.
 * Calls that print or change state take one mutex, and the private drawing helpers rely on the
 * caller already holding it, because it is not recursive. A log line first wipes the bar, which
 * stays away until the next progress call draws it again.
 */
#include "cli/console_view.h"

#include "cli/json_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>

namespace chenglan::cli {

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Keeps references to both counters, so they must outlive the view.
ConsoleView::ConsoleView(Output output, bool single_output, const std::atomic<std::size_t>& completed,
                         const std::atomic<std::size_t>& total)
    : output_(output), single_output_(single_output), completed_(completed), total_(total),
      draw_progress_(output == Output::Log && isatty(STDERR_FILENO) == 1),
      started_(std::chrono::steady_clock::now()) {}

void ConsoleView::log(const std::string& line) {
    if (output_ != Output::Log) {
        return;
    }
    std::lock_guard lock(mutex_);
    clear_progress();
    std::cout << line << '\n' << std::flush;
}

// Ignores the fraction passed in; the bar is worked out from the shared counters. A progress call
// also ends the busy notice.
void ConsoleView::set_progress(double) {
    std::lock_guard lock(mutex_);
    busy_.clear();
    draw();
}

void ConsoleView::processors_busy(const std::string& text) {
    std::lock_guard lock(mutex_);
    busy_ = text;
    draw();
}

void ConsoleView::finish(const RunOutcome& outcome) {
    std::lock_guard lock(mutex_);
    clear_progress();
    message_ = outcome.message;
}

void ConsoleView::item_finished(const ItemResult& result, double seconds) {
    std::lock_guard lock(mutex_);
    // Skipped is tested first, so it wins whatever ok says.
    const char* status = result.skipped ? "skipped" : result.ok ? "done" : "failed";
    // A done item says what it read and wrote; of the others only what lies on the disk can be told.
    std::uint64_t bytes_in = result.bytes_in;
    std::uint64_t bytes_out = result.bytes_out;
    if (!result.ok) {
        bytes_in = file_size(result.in_file);
        for (const std::string& path : result.written) {
            bytes_out += file_size(path);
        }
    }
    (result.skipped ? tally_.skipped : result.ok ? tally_.done : tally_.failed) += 1;
    tally_.bytes_in += bytes_in;
    tally_.bytes_out += bytes_out;
    const std::string message = result.error.value_or("");
    if (output_ == Output::Json) {
        std::optional<std::string> output;
        // With no file written, output stays empty and is printed as null.
        if (single_output_ && !result.written.empty()) {
            output = result.written.front();
        }
        json_lines::print(json_lines::item(result.in_file, output, result.written, status, message, bytes_in,
                                           bytes_out, std::llround(seconds * 1000.0), result.facts));
    }
    if (output_ != Output::Log && !result.ok && !result.skipped) {
        std::cerr << "失败：" << result.in_file << "｜" << message << '\n' << std::flush;
    }
}

void ConsoleView::draw() {
    if (!draw_progress_) {
        return;
    }
    std::size_t done = completed_.load();
    std::size_t total = total_.load();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    constexpr int width = 30;
    // Multiplying before dividing keeps the integer result useful: 7 of 20 gives 210 / 20 = 10
    // marks. A total of zero must not reach the division.
    int filled = total == 0 ? 0 : static_cast<int>(width * done / total);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '-');
    // The carriage return redraws in place, and the closing escape erases what a longer earlier
    // line left behind.
    std::fprintf(stderr, "\r[%s] %zu/%zu  %.1f 个/秒%s%s\033[K", bar.c_str(), done, total,
                 seconds > 0 ? static_cast<double>(done) / seconds : 0.0, busy_.empty() ? "" : "  ",
                 busy_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ConsoleView::clear_progress() {
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

} // namespace chenglan::cli
