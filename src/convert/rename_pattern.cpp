/*
 * Checks naming patterns and builds output names from them. One walker, walk, splits a pattern
 * into literals and placeholders, and the public functions differ only in the callbacks they give
 * it: none for checking, flags for asking what a pattern uses, appending for building the name.
 * name_facts collects the values that apply_rename then inserts, opening the picture only when
 * asked to. A pattern should pass rename_problem first, because the other functions ignore walk's
 * result.
 */
#include "convert/rename_pattern.h"

#include "base/fs_utils.h"
#include "base/paths.h"
#include "image_input/image_open.h"
#include "imaging/geometry.h"
#include "imaging/vips_call.h"

#include <vips/vips8>

#include <ctime>

namespace chenglan {

namespace {

// Characters no file name may hold on the systems the program runs on.
constexpr std::string_view FORBIDDEN = "/\\:*?\"<>|";

// `name` may view into the pattern, so a Placeholder must not outlive it. A pad of 0 means no
// padding.
struct Placeholder {
    std::string_view name;
    int pad = 0; // {n:3}
};

// The placeholder between braces, or nullopt when it is none of ours.
std::optional<Placeholder> placeholder(std::string_view inside) {
    if (inside == "name" || inside == "date" || inside == "width" || inside == "height" || inside == "n") {
        return Placeholder{inside};
    }
    // Exactly one digit from 1 to 9: "n:3" gives pad 3, while "n:0" and "n:12" are refused.
    if (inside.size() == 3 && inside.starts_with("n:") && inside[2] >= '1' && inside[2] <= '9') {
        return Placeholder{"n", inside[2] - '0'};
    }
    return std::nullopt;
}

// Walks the pattern: literal text to `text`, placeholders to `field`; false at the first fault, with
// `why` set.
template <typename Text, typename Field>
bool walk(std::string_view pattern, Text&& text, Field&& field, std::string* why) {
    // Each round takes one literal, possibly empty, and the placeholder after it. "{name}_{n:3}"
    // yields "", name, "_", then n with pad 3, and `at` reaches the end.
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t open = pattern.find_first_of("{}", at);
        std::string_view literal =
            pattern.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at);
        // Only literals are checked, since the colon in {n:3} is legitimate.
        if (std::size_t bad = literal.find_first_of(FORBIDDEN); bad != std::string_view::npos) {
            if (why) {
                *why = "文件名中不能有字符 " + std::string(1, literal[bad]);
            }
            return false;
        }
        text(literal);
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = pattern.find('}', open + 1);
        // Catches a '}' with no '{' before it, as in "a}b", and a '{' never closed, as in
        // "a{name".
        if (pattern[open] == '}' || close == std::string_view::npos) {
            if (why) {
                *why = "花括号不成对";
            }
            return false;
        }
        std::optional<Placeholder> found = placeholder(pattern.substr(open + 1, close - open - 1));
        if (!found) {
            if (why) {
                *why = "未知的占位符 " + std::string(pattern.substr(open, close - open + 1)) +
                       "（可用 {name}、{n}、{n:3}、{date}、{width}、{height}）";
            }
            return false;
        }
        // Parts before a fault have already been delivered when walk returns false, so callbacks
        // may have run for a pattern that is refused.
        field(*found);
        at = close + 1;
    }
    return true;
}

std::string day_of(std::time_t seconds) {
    std::tm local{};
    // The day is taken in local time, so the same file can get another date in another time zone.
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// "2024:05:01 12:00:00 (…)" → "2024-05-01"; "" for anything else.
std::string exif_day(const vips::VImage& img, const char* field) {
    // get_string throws on a missing field, so its presence is tested first.
    if (img.get_typeof(field) == 0) {
        return {};
    }
    const std::string value = img.get_string(field);
    if (value.size() < 10 || value[4] != ':' || value[7] != ':') {
        return {};
    }
    std::string day = value.substr(0, 10);
    day[4] = day[7] = '-';
    // Requiring digits keeps stray characters from the metadata out of the file name.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (day[i] < '0' || day[i] > '9') {
            return {};
        }
    }
    // An all-zero date counts as none, which lets name_facts try its next source.
    return day == "0000-00-00" ? std::string() : day;
}

} // namespace

std::optional<std::string> rename_problem(std::string_view pattern) {
    std::string why;
    if (!walk(
            pattern, [](std::string_view) {}, [](const Placeholder&) {}, &why)) {
        return "命名规则有误：" + why;
    }
    return std::nullopt;
}

bool rename_reads_picture(std::string_view pattern) {
    bool reads = false;
    walk(
        pattern, [](std::string_view) {},
        [&](const Placeholder& p) { reads |= p.name != "name" && p.name != "n"; }, nullptr);
    return reads;
}

bool rename_numbers(std::string_view pattern) {
    bool numbers = false;
    walk(
        pattern, [](std::string_view) {}, [&](const Placeholder& p) { numbers |= p.name == "n"; }, nullptr);
    return numbers;
}

std::string apply_rename(std::string_view pattern, const NameFacts& facts) {
    std::string out;
    walk(
        pattern, [&](std::string_view literal) { out += literal; },
        [&](const Placeholder& p) {
            if (p.name == "name") {
                out += facts.stem;
            } else if (p.name == "n") {
                std::string number = std::to_string(facts.number);
                // The pad is a minimum width: with pad 3, 7 becomes "007" and 1234 stays "1234".
                if (static_cast<int>(number.size()) < p.pad) {
                    number.insert(0, static_cast<std::size_t>(p.pad) - number.size(), '0');
                }
                out += number;
            } else if (p.name == "date") {
                out += facts.date;
            } else if (p.name == "width") {
                out += std::to_string(facts.width);
            } else {
                out += std::to_string(facts.height);
            }
        },
        nullptr);
    // Also true for an empty result, for example "{date}" when no date was found.
    if (out.find_first_not_of(". ") == std::string::npos) {
        return facts.stem;
    }
    return out;
}

NameFacts name_facts(const std::string& in_file, long long number, bool read_picture) {
    NameFacts facts;
    facts.stem = paths::split_ext(paths::last_component(in_file)).stem;
    facts.number = number;
    if (!read_picture) {
        return facts;
    }
    try {
        // Under the library's shared hold like every read of a run; its failure is not this text's concern.
        vips_call_quiet([&] {
            vips::VImage header = open_raster_unlocked(in_file);
            // A quarter turn swaps the sides: stored 4000×3000 is seen as 3000×4000.
            const bool quarter = turns_quarter(orientation_of(header));
            facts.width = quarter ? header.height() : header.width();
            facts.height = quarter ? header.width() : header.height();
            facts.date = exif_day(header, "exif-ifd2-DateTimeOriginal");
            if (facts.date.empty()) {
                facts.date = exif_day(header, "exif-ifd0-DateTime");
            }
        });
    } catch (const std::exception&) {
        // A drawing or a damaged file: its conversion says what is wrong.
        facts.width = facts.height = 0;
        facts.date.clear();
    }
    // Reached both when the header had no usable date and when it could not be read. If the file
    // time is missing too, the date stays empty and {date} adds nothing.
    if (facts.date.empty()) {
        if (std::optional<FileTime> changed = modification_time(in_file)) {
            facts.date = day_of(static_cast<std::time_t>(changed->seconds));
        }
    }
    return facts;
}

} // namespace chenglan
