// Records that cross the thread boundary of a run: one work item in, one outcome out.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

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

    static ItemResult success(std::string in_file, std::string out_path = {}) {
        return {true, std::move(in_file), std::move(out_path), std::nullopt, false};
    }
    static ItemResult skip(std::string in_file, std::string out_path = {}) {
        return {false, std::move(in_file), std::move(out_path), std::nullopt, true};
    }
};

// The error a per-item operation raises: its what() is the item's message text (UTF-8).
class ItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace chenglan
