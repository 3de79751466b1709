// What a run did under each folder of the list: a folder row stands for every image found under it, so
// it counts them as they finish ("3/16", "16/16 完成", "15/16，1 个失败") and adds up their sizes. Built and
// counted on the job thread; the window is handed copies of the folders it touches.
#pragma once

#include "base/job_types.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace chenglan {

struct FolderCount {
    std::string path; // the folder item as listed
    int total = 0;    // images of the run under it
    int done = 0;
    int failed = 0;
    std::uint64_t bytes_in = 0; // of the done images
    std::uint64_t bytes_out = 0;

    // The row's status, converted images first: "3/16" while it goes on, "16/16 完成" when all are,
    // "15/16，1 个失败" (also while it goes on) once one has failed.
    std::string status_text() const;
};

class FolderTally {
public:
    FolderTally() = default;
    // The folder items among `task_items` (existing folders) and, for each input of the work list, the
    // folders it lies in (a folder and its subfolder both listed: both). Inputs under no folder item are
    // not counted.
    FolderTally(const std::vector<std::string>& task_items, const std::vector<WorkItem>& work);

    const std::vector<FolderCount>& folders() const { return folders_; }
    // Counts a handled input (a skipped one is not); returns the positions in folders() it changed.
    std::vector<std::size_t> count(const std::string& in_file, bool ok, std::uint64_t bytes_in,
                                   std::uint64_t bytes_out);

private:
    std::vector<FolderCount> folders_;
    std::unordered_map<std::string, std::vector<std::size_t>> holders_; // input as listed → folders
};

} // namespace chenglan
