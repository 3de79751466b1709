#include "shell/task_list.h"

#include "shell/fs_utils.h"
#include "shell/path_utils.h"

#include <filesystem>
#include <system_error>

namespace chenglan {

std::string clean_task_path(std::string_view raw) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!raw.empty() && blank(raw.front())) {
        raw.remove_prefix(1);
    }
    while (!raw.empty() && blank(raw.back())) {
        raw.remove_suffix(1);
    }
    while (!raw.empty() && raw.front() == '"') {
        raw.remove_prefix(1);
    }
    while (!raw.empty() && raw.back() == '"') {
        raw.remove_suffix(1);
    }
    return std::string(raw);
}

std::vector<std::string> admit_any_path(const std::string& path) { return {path}; }

std::vector<std::string> admit_task_paths(const std::vector<std::string>& raw_paths,
                                          std::unordered_set<std::string>& known_keys,
                                          const AdmissionRule& admission) {
    std::vector<std::string> added;
    for (const std::string& raw : raw_paths) {
        std::string path = clean_task_path(raw);
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(fs_path(path), ec)) {
            continue;
        }
        for (std::string& candidate : admission(path)) {
            if (known_keys.insert(paths::norm_key(candidate)).second) {
                added.push_back(std::move(candidate));
            }
        }
    }
    return added;
}

} // namespace chenglan
