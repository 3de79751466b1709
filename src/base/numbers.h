// Numbers read from settings and entries: whole numbers, reals truncated toward zero, values bounded.
#pragma once

#include <optional>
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

} // namespace chenglan
