// Records that cross the thread boundary of a run: one work item in, one outcome out.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace chenglan {

struct WorkItem {
    std::string in_file;
    std::string out_path; // planned output path; empty where a tab plans none
};

struct ItemResult {
    bool ok = false;
    std::string in_file;
    std::string out_path;
    std::optional<std::string> error; // failures only; may hold an empty text
    bool skipped = false;
    // Every file the item put into the output folder, in the order written (a conversion its output,
    // an unpacking its clips, images and cover); also those left by a skip or a failure.
    std::vector<std::string> written;
    // Said after the success line of a done item, brackets included ("（质量 72，412 KB）", what had to be
    // left out of it); usually empty.
    std::string note;
    // What the note says, as numbers for machine-readable reports ({"quality", 72}, {"width", 1360}).
    std::vector<std::pair<std::string, long long>> facts;
    // Failures only: the longer account behind the one-line error, for the error report (one entry each).
    std::vector<std::string> details;
    // Done items: the bytes read (the input file) and the bytes written (every file of `written`), as the
    // item knew them when it wrote; the run's totals add them up.
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;

    static ItemResult success(std::string in_file, std::string out_path = {}) {
        ItemResult result;
        result.ok = true;
        result.in_file = std::move(in_file);
        result.out_path = std::move(out_path);
        return result;
    }
    static ItemResult skip(std::string in_file, std::string out_path = {}) {
        ItemResult result;
        result.skipped = true;
        result.in_file = std::move(in_file);
        result.out_path = std::move(out_path);
        return result;
    }
};

// The error a per-item operation raises: its what() is the item's message text (UTF-8).
class ItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ItemError(const std::string& message, std::vector<std::string> written_files)
        : std::runtime_error(message), written(std::move(written_files)) {}

    // Files the item had already put into the output folder when it failed; they stay there.
    std::vector<std::string> written;
    // What the error report says below the message: the account of each attempt behind a short message
    // (an outside program's output, say), one entry each. The window and the log show the message alone.
    std::vector<std::string> details;
};

} // namespace chenglan
