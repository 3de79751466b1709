// Small text helpers over UTF-8 `std::string`s that every floor needs: ASCII case, blanks, lengths in
// characters, and the way several messages are joined into one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

// ASCII letters only: the bytes of multi-byte UTF-8 sequences and every other byte stay as they are, so
// offsets into the text stay aligned and no locale is consulted.
constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// True when `text` ends with `lower_suffix` (given in lower case), ASCII letters compared without case.
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix);

constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit, either case; -1 for any other character.
int hex_digit_value(char c);

// Appends the UTF-8 bytes of one code point; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// `text` without the blanks at both ends: ASCII white space (space, tab, line breaks, vertical tab, form
// feed) and Unicode's spaces (the ideographic space U+3000 that a Chinese input method types, the no-break
// space U+00A0 of a copied text, …). The one rule for every text the program cleans: paths, folders,
// numbers.
std::string_view trim_blanks(std::string_view text);

// Number of Unicode code points in UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Several messages shown as one: the parts joined with the full-width semicolon "；", the way every item
// message and log line lists them; empty parts left out.
inline constexpr std::string_view MESSAGE_SEPARATOR = "；";
std::string join_messages(const std::vector<std::string>& parts);
// The same for parts gathered one by one: `part` appended to `joined`, after the separator when `joined`
// already holds something; an empty part adds nothing.
void append_message(std::string& joined, std::string_view part);
// `text` followed by the sentence `more`, with a "。" between them unless `text` already ends a sentence:
// a status line that ends in a reason ("…（磁盘空间不足）") does not run straight on into what follows.
std::string then_sentence(std::string_view text, std::string_view more);

} // namespace chenglan
