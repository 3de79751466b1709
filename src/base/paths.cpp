/*
 * Path arithmetic on UTF-8 text, done by the rules of the PathStyle passed in, so Windows paths
 * can be worked on under Linux and the other way round. drive() is the base: the other functions
 * cut off what it returns and treat the rest as separators and components. absolute() joins a path
 * to the current folder and normalizes the result, and norm_key() and relative() build on it. The
 * file system is asked for one thing here, the current folder, and only when the caller passes no
 * `cwd`. FreeNames at the end keeps state between calls: a counter for each wished name, from
 * which it numbers names that are taken.
 */
#include "base/paths.h"

#include "base/fs_utils.h"
#include "base/text.h"

#include <glib.h>

#include <filesystem>
#include <system_error>

namespace chenglan {

namespace paths {

char separator(PathStyle style) {
    return style == PathStyle::Windows ? '\\' : '/';
}

bool is_separator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// The result is a view into `path`, so it lives no longer than the caller's text. "C:\a" gives
// "C:" and "//server/share/x" gives "//server/share", both without the separator that follows;
// callers rely on this to find the rest by length alone.
std::string_view drive(std::string_view path, PathStyle style) {
    if (style != PathStyle::Windows) {
        return {};
    }
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    // A third separator rules out a share: "///x" has no server name and so no drive.
    if (path.size() >= 2 && sep(path[0]) && sep(path[1]) && (path.size() == 2 || !sep(path[2]))) {
        // UNC: \\server\share
        std::size_t server_end = 2;
        while (server_end < path.size() && !sep(path[server_end])) {
            ++server_end;
        }
        // "//server" without a share is not a drive; its separators then count as an ordinary
        // root.
        if (server_end == 2 || server_end >= path.size()) {
            return {};
        }
        std::size_t share_end = server_end + 1;
        while (share_end < path.size() && !sep(path[share_end])) {
            ++share_end;
        }
        if (share_end == server_end + 1) {
            return {};
        }
        return path.substr(0, share_end);
    }
    if (path.size() >= 2 && path[1] == ':') {
        return path.substr(0, 2);
    }
    return {};
}

// Rooted after the drive, which is not the same as complete: on Windows "\Out" counts as absolute
// though it names no drive, and "C:photos" does not though it names one. absolute() handles both
// cases.
bool is_absolute(std::string_view path, PathStyle style) {
    std::string_view rest = path.substr(drive(path, style).size());
    return !rest.empty() && is_separator(rest[0], style);
}

namespace {

std::size_t last_separator(std::string_view path, PathStyle style) {
    for (std::size_t i = path.size(); i-- > 0;) {
        if (is_separator(path[i], style)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// A drive spelled with Windows separators: "//server/share" and "\\server\share" are one drive.
std::string drive_spelling(std::string_view drv, PathStyle style) {
    std::string out(drv);
    if (style == PathStyle::Windows) {
        for (char& c : out) {
            if (c == '/') {
                c = '\\';
            }
        }
    }
    return out;
}

// On a style without drives both sides are empty, so this holds for any two paths.
bool same_drive(std::string_view a, std::string_view b, PathStyle style) {
    return fold_case(drive_spelling(a, style), style) == fold_case(drive_spelling(b, style), style);
}

// Runs of separators and those at either end yield no empty parts: "/a//b/" gives "a" and "b". The
// parts are views into `rest`, whose text must outlive them.
std::vector<std::string_view> components(std::string_view rest, PathStyle style) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_separator(rest[i], style)) {
            ++i;
        }
        std::size_t j = i;
        while (j < rest.size() && !is_separator(rest[j], style)) {
            ++j;
        }
        if (j > i) {
            out.push_back(rest.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

std::string current_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string(".") : utf8_path(cwd);
}

} // namespace

// The stem keeps the folder, so stem + ext is always the whole path again: "d/a.tar.gz" gives
// "d/a.tar" and ".gz".
StemExt split_ext(std::string_view path, PathStyle style) {
    std::size_t sep = last_separator(path, style);
    std::size_t start = sep == std::string_view::npos ? drive(path, style).size() : sep + 1;
    std::size_t dot = path.rfind('.');
    // A dot in a folder's name is no extension: in "v1.2/readme" the last dot lies before `start`.
    if (dot == std::string_view::npos || dot < start) {
        return {std::string(path), {}};
    }
    // Something other than a dot must come before the last dot, so ".profile" is all stem and has
    // no extension.
    for (std::size_t i = start; i < dot; ++i) {
        if (path[i] != '.') {
            return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
        }
    }
    return {std::string(path), {}};
}

// A path that ends in a separator has an empty last component: "a/b/" gives "".
std::string last_component(std::string_view path, PathStyle style) {
    std::string_view rest = path.substr(drive(path, style).size());
    std::size_t sep = last_separator(rest, style);
    return std::string(sep == std::string_view::npos ? rest : rest.substr(sep + 1));
}

// "/a/b" gives "/a", "a//b" gives "a", and a bare "a" gives "". Only text after the last separator
// is dropped, so "a/b/" gives "a/b".
std::string parent(std::string_view path, PathStyle style) {
    std::string_view drv = drive(path, style);
    std::string_view rest = path.substr(drv.size());
    std::size_t sep = last_separator(rest, style);
    if (sep == std::string_view::npos) {
        return std::string(drv);
    }
    std::string_view head = rest.substr(0, sep + 1);
    std::size_t keep = head.size();
    // Stripping separators must not eat the root: for "/a" the head is "/", nothing would be left,
    // and the result would turn relative.
    while (keep > 0 && is_separator(head[keep - 1], style)) {
        --keep;
    }
    if (keep == 0) {
        keep = head.size(); // the root itself
    }
    return std::string(drv) + std::string(head.substr(0, keep));
}

std::string join(std::string_view a, std::string_view b, PathStyle style) {
    std::string_view drive_a = drive(a, style);
    std::string_view drive_b = drive(b, style);
    // A rooted `b` discards the folders of `a` but not its drive: "C:\x" and "\y" give "C:\y".
    if (is_absolute(b, style)) {
        return drive_b.empty() ? std::string(drive_a) + std::string(b) : std::string(b);
    }
    // A relative `b` on another drive cannot continue `a`: "C:\x" and "D:photos" give "D:photos",
    // which is still relative. On the same drive only the part after the drive is appended.
    if (!drive_b.empty() && (drive_a.empty() || !same_drive(drive_a, drive_b, style))) {
        return std::string(b);
    }
    std::string out(a);
    std::string_view tail = drive_b.empty() ? b : b.substr(drive_b.size());
    bool bare_drive = !drive_a.empty() && a.size() == drive_a.size();
    if (!out.empty() && !is_separator(out.back(), style) && !bare_drive && !tail.empty()) {
        out += separator(style);
    }
    out += tail;
    return out;
}

// Works on the text alone and resolves no links, so "a/link/.." becomes "a" wherever the link
// points. An empty result is written ".".
std::string normalize(std::string_view path, PathStyle style) {
    std::string drv = drive_spelling(drive(path, style), style);
    std::string_view rest = path.substr(drive(path, style).size());
    bool rooted = !rest.empty() && is_separator(rest[0], style);
    std::vector<std::string_view> out;
    for (std::string_view part : components(rest, style)) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            // A ".." removes a real name but never an earlier "..", so "a/../../b" becomes "../b".
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
                continue;
            }
            if (rooted) {
                continue; // nothing lies above a root
            }
        }
        out.push_back(part);
    }
    std::string result = drv;
    if (rooted) {
        result += separator(style);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) {
            result += separator(style);
        }
        result += out[i];
    }
    if (result.empty()) {
        result = ".";
    }
    return result;
}

std::string absolute(std::string_view path, PathStyle style, std::string_view cwd) {
    std::string_view drv = drive(path, style);
    // Windows needs a drive as well as a root before the current folder can be ignored.
    if (is_absolute(path, style) && (!drv.empty() || style != PathStyle::Windows)) {
        return normalize(path, style);
    }
    std::string base = cwd.empty() ? current_folder() : std::string(cwd);
    if (style == PathStyle::Windows && drv.empty() && is_absolute(path, style)) {
        // "\Out" is rooted on the current folder's drive.
        return normalize(std::string(drive(base, style)) + std::string(path), style);
    }
    // With "D:\x" as the current folder "D:photos" becomes "D:\x\photos"; with "C:\x" join()
    // returns "D:photos" unchanged.
    std::string joined = join(base, path, style);
    if (!is_absolute(joined, style)) {
        // "D:photos" while the current folder lies on another drive: taken from that drive's root.
        std::string_view jd = drive(joined, style);
        joined = std::string(jd) + separator(style) + joined.substr(jd.size());
    }
    return normalize(joined, style);
}

// Used for comparing, not for display. Outside Windows the text is returned as it is, so names
// that differ in case stay different.
std::string fold_case(std::string_view text, PathStyle style) {
    if (style != PathStyle::Windows) {
        return std::string(text);
    }
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        // Not UTF-8: fold what can be folded safely and keep every other byte.
        return ascii_lower(text);
    }
    // The length is passed because a string_view need not end in a zero byte. GLib allocates the
    // result, which is ours to free.
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = lowered ? lowered : std::string(text);
    g_free(lowered);
    return out;
}

// Two spellings of one path get equal keys: in Windows style "C:/A/../b" and "c:\B" both become
// "c:\b".
std::string norm_key(std::string_view path, PathStyle style, std::string_view cwd) {
    return fold_case(absolute(path, style, cwd), style);
}

// The longest run of leading components shared by all paths, in the first one's spelling: "/a/b/x"
// and "/a/b/y" give "/a/b". File names are compared like folders, so a single path gives itself.
// Relative paths with nothing in common give "", which is distinct from nullopt (an empty list,
// different drives, or rooted mixed with relative paths).
std::optional<std::string> common_folder(const std::vector<std::string>& list, PathStyle style) {
    if (list.empty()) {
        return std::nullopt;
    }
    const std::string& first = list.front();
    std::string_view first_drive = drive(first, style);
    bool absolute_paths = is_absolute(first, style);
    auto significant = [&](std::string_view p) {
        std::vector<std::string_view> out;
        for (std::string_view part : components(p.substr(drive(p, style).size()), style)) {
            if (part != ".") {
                out.push_back(part);
            }
        }
        return out;
    };
    std::vector<std::string_view> common = significant(first);
    for (const std::string& p : list) {
        if (!same_drive(drive(p, style), first_drive, style) || is_absolute(p, style) != absolute_paths) {
            return std::nullopt;
        }
        std::vector<std::string_view> parts = significant(p);
        std::size_t n = 0;
        while (n < common.size() && n < parts.size() &&
               fold_case(common[n], style) == fold_case(parts[n], style)) {
            ++n;
        }
        // `common` can only shrink, and its views point into the first path, which the caller's
        // list keeps alive.
        common.resize(n);
    }
    std::string result = drive_spelling(first_drive, style);
    if (absolute_paths) {
        result += separator(style);
    }
    for (std::size_t i = 0; i < common.size(); ++i) {
        if (i > 0) {
            result += separator(style);
        }
        result += common[i];
    }
    return result;
}

// From "/a/d" to "/a/b/c" one component is shared: one ".." for "d", then "b/c", giving "../b/c".
// Equal paths give ".", and no relative path exists between different drives.
std::optional<std::string> relative(std::string_view path, std::string_view start, PathStyle style,
                                    std::string_view cwd) {
    std::string abs_path = absolute(path, style, cwd);
    std::string abs_start = absolute(start, style, cwd);
    if (!same_drive(drive(abs_path, style), drive(abs_start, style), style)) {
        return std::nullopt;
    }
    // The parts are views into `abs_path` and `abs_start`, so those strings must stay unchanged
    // until the result is built.
    auto path_parts = components(std::string_view(abs_path).substr(drive(abs_path, style).size()), style);
    auto start_parts = components(std::string_view(abs_start).substr(drive(abs_start, style).size()), style);
    std::size_t n = 0;
    while (n < path_parts.size() && n < start_parts.size() &&
           fold_case(path_parts[n], style) == fold_case(start_parts[n], style)) {
        ++n;
    }
    std::string out;
    for (std::size_t i = n; i < start_parts.size(); ++i) {
        if (!out.empty()) {
            out += separator(style);
        }
        out += "..";
    }
    for (std::size_t i = n; i < path_parts.size(); ++i) {
        if (!out.empty()) {
            out += separator(style);
        }
        out += path_parts[i];
    }
    return out.empty() ? std::string(".") : out;
}

std::string file_url(std::string_view abs, PathStyle style) {
    std::string path(abs);
    if (style == PathStyle::Windows) {
        for (char& c : path) {
            if (c == '\\') {
                c = '/';
            }
        }
    }
    // Slashes and the drive's colon stay, as does valid UTF-8; a space becomes %20 and "#" becomes
    // %23, which would otherwise start a fragment.
    gchar* escaped = g_uri_escape_string(path.c_str(), "/:", TRUE);
    std::string out = escaped != nullptr ? escaped : path;
    g_free(escaped);
    if (out.starts_with("//")) {
        return "file:" + out; // a network share: the server is the URL's host
    }
    return out.starts_with("/") ? "file://" + out : "file:///" + out;
}

} // namespace paths

std::string numbered_name(const paths::StemExt& parts, unsigned long long n) {
    return parts.stem + " (" + std::to_string(n) + ")" + parts.ext;
}

// Repeated calls for "a.jpg" with nothing taken give "a.jpg", "a (1).jpg", "a (2).jpg": a name
// handed out is not offered again for the same wish, even before its file exists. Different wishes
// can still meet on one name, which only `taken` can tell. The loop ends when `taken` returns
// false.
std::string FreeNames::next(const std::string& wanted, const std::function<bool(const std::string&)>& taken) {
    // Keyed by the folded name, so that in Windows style "A.jpg" and "a.jpg" share one counter.
    auto [entry, first] = next_number_.try_emplace(paths::fold_case(wanted, style_), 1);
    if (first && !taken(wanted)) {
        return wanted;
    }
    const paths::StemExt parts = paths::split_ext(wanted, style_);
    // `n` refers to the stored counter, so numbers found taken are not tried again by later calls.
    for (unsigned long long& n = entry->second;; ++n) {
        std::string candidate = numbered_name(parts, n);
        if (!taken(candidate)) {
            // Moves past the number being returned; without it the next call would start at the
            // same candidate.
            ++n;
            return candidate;
        }
    }
}

} // namespace chenglan
