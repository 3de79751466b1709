// Pure path algebra over an explicit path style, and free numbered names.
//
// Paths are UTF-8 text. Every function that only computes takes the style (and, where a relative path
// must be made absolute, the current folder) as arguments, so the Windows rules are testable anywhere.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace chenglan {

enum class PathStyle { Posix, Windows };

constexpr PathStyle native_path_style() {
    return PathStyle::Posix;
}

namespace paths {

char separator(PathStyle style);
bool is_separator(char c, PathStyle style);

// "C:" or "\\server\share" on Windows; always empty on POSIX.
std::string_view drive(std::string_view path, PathStyle style);
bool is_absolute(std::string_view path, PathStyle style);

struct StemExt {
    std::string stem;
    std::string ext; // dot included; empty when the last component has none
};
// The extension is the last component's text from its last dot on, unless only dots precede that dot.
StemExt split_ext(std::string_view path, PathStyle style = native_path_style());

// Last component; empty for a path that ends in a separator or is a root.
std::string last_component(std::string_view path, PathStyle style = native_path_style());
// Everything but the last component, taken letter for letter (trailing separators dropped unless root).
std::string parent(std::string_view path, PathStyle style = native_path_style());
std::string join(std::string_view a, std::string_view b, PathStyle style = native_path_style());
// "." and ".." resolved, repeated separators collapsed; on Windows "/" becomes "\".
std::string normalize(std::string_view path, PathStyle style = native_path_style());
// Absolute and normalised; `cwd` empty means the process's current folder.
std::string absolute(std::string_view path, PathStyle style = native_path_style(), std::string_view cwd = {});
// Absolute, normalised, and case-folded where the platform compares paths without case.
std::string norm_key(std::string_view path, PathStyle style = native_path_style(), std::string_view cwd = {});
// Case folding used for path comparison on Windows (identity on POSIX).
std::string fold_case(std::string_view text, PathStyle style);
// Common folder of a list of paths, compared component by component (".." as a name); nullopt when the
// list is empty, the drives differ or absolute and relative paths are mixed. May be empty text.
std::optional<std::string> common_folder(const std::vector<std::string>& list,
                                         PathStyle style = native_path_style());
// `path` relative to `start` (both made absolute against `cwd`); nullopt across drives. "." when equal.
std::optional<std::string> relative(std::string_view path, std::string_view start,
                                    PathStyle style = native_path_style(), std::string_view cwd = {});

// The file URL of an absolute path: "file:///C:/Out/LIVP解包输出" on Windows, "file:///home/out" on POSIX.
// Characters that would end or change a URL (blank, "%", "#", "?") are escaped; other letters stay readable.
std::string file_url(std::string_view abs, PathStyle style = native_path_style());

} // namespace paths

// "{stem} ({n}){ext}": the name a file gets when its own is taken.
std::string numbered_name(const paths::StemExt& parts, unsigned long long n);

// Free names: the wished-for path itself, or its numbered name for the first n from 1 at which `taken` is
// false. Remembers per wished-for path the next number to try, so that the thousandth request for one
// name costs as little as the first instead of probing from 1 again. Not thread-safe: the caller holds
// the lock that guards its names.
class FreeNames {
public:
    explicit FreeNames(PathStyle style = native_path_style()) : style_(style) {}
    // The first of `wanted` (on its first request only) and "{stem} ({n}){ext}" for n from the remembered
    // number on, for which `taken` is false.
    std::string next(const std::string& wanted, const std::function<bool(const std::string&)>& taken);
    void clear() { next_number_.clear(); }

private:
    PathStyle style_;
    std::unordered_map<std::string, unsigned long long> next_number_; // case-folded wish -> next n
};

} // namespace chenglan
