/*
 * Turns raw path texts into task items without duplicates, and checks whether a run may start.
 * stream_task_paths does the admitting; the admit_task_paths forms gather what it hands out, one
 * on top of the other, and a plain rule reaches the stream through admission_walk. Keys decide
 * whether two items are the same, while the path goes out as the rule spelled it.
 */
#include "base/task_list.h"
#include "base/error_text.h"

#include "base/fs_utils.h"
#include "base/paths.h"
#include "base/text.h"

#include <filesystem>
#include <system_error>

namespace chenglan {

std::string clean_task_path(std::string_view raw) {
    // Blanks go first, as one outside the quotes would hide them from the loops below; blanks
    // inside the quotes stay. A text of quotes alone ends up empty, which stream_task_paths skips.
    raw = trim_blanks(raw);
    while (!raw.empty() && raw.front() == '"') {
        raw.remove_prefix(1);
    }
    while (!raw.empty() && raw.back() == '"') {
        raw.remove_suffix(1);
    }
    return std::string(raw);
}

std::vector<std::string> admit_any_path(const std::string& path) {
    // Named pipes, sockets and devices are not pictures: opening one could wait for ever.
    if (is_dir(path) || is_regular_file(path)) {
        return {path};
    }
    return {};
}

std::string task_key(const std::string& path) {
    return paths::norm_key(path);
}

AdmissionWalk admission_walk(AdmissionRule rule) {
    // The returned walk owns the rule. The rule finishes its whole list before the first candidate
    // is handed on, so the stop question is left unused, and a rule that throws has given nothing.
    return [rule = std::move(rule)](const std::string& path, const std::function<bool()>&,
                                    const std::function<void(std::string)>& found) {
        for (std::string& candidate : rule(path)) {
            found(std::move(candidate));
        }
    };
}

void stream_task_paths(const std::vector<std::string>& raw_paths, const AdmissionWalk& walk,
                       const std::function<bool(const std::string& key)>& is_known,
                       const std::function<bool()>& stopped,
                       const std::function<void(AdmittedPath admitted)>& admitted) {
    // Calling an empty std::function throws, so an absent `stopped` is replaced by one that
    // answers false.
    static const std::function<bool()> never = [] { return false; };
    const std::function<bool()>& stop = stopped ? stopped : never;
    std::unordered_set<std::string> met;
    auto found = [&](std::string candidate) {
        std::string key = task_key(candidate);
        // `met` lasts for the whole call, so an item reached through two raw paths is admitted
        // once. The key is entered before `admitted` runs.
        if ((!is_known || !is_known(key)) && met.insert(key).second) {
            admitted({std::move(candidate), std::move(key)});
        }
    };
    for (const std::string& raw : raw_paths) {
        if (stop()) {
            return;
        }
        std::string path = clean_task_path(raw);
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as missing and does not
        // throw.
        if (path.empty() || !std::filesystem::exists(fs_path(path), ec)) {
            continue;
        }
        // Candidates handed out before a throw stay admitted, and the next raw path still gets its
        // turn. `found` runs inside this block, so an exception from `admitted` does not reach the
        // caller either.
        try {
            walk(path, stop, found);
        } catch (...) {
            // a path the rule cannot look into gives nothing more
        }
    }
}

std::vector<AdmittedPath> admit_task_paths(const std::vector<std::string>& raw_paths,
                                           const std::function<bool(const std::string& key)>& is_known,
                                           const AdmissionRule& admission) {
    std::vector<AdmittedPath> added;
    stream_task_paths(raw_paths, admission_walk(admission), is_known, {},
                      [&added](AdmittedPath admitted) { added.push_back(std::move(admitted)); });
    return added;
}

std::vector<std::string> admit_task_paths(const std::vector<std::string>& raw_paths,
                                          std::unordered_set<std::string>& known_keys,
                                          const AdmissionRule& admission) {
    std::vector<std::string> out;
    // The set is only read while the stream runs; new keys go in afterwards, and repeats within
    // the call are caught by `met`.
    auto known = [&](const std::string& key) { return known_keys.contains(key); };
    for (AdmittedPath& admitted : admit_task_paths(raw_paths, known, admission)) {
        known_keys.insert(std::move(admitted.key));
        out.push_back(std::move(admitted.path));
    }
    return out;
}

std::optional<std::string> check_start(const std::vector<std::string>& task_items,
                                       std::string_view output_folder, std::string_view empty_list_message,
                                       bool create_folder) {
    if (task_items.empty()) {
        return std::string(empty_list_message);
    }
    std::string out_dir(trim_blanks(output_folder));
    if (out_dir.empty()) {
        return std::string("输出目录为空。");
    }
    if (!create_folder) {
        if (std::error_code ec = folder_creatable(out_dir)) {
            return "无法创建输出目录：" + system_error_text(ec);
        }
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::create_directories(fs_path(out_dir), ec);
    // The folder's presence decides, not `ec`; the code only words the refusal. If no error was
    // reported but no folder is there, "not a directory" serves as the reason.
    if (!is_dir(out_dir)) {
        return "无法创建输出目录：" +
               system_error_text(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
    return std::nullopt;
}

} // namespace chenglan
