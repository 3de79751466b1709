/*
 * Turns text and doubles into bounded integers, and byte counts into short readable text and back.
 * Parsers return nullopt for text they cannot read, while whole numbers too large for the type
 * saturate. The clamp_int overloads for doubles and text first make an optional whole number, then
 * leave the default and the bounds to the overload that takes one. Nothing here keeps state
 * between calls.
 */
#include "base/numbers.h"

#include "base/text.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

namespace chenglan {

std::optional<long long> parse_whole_number(std::string_view text) {
    text = trim_blanks(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Blank text or a lone sign has no digits; without this check it would read as 0.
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
            // Later digits leave the value here, since the maximum always exceeds the limit tested
            // above. With a minus sign the result is one above the type's minimum, so the negation
            // cannot overflow.
            value = std::numeric_limits<long long>::max();
        } else {
            value = value * 10 + digit;
        }
    }
    return negative ? -value : value;
}

std::optional<long long> read_entry_number(std::string_view text) {
    // Whole numbers go first because a double holds them exactly only up to 2^53.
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
    // Text such as "1-2" or "1e" passes the character check but stops the conversion early;
    // "1e999" overflows to infinity. Both are refused.
    if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    // Casting a double beyond the range of long long is undefined. 9.2e18 lies just below 2^63, so
    // values near the edge saturate too.
    if (value >= 9.2e18) {
        return std::numeric_limits<long long>::max();
    }
    if (value <= -9.2e18) {
        return std::numeric_limits<long long>::min();
    }
    return static_cast<long long>(std::trunc(value));
}

// The default is bounded like a given value, and the maximum is applied last, so it wins if the
// bounds cross.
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
    // NaN and the infinities count as absent and give the default.
    if (std::isfinite(value)) {
        double t = std::trunc(value);
        v = t >= 9.2e18    ? std::numeric_limits<long long>::max()
            : t <= -9.2e18 ? std::numeric_limits<long long>::min()
                           : static_cast<long long>(t);
    }
    return clamp_int(v, default_value, min_value, max_value);
}

// Reals are not read here: "2.5" gives the default, whereas read_entry_number makes 2 of it.
long long clamp_int(std::string_view text, long long default_value, std::optional<long long> min_value,
                    std::optional<long long> max_value) {
    return clamp_int(parse_whole_number(text), default_value, min_value, max_value);
}

// Letters are peeled off the end as the unit and the rest is read as the number. " 1.5 MiB" gives
// "MIB" and "1.5"; the unit shrinks to "M", and 1.5 * 1048576 is 1572864.
std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
    std::string value(trim_blanks(text));
    std::string unit;
    while (!value.empty() &&
           ((value.back() >= 'A' && value.back() <= 'Z') || (value.back() >= 'a' && value.back() <= 'z'))) {
        unit.insert(unit.begin(), static_cast<char>(value.back() >= 'a' ? value.back() - 32 : value.back()));
        value.pop_back();
    }
    value = std::string(trim_blanks(value));
    double scale = 1.0;
    if (!unit.empty()) {
        static const std::pair<std::string_view, double> UNITS[] = {
            {"B", 1.0}, {"K", 1024.0}, {"M", 1048576.0}, {"G", 1073741824.0}};
        std::string_view letters = unit;
        for (std::string_view tail : {"IB", "B"}) {
            // The tail must leave something before it, so a plain "B" stays a unit of its own.
            if (letters.size() > tail.size() && letters.ends_with(tail)) {
                letters.remove_suffix(tail.size());
                break;
            }
        }
        auto found = std::find_if(std::begin(UNITS), std::end(UNITS),
                                  [&](const auto& u) { return u.first == letters; });
        if (found == std::end(UNITS)) {
            return std::nullopt;
        }
        scale = found->second;
    }
    // Signs fail here too, so negative sizes are refused.
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(value.begin(), value.end(), '.') > 1 || value == ".") {
        return std::nullopt;
    }
    // Decimal point independent of the locale: digits read by hand.
    double number = 0.0;
    double fraction = 0.0;
    for (char c : value) {
        if (c == '.') {
            fraction = 1.0;
        } else if (fraction > 0.0) {
            // Each digit after the point weighs a tenth of the one before: "1.25" adds 2 * 0.1,
            // then 5 * 0.01.
            fraction /= 10.0;
            number += (c - '0') * fraction;
        } else {
            number = number * 10.0 + (c - '0');
        }
    }
    const double bytes = number * scale;
    // Just below 2^64, beyond which the cast would be undefined.
    if (bytes >= 1.8e19) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(bytes);
}

std::string byte_size_text(std::uint64_t bytes) {
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // 1000 and more of a unit is written in the next one, so that three digits always do.
    while (unit + 1 < std::size(UNITS) && value >= 999.5) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0) {
        return std::to_string(bytes) + " B";
    }
    // The limits sit where rounding would add a digit: 9.995 with two decimals would print as
    // 10.00. So 1536 bytes become "1.50", then "1.5 KB".
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    // Only fractions are trimmed; a whole "100" keeps its zeros.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text + " " + UNITS[unit];
}

std::string size_change_text(std::uint64_t before, std::uint64_t after) {
    std::string text = byte_size_text(before) + " → " + byte_size_text(after);
    // A percentage of nothing would divide by zero, so only the two sizes are given.
    if (before == 0) {
        return text;
    }
    // Converted before subtracting, since the unsigned difference would wrap when the size shrank.
    const double change =
        (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(before);
    const long long percent = std::llround(change * 100.0);
    // Changes under half a percent also land here: 1000 to 1004 bytes is 0.4, rounded to 0.
    if (percent == 0) {
        return text + "，±0%";
    }
    return text + "，" + (percent < 0 ? "−" : "+") + std::to_string(percent < 0 ? -percent : percent) + "%";
}

} // namespace chenglan
