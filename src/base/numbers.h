// Numbers read from settings and entries: whole numbers, reals truncated toward zero, values bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chenglan {

// Reading a setting as a bounded integer. The value may be absent, a whole number, a real number
// (truncated toward zero) or a text (a whole decimal number with optional sign and surrounding blanks).
long long clamp_int(std::optional<long long> value, long long default_value = 0,
                    std::optional<long long> min_value = std::nullopt,
                    std::optional<long long> max_value = std::nullopt);
long long clamp_int(double value, long long default_value = 0,
                    std::optional<long long> min_value = std::nullopt,
                    std::optional<long long> max_value = std::nullopt);
long long clamp_int(std::string_view text, long long default_value = 0,
                    std::optional<long long> min_value = std::nullopt,
                    std::optional<long long> max_value = std::nullopt);
// A whole decimal number with optional sign, blanks around it ignored.
std::optional<long long> parse_whole_number(std::string_view text);
// The reading rule of numeric entries: a whole number as it is, a real number truncated toward zero.
std::optional<long long> read_entry_number(std::string_view text);

// A size in bytes as a person writes it: "200K", "1.5M", "2G" (binary units, the letter in either case,
// an optional "B" or "iB" after it) or plain bytes ("204800"); blanks around it ignored. Fractions of a
// byte are dropped. nullopt for anything else, a negative size included.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);
// A size for people, in binary units with three significant digits: "980 B", "41.2 KB", "3.2 MB",
// "1.24 GB" (trailing zeros of the fraction dropped).
std::string byte_size_text(std::uint64_t bytes);
// What became of a size: "3.2 MB → 410 KB，−87%" ("+12%" when it grew; "±0%" when it stayed).
std::string size_change_text(std::uint64_t before, std::uint64_t after);

} // namespace chenglan
