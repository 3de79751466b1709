#include "base/text.h"

namespace chenglan {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_upper(c);
    }
    return out;
}

bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
    return text.size() >= lower_suffix.size() &&
           ascii_lower(text.substr(text.size() - lower_suffix.size())) == lower_suffix;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::string join_messages(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        append_message(joined, part);
    }
    return joined;
}

std::string then_sentence(std::string_view text, std::string_view more) {
    std::string out(text);
    if (!out.empty() && !more.empty() && !out.ends_with("。") && !out.ends_with("！") &&
        !out.ends_with("？")) {
        out += "。";
    }
    return out += more;
}

void append_message(std::string& joined, std::string_view part) {
    if (part.empty()) {
        return;
    }
    if (!joined.empty()) {
        joined += MESSAGE_SEPARATOR;
    }
    joined += part;
}

} // namespace chenglan
