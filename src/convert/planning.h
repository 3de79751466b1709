// The converter's side of a run: the settings snapshot, input enumeration and output path planning.
#pragma once

#include "base/job_types.h"
#include "base/paths.h"
#include "convert/conversion_settings.h"
#include "image_input/input_formats.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace chenglan {

bool is_image_file(std::string_view path, PathStyle style = native_path_style());

// The folders a run's relative output paths start from: per item, in list order, the item itself when it
// is an existing folder, otherwise its parent folder.
std::vector<std::string> task_roots_of(const std::vector<std::string>& task_items);

// Keeps or leaves out one image found under the task item `item` (a folder, or the image itself).
using ImageFilter = std::function<bool(const std::string& path, const std::string& item)>;

// Every image under the items, in enumeration order: items in list order, folders walked top-down,
// depth first, entries in file system order, links to folders not followed; only regular files (a link
// to one counts). The run's output folder `out_dir` is never entered below a folder item (a folder item
// that is itself the output folder is still searched: the user named it). Ends early when `stop` is set.
// Only the images `keep` accepts are collected (all when it is empty). An image that several items reach
// (a folder and a file in it, a folder and its subfolder, two spellings of one path) is collected once,
// for the first of them.
std::vector<std::string> iter_image_files(const std::vector<std::string>& task_items,
                                          const std::atomic<bool>& stop, const std::string& out_dir = {},
                                          const ImageFilter& keep = {});

// What planning needs of the file system; replaceable so that Windows paths can be planned in tests.
struct PlanningFileSystem {
    std::function<bool(const std::string&)> exists;    // anything at all at that path
    std::function<void(const std::string&)> make_dirs; // with parents; throws with the system's message
    static PlanningFileSystem real();
    // Creates nothing: make_dirs only looks whether the folder exists or could be created, and throws
    // what creating it would have thrown when it could not. For a dry run.
    static PlanningFileSystem looking_only();
};

// Chooses free output paths and remembers them for the run, so that two inputs never share one.
class OutputPlanner {
public:
    explicit OutputPlanner(PathStyle style = native_path_style(),
                           PlanningFileSystem fs = PlanningFileSystem::real());

    // Empties the reservation set; called when a run's planning begins.
    void reset();
    // The reserved output path for one input; its folder exists when this returns. The time it takes
    // does not grow with the number of names the run has reserved.
    std::string compute_out_path(const std::string& in_file, const ConversionSettings& settings);
    // The same under a name of its own choosing (a naming pattern's) instead of the input's.
    std::string compute_out_path(const std::string& in_file, const ConversionSettings& settings,
                                 const std::string& name);
    // For an output found taken when it was about to be written (another program or run wrote that name
    // after planning): the next free name after it, reserved like the planned ones.
    std::string next_free_after(const std::string& taken);

private:
    std::string reserve_free(const std::string& candidate); // under path_lock_

    PathStyle style_;
    PlanningFileSystem fs_;
    std::mutex path_lock_;
    // Reserved output path (compared as the file system compares names) -> the name it was wished as.
    std::unordered_map<std::string, std::string> reserved_outputs_;
    FreeNames free_names_;                         // the next number to try per wished-for name
    std::unordered_set<std::string> made_folders_; // output folders already created in this run
};

// The preparation of a conversion run: enumerate, then plan and reserve an output for every image that
// `keep` accepts (all when it is empty). With a naming pattern the n-th image is named by it.
std::vector<WorkItem> prepare_conversion(const std::vector<std::string>& task_items,
                                         const ConversionSettings& settings, const std::atomic<bool>& stop,
                                         OutputPlanner& planner, const ImageFilter& keep = {});

// The output folder proposed for a list of items and a format key ("" for an empty list).
std::string default_conversion_output(const std::vector<std::string>& task_items, std::string_view fmt,
                                      PathStyle style = native_path_style(),
                                      const std::function<bool(const std::string&)>& is_folder = {});

} // namespace chenglan
