// Splitting dropped file lists written in the Tcl list notation, as desktop drop bridges hand them over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

// Items separated by white space; "{a b}" groups (nested braces kept, no substitution inside);
// "\"a b\"" quoted items and bare words with backslash substitution (\n, \t, \xhh, \uhhhh, octal, ...).
// nullopt when the text is not a well-formed list (an unclosed brace or quote, or a closing brace or
// quote followed by something other than white space).
std::optional<std::vector<std::string>> split_tcl_list(std::string_view text);

// The paths of a dropped text: its list items, or the whole text as one path when it cannot be split.
std::vector<std::string> parse_drop_paths(std::string_view text);

} // namespace chenglan
