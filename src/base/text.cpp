/*
 * Works on the bytes of UTF-8 text without a locale. trim_blanks and split_lines return views into
 * the caller's text, which must outlive them; the case, joining and sentence helpers build or
 * extend strings. Both ends of a trim follow one list of blanks, because trailing_blank puts its
 * question to leading_blank.
 */
#include "base/text.h"

namespace chenglan {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The char argument picks the constexpr overload from the header, so this is no recursion.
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
    // The size test must come first, or the subtraction would wrap. Only `text` is lowered, so a
    // suffix with a capital ASCII letter never matches.
    return text.size() >= lower_suffix.size() &&
           ascii_lower(text.substr(text.size() - lower_suffix.size())) == lower_suffix;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Lowering first leaves one range of letters to test: 'B' becomes 'b', and 1 + 10 gives 11.
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

void append_utf8(std::string& out, char32_t cp) {
    // Replaced before the length is chosen, so U+FFFD goes out through the three-byte branch.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Four bits, then six and six: U+3000 gives 0xE3 0x80 0x80.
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

namespace {

// The bytes of the blank that starts `text` (0: none): ASCII white space, and the blanks an input method or
// a copied text brings along (U+00A0 no-break space, U+3000 ideographic space, the other Unicode spaces).
std::size_t leading_blank(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    if (is_ascii_space(text[0])) {
        return 1;
    }
    constexpr std::string_view UNICODE_BLANKS[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (std::string_view blank : UNICODE_BLANKS) {
        if (text.starts_with(blank)) {
            return blank.size();
        }
    }
    return 0;
}

// The bytes of the blank that ends `text` (0: none).
std::size_t trailing_blank(std::string_view text) {
    // Three bytes are the longest blank in the list. The tail must be exactly one blank: for " a"
    // the two-byte tail starts with a blank of length 1, which is not 2, so nothing is cut.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        if (leading_blank(tail) == length) {
            return length;
        }
    }
    return 0;
}

} // namespace

std::string_view trim_blanks(std::string_view text) {
    // Each pass removes one blank, so mixed kinds may follow one another; 0 ends the loop. A text
    // of blanks alone is empty before the second loop starts.
    while (std::size_t n = leading_blank(text)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = trailing_blank(text)) {
        text.remove_suffix(n);
    }
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        // After a final line break `start` equals the size, which find and substr both accept, so
        // "a\n" gives "a" and an empty line, and an empty text gives one empty line. A '\r' stays
        // at the end of its line.
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the top bits 10 and are passed over, so a three-byte character
        // counts once, at its first byte.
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
    // The mark is added only between two non-empty texts; with either one empty, the other comes
    // back unchanged.
    if (!out.empty() && !more.empty() && !out.ends_with("。") && !out.ends_with("！") &&
        !out.ends_with("？")) {
        out += "。";
    }
    return out += more;
}

void append_message(std::string& joined, std::string_view part) {
    // Leaving before the separator is written keeps empty parts from doubling it: "a", "" and "b"
    // join to "a；b".
    if (part.empty()) {
        return;
    }
    if (!joined.empty()) {
        joined += MESSAGE_SEPARATOR;
    }
    joined += part;
}

} // namespace chenglan
