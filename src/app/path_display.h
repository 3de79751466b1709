// Paths as the task list shows them, and the list's row statuses.
#pragma once

#include "base/paths.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace chenglan {

// Row statuses of the task list.
inline constexpr const char* STATUS_PENDING = "待处理";
inline constexpr const char* STATUS_DONE = "已完成";
inline constexpr const char* STATUS_FAILED = "失败";

// The absolute path for a narrow column: itself when it has at most `max_len` characters, else
// ".../folder/name" when that fits, else "..." and its last `max_len` characters.
std::string shorten_path(std::string_view path, std::size_t max_len = 46,
                         PathStyle style = native_path_style(), std::string_view cwd = {});
// What lies at `path` in words: `folder_text` for a folder, `file_text` for anything else.
std::string path_kind(std::string_view path, std::string_view folder_text = "文件夹",
                      std::string_view file_text = "文件");

} // namespace chenglan
