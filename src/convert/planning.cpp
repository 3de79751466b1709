#include "convert/planning.h"
#include "base/error_text.h"

#include "base/fs_utils.h"
#include "base/task_list.h"
#include "base/text.h"
#include "convert/rename_pattern.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

namespace chenglan {

namespace fs = std::filesystem;

bool is_image_file(std::string_view path, PathStyle style) {
    const std::string ext = ascii_lower(paths::split_ext(paths::last_component(path, style), style).ext);
    return std::find(INPUT_EXTS.begin(), INPUT_EXTS.end(), ext) != INPUT_EXTS.end();
}

std::vector<std::string> task_roots_of(const std::vector<std::string>& task_items) {
    std::vector<std::string> roots;
    for (const std::string& item : task_items) {
        roots.push_back(is_dir(item) ? item : paths::parent(item));
    }
    return roots;
}

std::vector<std::string> iter_image_files(const std::vector<std::string>& task_items,
                                          const std::atomic<bool>& stop, const std::string& out_dir,
                                          const ImageFilter& keep) {
    // The run's own output folder is never searched, wherever it lies: a second run with the same
    // output folder then finds exactly what the first one found, not the first one's outputs as well.
    auto is_output_folder = [&out_dir](const std::string& folder) {
        return !out_dir.empty() && same_entry(folder, out_dir);
    };
    std::vector<std::string> found;
    // An image two items reach (a folder and a file in it, a folder and its subfolder) is converted once,
    // for the first of them. One item's walk never meets a file twice.
    std::unordered_set<std::string> seen;
    auto first_time = [&seen, several = task_items.size() > 1](const std::string& path) {
        return !several || seen.insert(task_key(path)).second;
    };
    for (const std::string& item : task_items) {
        if (stop) {
            break;
        }
        if (is_dir(item)) {
            bool finished = walk_files(
                item, [&stop] { return stop.load(); },
                [&](const std::string& path, const std::string&) {
                    if (is_image_file(path) && (!keep || keep(path, item)) && first_time(path)) {
                        found.push_back(path);
                    }
                },
                is_output_folder);
            if (!finished) {
                return found;
            }
        } else if (is_regular_file(item) && is_image_file(item) && (!keep || keep(item, item)) &&
                   first_time(item)) {
            found.push_back(item);
        }
    }
    return found;
}

PlanningFileSystem PlanningFileSystem::real() {
    return {[](const std::string& p) { return exists_entry(p); },
            [](const std::string& p) {
                std::error_code ec;
                fs::create_directories(fs_path(p), ec);
                if (ec && !is_dir(p)) {
                    throw std::runtime_error("无法创建输出目录：" + p + "（" + system_error_text(ec) + "）");
                }
            }};
}

PlanningFileSystem PlanningFileSystem::looking_only() {
    return {[](const std::string& p) { return exists_entry(p); },
            [](const std::string& p) {
                if (std::error_code ec = folder_creatable(p)) {
                    throw std::runtime_error("无法创建输出目录：" + p + "（" + system_error_text(ec) + "）");
                }
            }};
}

OutputPlanner::OutputPlanner(PathStyle style, PlanningFileSystem fs)
    : style_(style), fs_(std::move(fs)), free_names_(style) {}

void OutputPlanner::reset() {
    std::lock_guard lock(path_lock_);
    reserved_outputs_.clear();
    free_names_.clear();
    made_folders_.clear();
}

std::string OutputPlanner::reserve_free(const std::string& candidate) {
    std::string out = free_names_.next(candidate, [this](const std::string& path) {
        return reserved_outputs_.contains(paths::fold_case(path, style_)) || fs_.exists(path);
    });
    reserved_outputs_.emplace(paths::fold_case(out, style_), candidate);
    return out;
}

std::string OutputPlanner::next_free_after(const std::string& taken) {
    std::lock_guard lock(path_lock_);
    auto found = reserved_outputs_.find(paths::fold_case(taken, style_));
    // Numbering goes on from the name the input wished for, not from the numbered name that was taken.
    return reserve_free(found != reserved_outputs_.end() ? found->second : taken);
}

std::string OutputPlanner::compute_out_path(const std::string& in_file, const ConversionSettings& settings) {
    return compute_out_path(in_file, settings,
                            paths::split_ext(paths::last_component(in_file, style_), style_).stem);
}

std::string OutputPlanner::compute_out_path(const std::string& in_file, const ConversionSettings& settings,
                                            const std::string& base) {
    std::string rel;
    if (settings.preserve_tree) {
        std::optional<std::string> common = paths::common_folder(settings.task_roots, style_);
        if (common && !common->empty()) {
            std::optional<std::string> shared = paths::common_folder({*common, in_file}, style_);
            if (shared && *shared == *common) {
                rel = paths::relative(paths::parent(in_file, style_), *common, style_).value_or("");
            }
        }
        // "." means the input lies in the common folder itself; ".." (or a name starting with it) leads
        // out of the output folder and is flattened.
        if (rel == "." || rel.starts_with("..")) {
            rel.clear();
        }
    }
    std::string folder = rel.empty() ? settings.out_dir : paths::join(settings.out_dir, rel, style_);
    {
        std::lock_guard lock(path_lock_);
        if (!made_folders_.contains(paths::fold_case(folder, style_))) {
            fs_.make_dirs(folder);
            made_folders_.insert(paths::fold_case(folder, style_));
        }
    }

    // The name taken when "{base}.{fmt}" is: "{base} ({n}).{fmt}", counted on from where the last request
    // for the same name stopped, so that many inputs of one name cost one test each.
    std::string candidate = paths::join(folder, base + "." + settings.fmt, style_);
    std::lock_guard lock(path_lock_);
    return reserve_free(candidate);
}

std::vector<WorkItem> prepare_conversion(const std::vector<std::string>& task_items,
                                         const ConversionSettings& settings, const std::atomic<bool>& stop,
                                         OutputPlanner& planner, const ImageFilter& keep) {
    std::vector<std::string> images = iter_image_files(task_items, stop, settings.out_dir, keep);
    std::vector<WorkItem> work;
    if (images.empty()) {
        return work;
    }
    planner.reset();
    work.reserve(images.size());
    const bool renamed = !settings.rename.empty();
    const bool reads_picture = renamed && rename_reads_picture(settings.rename);
    // {n} counts the whole batch in name order: the same image gets the same number whatever order the
    // file system lists it in and whichever shard converts it.
    std::unordered_map<std::string, long long> numbers;
    if (renamed && rename_numbers(settings.rename)) {
        std::vector<std::string> batch = keep ? iter_image_files(task_items, stop, settings.out_dir) : images;
        std::sort(batch.begin(), batch.end());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            numbers.emplace(batch[i], static_cast<long long>(i) + 1);
        }
    }
    for (std::string& image : images) {
        const auto numbered = numbers.find(image);
        const long long number = numbered != numbers.end() ? numbered->second : 1;
        std::string out = renamed
                              ? planner.compute_out_path(
                                    image, settings,
                                    apply_rename(settings.rename, name_facts(image, number, reads_picture)))
                              : planner.compute_out_path(image, settings);
        work.push_back({std::move(image), std::move(out)});
    }
    return work;
}

std::string default_conversion_output(const std::vector<std::string>& task_items, std::string_view fmt,
                                      PathStyle style,
                                      const std::function<bool(const std::string&)>& is_folder) {
    if (task_items.empty()) {
        return {};
    }
    auto folder = [&](const std::string& p) { return is_folder ? is_folder(p) : is_dir(p); };
    std::string suffix = "转换输出_" + std::string(fmt);
    if (task_items.size() == 1) {
        const std::string& item = task_items.front();
        if (folder(item)) {
            // "photos/" names the folder "photos": the proposal goes beside it, not into it. A root has
            // no name and nothing beside it: its proposal goes inside, named with the empty name.
            std::string name = paths::last_component(item, style);
            std::string where = item;
            while (name.empty() && paths::parent(where, style) != where) {
                where = paths::parent(where, style);
                name = paths::last_component(where, style);
            }
            if (name.empty()) {
                return paths::join(where, "_" + suffix, style);
            }
            return paths::join(paths::parent(where, style), name + "_" + suffix, style);
        }
        return paths::join(paths::parent(item, style), suffix, style);
    }
    std::vector<std::string> roots;
    for (const std::string& item : task_items) {
        roots.push_back(folder(item) ? item : paths::parent(item, style));
    }
    std::optional<std::string> common = paths::common_folder(roots, style);
    return paths::join(common ? *common : roots.front(), suffix, style);
}

} // namespace chenglan
