// Product identity shown in the title bar.
#pragma once

#include <string_view>

namespace chenglan {

// The maker's web address: one place to change it.
inline constexpr const char* MAKER_WEB_ADDRESS = "https://chenglan.example.com";
// "澄峦图片格式批量转换工具", two spaces, the maker's web address.
inline constexpr const char* APP_TITLE = "澄峦图片格式批量转换工具  https://chenglan.example.com";
static_assert(std::string_view(APP_TITLE).ends_with(MAKER_WEB_ADDRESS), "one web address in the title");
inline constexpr const char* APP_VERSION = "v2.0 多线程成品化优化版";

} // namespace chenglan
