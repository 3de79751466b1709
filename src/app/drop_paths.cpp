/*
 * Splits a dropped text into paths by one left-to-right scan over a single index. split_tcl_list
 * picks the reading of each item from its first character: a brace group is copied raw, while
 * quoted items and bare words hand each backslash to substitute_backslash, which appends the
 * result and says where to resume. A malformed item abandons the whole scan with nullopt, so items
 * already collected are dropped. parse_drop_paths then falls back to the unsplit text.
 */
#include "app/drop_paths.h"

#include "base/text.h"

namespace chenglan {

namespace {

// One backslash sequence starting at text[pos] == '\\'; appends its value and returns the index after it.
std::size_t substitute_backslash(std::string_view text, std::size_t pos, std::string& out) {
    std::size_t i = pos + 1;
    if (i >= text.size()) {
        out.push_back('\\');
        return i;
    }
    char c = text[i];
    // Reads digits from i + 1, as i still stands on the letter. The cap leaves later digits as
    // plain text: "\x412" gives 0x41, "A", and then an ordinary "2".
    auto read_hex = [&](std::size_t max_digits) {
        unsigned long value = 0;
        std::size_t digits = 0;
        while (digits < max_digits && i + 1 + digits < text.size() &&
               hex_digit_value(text[i + 1 + digits]) >= 0) {
            value = value * 16 + static_cast<unsigned long>(hex_digit_value(text[i + 1 + digits]));
            ++digits;
        }
        return std::pair{value, digits};
    };
    switch (c) {
    case 'a':
        out.push_back('\a');
        return i + 1;
    case 'b':
        out.push_back('\b');
        return i + 1;
    case 'f':
        out.push_back('\f');
        return i + 1;
    case 'n':
        out.push_back('\n');
        return i + 1;
    case 'r':
        out.push_back('\r');
        return i + 1;
    case 't':
        out.push_back('\t');
        return i + 1;
    case 'v':
        out.push_back('\v');
        return i + 1;
    case 'x':
    case 'u':
    case 'U': {
        auto [value, digits] = read_hex(c == 'x' ? 2 : c == 'u' ? 4 : 8);
        if (digits == 0) {
            out.push_back(c); // "\x" without digits is the letter itself
            return i + 1;
        }
        append_utf8(out, static_cast<char32_t>(value));
        return i + 1 + digits;
    }
    case '\n': {
        // Backslash, line break and the blanks after it become one space.
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        // This space goes into the item and does not end it, because the callers look for
        // separators only in the source text.
        out.push_back(' ');
        return i;
    }
    default:
        break;
    }
    // Octal digits start at i itself, with no letter before them, so the result is i + digits.
    // "\101" is 1*64 + 0*8 + 1 = 65, "A"; the mask cuts "\777" from 511 to 255.
    if (c >= '0' && c <= '7') {
        unsigned value = 0;
        std::size_t digits = 0;
        while (digits < 3 && i + digits < text.size() && text[i + digits] >= '0' && text[i + digits] <= '7') {
            value = value * 8 + static_cast<unsigned>(text[i + digits] - '0');
            ++digits;
        }
        append_utf8(out, static_cast<char32_t>(value & 0xFF));
        return i + digits;
    }
    // Any other character stands for itself; a multi-byte UTF-8 character is copied whole.
    out.push_back(c);
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
        out.push_back(text[i]);
        ++i;
    }
    return i;
}

} // namespace

// Blank text gives an empty list, not nullopt, while "{}" and "\"\"" each give one empty item.
std::optional<std::vector<std::string>> split_tcl_list(std::string_view text) {
    std::vector<std::string> items;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (true) {
        while (i < n && is_ascii_space(text[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string item;
        if (text[i] == '{') {
            // Braces: taken literally up to the matching brace; a backslash only protects the next
            // character from counting as a brace.
            int depth = 1;
            std::size_t start = ++i;
            while (i < n && depth > 0) {
                if (text[i] == '\\' && i + 1 < n) {
                    i += 2;
                    continue;
                }
                if (text[i] == '{') {
                    ++depth;
                } else if (text[i] == '}') {
                    --depth;
                }
                ++i;
            }
            if (depth > 0) {
                return std::nullopt;
            }
            // i is already past the closing brace, hence the - 1. For "{a b}" start is 1 and i is
            // 5, so three characters are taken.
            item.assign(text.substr(start, i - 1 - start));
            if (i < n && !is_ascii_space(text[i])) {
                return std::nullopt;
            }
        } else if (text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                if (text[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (text[i] == '\\') {
                    i = substitute_backslash(text, i, item);
                } else {
                    item.push_back(text[i++]);
                }
            }
            if (!closed || (i < n && !is_ascii_space(text[i]))) {
                return std::nullopt;
            }
        } else {
            while (i < n && !is_ascii_space(text[i])) {
                if (text[i] == '\\') {
                    i = substitute_backslash(text, i, item);
                } else {
                    item.push_back(text[i++]);
                }
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<std::string> parse_drop_paths(std::string_view text) {
    // This tests whether the split succeeded, not whether it found items, so blank text gives no
    // paths.
    if (auto items = split_tcl_list(text)) {
        return *std::move(items);
    }
    return {std::string(text)};
}

} // namespace chenglan
