/*
 * Resolves once, in the constructor, which listed folders lie above each input, so count() needs
 * one lookup per finished input. holders_ keeps positions in folders_, and they stay valid because
 * folders_ grows only during construction.
 */
#include "app/folder_tally.h"

#include "base/fs_utils.h"
#include "base/paths.h"
#include "base/task_list.h"

namespace chenglan {

std::string FolderCount::status_text() const {
    std::string text = std::to_string(done) + "/" + std::to_string(total);
    if (failed > 0) {
        return text + "，" + std::to_string(failed) + " 个失败";
    }
    return done == total ? text + " 完成" : text;
}

FolderTally::FolderTally(const std::vector<std::string>& task_items, const std::vector<WorkItem>& work) {
    std::unordered_map<std::string, std::size_t> by_key;
    for (const std::string& item : task_items) {
        // A folder listed twice under one key keeps its first row only; size() is the position
        // push_back fills next.
        if (is_dir(item) && by_key.try_emplace(task_key(item), folders_.size()).second) {
            folders_.push_back({.path = item});
        }
    }
    if (folders_.empty()) {
        return;
    }
    // Up from each input through its parent folders: the cost follows the depth, not the list's length.
    for (const WorkItem& item : work) {
        std::vector<std::size_t> holders;
        std::string at = task_key(item.in_file);
        // Stops where the parent is empty or the path itself. With /a and /a/b listed, /a/b/c.jpg
        // adds one to both totals.
        for (std::string up = paths::parent(at); up != at && !up.empty(); at = up, up = paths::parent(at)) {
            if (auto found = by_key.find(up); found != by_key.end()) {
                holders.push_back(found->second);
                ++folders_[found->second].total;
            }
        }
        if (!holders.empty()) {
            holders_[item.in_file] = std::move(holders);
        }
    }
}

std::vector<std::size_t> FolderTally::count(const std::string& in_file, bool ok, std::uint64_t bytes_in,
                                            std::uint64_t bytes_out) {
    // Keyed by the work list's own spelling, not by task_key, so callers must pass in_file
    // unchanged.
    auto found = holders_.find(in_file);
    if (found == holders_.end()) {
        return {};
    }
    for (std::size_t at : found->second) {
        FolderCount& folder = folders_[at];
        if (ok) {
            ++folder.done;
            folder.bytes_in += bytes_in;
            folder.bytes_out += bytes_out;
        } else {
            ++folder.failed;
        }
    }
    return found->second;
}

} // namespace chenglan
