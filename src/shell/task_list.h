// Admission of paths to a task list, shared by the window's panel and the command line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace chenglan {

// White space around the text removed, then every double quote at either end.
std::string clean_task_path(std::string_view raw);

// A tab's admission rule: the candidates that one cleaned, existing path gives.
using AdmissionRule = std::function<std::vector<std::string>(const std::string&)>;
// The converter's rule: the path itself, file or folder, whatever its extension.
std::vector<std::string> admit_any_path(const std::string& path);

// The paths to append, in order: cleaned, existing (links followed), through the admission rule, and
// not already known by normalised key. `known_keys` gains the key of every path returned.
std::vector<std::string> admit_task_paths(const std::vector<std::string>& raw_paths,
                                          std::unordered_set<std::string>& known_keys,
                                          const AdmissionRule& admission);

// The checks of Start, in order: an empty list, an empty output folder, a folder that cannot be created.
// Returns the refusal's message, or nullopt once the output folder exists.
std::optional<std::string> check_start(const std::vector<std::string>& task_items, std::string_view output_folder,
                                       std::string_view empty_list_message);

} // namespace chenglan
