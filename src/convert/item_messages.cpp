#include "convert/item_messages.h"

#include "base/text.h"
#include "image_input/image_open.h"
#include "imaging/library_warnings.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace chenglan {

namespace {

bool contains_ci(std::string_view text, std::string_view lower_word) {
    return ascii_lower(text).find(lower_word) != std::string::npos;
}

// The text's non-empty lines, trimmed, without the lines in which a writer only says it gave up.
std::vector<std::string> library_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view line : split_lines(text)) {
        line = trim_blanks(line);
        if (!line.empty()) {
            lines.emplace_back(line);
        }
    }
    if (lines.size() > 1) {
        std::erase_if(lines, [](const std::string& line) {
            return line.find("unable to write to target") != std::string::npos ||
                   line.find("vips_target_") != std::string::npos;
        });
    }
    return lines;
}

// Distinct lines, those that say why before the known warnings, at most MAX_MESSAGE_LINES; the rest are
// counted, with `more` others already left out.
std::string capped(const std::vector<std::string>& lines, std::size_t more = 0) {
    std::vector<std::string> distinct;
    for (const std::string& line : lines) {
        if (std::find(distinct.begin(), distinct.end(), line) == distinct.end()) {
            distinct.push_back(line);
        }
    }
    std::stable_partition(distinct.begin(), distinct.end(),
                          [](const std::string& line) { return !is_known_warning(line); });
    const std::size_t left_out =
        more + (distinct.size() > MAX_MESSAGE_LINES ? distinct.size() - MAX_MESSAGE_LINES : 0);
    distinct.resize(std::min(distinct.size(), MAX_MESSAGE_LINES));
    std::string message = join_messages(distinct);
    if (left_out > 0) {
        message += "…（另有 " + std::to_string(left_out) + " 条）";
    }
    return message;
}

// A message in the program's words begins in Chinese; a library's begins with its domain ("tiff2vips: …"),
// before any file name in it that may not be ASCII.
bool in_own_words(std::string_view text) {
    const auto first_wide = std::find_if(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
    if (first_wide == text.end()) {
        return false;
    }
    const std::size_t colon = text.find(": ");
    return colon == std::string_view::npos || static_cast<std::size_t>(first_wide - text.begin()) < colon;
}

// The program's words for what a library's lines tell, by the first line that says something known.
struct Known {
    std::string_view phrase; // lower case
    std::string_view words;
};
constexpr Known KNOWN_CAUSES[] = {
    {"crc", "文件已损坏：数据校验和（CRC）错误"},
    {"no frames in gif", "GIF 文件中没有任何图像"},
    {"improper image header", "文件头不正确，无法读取"},
    {"not a known file format", "无法识别的图片格式"},
    {"not in a known format", "无法识别的图片格式"},
    {"required field", "文件缺少必需的字段，无法读取"},
    {"bad seek", "文件已损坏或不完整"},
    {"failed to read directory", "文件已损坏或不完整"},
    {"read error", "文件已损坏或不完整"},
    {"premature end", "文件已损坏或不完整"},
    {"truncated", "文件已损坏或不完整"},
    {"unexpected end", "文件已损坏或不完整"},
    {"out of memory", "内存不足"},
    {"resources exhausted", "超出图像库的资源限制"},
    {"maximum supported image dimension", "图片尺寸超出编码器的上限"},
};

std::string_view cause_words(const std::vector<std::string>& lines) {
    std::vector<std::string> ranked = lines;
    std::stable_partition(ranked.begin(), ranked.end(),
                          [](const std::string& line) { return !is_known_warning(line); });
    for (const std::string& line : ranked) {
        for (const Known& known : KNOWN_CAUSES) {
            if (contains_ci(line, known.phrase)) {
                return known.words;
            }
        }
    }
    const bool decoding = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return is_decoder_message(line) && !is_known_warning(line);
    });
    return decoding ? "图片无法读取" : GENERIC_FAILURE;
}

} // namespace

std::string mebibytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

bool rejects_metadata(std::string_view message) {
    const std::string lower = ascii_lower(message);
    for (const char* word : {"exif", "icc", "profile", "metadata"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool is_known_warning(std::string_view line) {
    static constexpr std::string_view WARNINGS[] = {
        "warning",     // "TIFFReadDirectory: Warning, …", "libpng warning: …"
        "tag ignored", // a tag whose value could not be read
        "not read",    // "… and thus tag is not read from file"
        "unknown field with tag",
        "tags are not sorted",
        "ascii value for tag",
        "incorrect count for field",
        "photometric type-related color channels",
        "known incorrect srgb profile",
    };
    const std::string lower = ascii_lower(line);
    return std::any_of(std::begin(WARNINGS), std::end(WARNINGS),
                       [&lower](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::string item_message(std::string_view text) {
    return capped(library_lines(text));
}

std::string failure_text(std::string_view text) {
    const bool said = !trim_blanks(text).empty() && trim_blanks(text) != GENERIC_FAILURE;
    if (said && in_own_words(trim_blanks(text))) {
        return item_message(text);
    }
    std::vector<std::string> lines = said ? library_lines(text) : std::vector<std::string>{};
    const ThreadWarnings warnings = thread_warnings();
    for (const std::string& warning : warnings.kept) {
        for (const std::string& line : library_lines(warning)) {
            lines.push_back(line);
        }
    }
    const std::string body = capped(lines, warnings.left_out);
    const std::string words(cause_words(lines));
    return body.empty() ? words : words + "：" + body;
}

} // namespace chenglan
