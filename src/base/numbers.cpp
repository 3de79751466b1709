#include "base/numbers.h"

#include "base/text.h"

#include <glib.h>

#include <cmath>
#include <limits>
#include <string>

namespace chenglan {

std::optional<long long> parse_whole_number(std::string_view text) {
    text = trim_blanks(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        int digit = c - '0';
        // Saturate: a number too large for 64 bits is still a number, and every caller bounds it.
        if (value > (std::numeric_limits<long long>::max() - digit) / 10) {
            value = std::numeric_limits<long long>::max();
        } else {
            value = value * 10 + digit;
        }
    }
    return negative ? -value : value;
}

std::optional<long long> read_entry_number(std::string_view text) {
    if (auto whole = parse_whole_number(text)) {
        return whole;
    }
    std::string trimmed(trim_blanks(text));
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // A real number in plain or exponent form; hexadecimal, "inf" and "nan" are not numbers here.
    for (char c : trimmed) {
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) {
            return std::nullopt;
        }
    }
    // The C locale's decimal point, whatever locale the toolkit has switched the process to.
    gchar* end = nullptr;
    double value = g_ascii_strtod(trimmed.c_str(), &end);
    if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    if (value >= 9.2e18) {
        return std::numeric_limits<long long>::max();
    }
    if (value <= -9.2e18) {
        return std::numeric_limits<long long>::min();
    }
    return static_cast<long long>(std::trunc(value));
}

long long clamp_int(std::optional<long long> value, long long default_value,
                    std::optional<long long> min_value, std::optional<long long> max_value) {
    long long v = value.value_or(default_value);
    if (min_value && v < *min_value) {
        v = *min_value;
    }
    if (max_value && v > *max_value) {
        v = *max_value;
    }
    return v;
}

long long clamp_int(double value, long long default_value, std::optional<long long> min_value,
                    std::optional<long long> max_value) {
    std::optional<long long> v;
    if (std::isfinite(value)) {
        double t = std::trunc(value);
        v = t >= 9.2e18    ? std::numeric_limits<long long>::max()
            : t <= -9.2e18 ? std::numeric_limits<long long>::min()
                           : static_cast<long long>(t);
    }
    return clamp_int(v, default_value, min_value, max_value);
}

long long clamp_int(std::string_view text, long long default_value, std::optional<long long> min_value,
                    std::optional<long long> max_value) {
    return clamp_int(parse_whole_number(text), default_value, min_value, max_value);
}

} // namespace chenglan
