/*
 * Fits paths into a narrow column by trying ever shorter forms, with lengths counted in code
 * points rather than bytes.
 */
#include "app/path_display.h"

#include "base/fs_utils.h"
#include "base/text.h"

namespace chenglan {

namespace {

// The last `count` code points of UTF-8 text.
std::string_view utf8_tail(std::string_view text, std::size_t count) {
    if (count == 0) {
        return {};
    }
    std::size_t seen = 0;
    for (std::size_t i = text.size(); i-- > 0;) {
        // Continuation bytes (10xxxxxx) are passed over, so the cut never splits a character: for
        // "a中" and a count of 1, the scan stops at the first of 中's three bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (++seen == count) {
                return text.substr(i);
            }
        }
    }
    return text;
}

} // namespace

std::string shorten_path(std::string_view path, std::size_t max_len, PathStyle style, std::string_view cwd) {
    std::string abs = paths::absolute(path, style, cwd);
    if (utf8_length(abs) <= max_len) {
        return abs;
    }
    std::string name = paths::last_component(abs, style);
    std::string folder = paths::last_component(paths::parent(abs, style), style);
    std::string sep(1, paths::separator(style));
    // A file directly under a root may have no folder name; leaving it out avoids a doubled
    // separator.
    std::string shortened = folder.empty() ? "..." + sep + name : "..." + sep + folder + sep + name;
    if (utf8_length(shortened) <= max_len) {
        return shortened;
    }
    return "..." + std::string(utf8_tail(abs, max_len));
}

std::string path_kind(std::string_view path, std::string_view folder_text, std::string_view file_text) {
    return std::string(is_dir(path) ? folder_text : file_text);
}

} // namespace chenglan
