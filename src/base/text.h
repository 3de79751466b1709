// Small text helpers shared by every floor: ASCII case changes and joining message parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

// Only A–Z and a–z change; every other byte (UTF-8 included) stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The parts joined with the full-width semicolon "；", empty parts left out.
std::string join_messages(const std::vector<std::string>& parts);

} // namespace chenglan
