// What a command-line run prints while it works: the window's log lines, only failures, or JSON lines.
#pragma once

#include "base/job_runner.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace chenglan::cli {

// What standard output carries.
enum class Output {
    Log,   // the window's log lines, then the final status line; a progress bar on a terminal
    Quiet, // the final status line only; failures one line each on standard error
    Json,  // JSON Lines: one object per finished item, then the summary
};

// What a run adds up to, for the summary.
struct Tally {
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t planned = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
};

// The size of a file, 0 when it cannot be read.
std::uint64_t file_size(const std::string& path);

// Prints the run as the window's log would show it (or only its failures, or JSON lines); draws a
// progress bar when standard error is a terminal and the log is shown.
class ConsoleView : public RunView {
public:
    ConsoleView(Output output, bool single_output, const std::atomic<std::size_t>& completed,
                const std::atomic<std::size_t>& total);

    void log(const std::string& line) override;
    void set_status(const std::string&) override {}
    void set_progress(double) override;
    void mark_row(const std::string&, bool) override {}
    void finish(const RunOutcome& outcome) override;
    void item_finished(const ItemResult& result, double seconds) override;
    // Said after the progress bar until the next item is handled.
    void processors_busy(const std::string& text) override;
    const std::string& message() const { return message_; }
    const Tally& tally() const { return tally_; }

private:
    void draw();
    void clear_progress();

    Output output_;
    bool single_output_;
    const std::atomic<std::size_t>& completed_;
    const std::atomic<std::size_t>& total_;
    bool draw_progress_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::string message_;
    std::string busy_; // why the run stands still, shown after the bar
    Tally tally_;
};

} // namespace chenglan::cli
