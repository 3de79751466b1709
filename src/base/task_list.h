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
// The converter's rule: the path itself, a folder or a regular file (a link to either counts) whatever its
// extension; a named pipe, socket or device gives nothing.
std::vector<std::string> admit_any_path(const std::string& path);

// The key that identifies a task item: its normalised key (absolute, normalised, case-folded where the
// platform compares paths without case).
std::string task_key(const std::string& path);

struct AdmittedPath {
    std::string path; // as admitted: cleaned, not normalised
    std::string key;  // task_key(path)
};
// A tab's admission as a stream: hands the candidates that one cleaned, existing path gives to `found` as
// they are found, in order. A rule that walks folders asks `stopped` as it goes and ends early when it
// answers true.
using AdmissionWalk = std::function<void(const std::string& path, const std::function<bool()>& stopped,
                                         const std::function<void(std::string candidate)>& found)>;
// A plain rule as a stream: its candidates, all at once.
AdmissionWalk admission_walk(AdmissionRule rule);

// Admission as a stream, for lists that fill while folders are walked: each raw path cleaned and dropped
// when missing (links followed), then through `walk`; every candidate whose key is neither known (an empty
// `is_known` knows none) nor met earlier in the call goes to `admitted` as soon as it is found. A walk that
// throws ends that path's candidates; `stopped` (may be empty) is asked before every path and handed to
// the walk.
void stream_task_paths(const std::vector<std::string>& raw_paths, const AdmissionWalk& walk,
                       const std::function<bool(const std::string& key)>& is_known,
                       const std::function<bool()>& stopped,
                       const std::function<void(AdmittedPath admitted)>& admitted);

// The paths to append, in order: cleaned, existing (links followed), through the admission rule (a rule
// that throws gives nothing), and neither known already nor met earlier in the same call.
std::vector<AdmittedPath> admit_task_paths(const std::vector<std::string>& raw_paths,
                                           const std::function<bool(const std::string& key)>& is_known,
                                           const AdmissionRule& admission);
// The same over a plain set of keys, which gains the key of every path returned.
std::vector<std::string> admit_task_paths(const std::vector<std::string>& raw_paths,
                                          std::unordered_set<std::string>& known_keys,
                                          const AdmissionRule& admission);

// The checks of Start, in order: an empty list, an empty output folder, a folder that cannot be created.
// Returns the refusal's message, or nullopt once the output folder exists. With `create_folder` false
// (a dry run) the folder is not made: the answer is the one creating it would give.
std::optional<std::string> check_start(const std::vector<std::string>& task_items,
                                       std::string_view output_folder, std::string_view empty_list_message,
                                       bool create_folder = true);

} // namespace chenglan
