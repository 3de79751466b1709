#include "convert/item_messages.h"

#include "base/text.h"
#include "imaging/library_warnings.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace chenglan {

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

std::string item_message(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        std::string line(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        std::size_t first = 0;
        while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) {
            ++first;
        }
        if (first < line.size()) {
            lines.push_back(line.substr(first));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (lines.size() > 1) {
        std::erase_if(lines, [](const std::string& line) {
            return line.find("unable to write to target") != std::string::npos ||
                   line.find("vips_target_") != std::string::npos;
        });
    }
    // A damaged file can make a decoder say the same thing for every strip it tries: the first few
    // distinct lines say what happened, the rest are counted.
    std::vector<std::string> distinct;
    for (std::string& line : lines) {
        if (std::find(distinct.begin(), distinct.end(), line) == distinct.end()) {
            distinct.push_back(std::move(line));
        }
    }
    const std::size_t left_out =
        distinct.size() > MAX_MESSAGE_LINES ? distinct.size() - MAX_MESSAGE_LINES : 0;
    distinct.resize(distinct.size() - left_out);
    std::string message = join_messages(distinct);
    if (left_out > 0) {
        message += "…（另有 " + std::to_string(left_out) + " 条）";
    }
    return message;
}

std::string with_warnings(std::string message) {
    if (!message.empty() && message != GENERIC_FAILURE) {
        return message;
    }
    std::string said;
    bool checksum = false;
    for (const std::string& warning : thread_warnings()) {
        if (said.find(warning) == std::string::npos) {
            append_message(said, item_message(warning));
        }
        checksum = checksum || warning.find("CRC") != std::string::npos;
    }
    if (said.empty()) {
        return message;
    }
    return (checksum ? "文件已损坏：数据校验和（CRC）错误（" : "图像处理失败（") + said + "）";
}

} // namespace chenglan
