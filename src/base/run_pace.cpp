/*
 * Turns a count of handled items and the seconds spent on them into a rate, and the rate into a
 * short Chinese progress text: pace_text words the rate itself and hands the rest to
 * time_left_text.
 */
#include "base/run_pace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace chenglan {

std::optional<Pace> run_pace(std::size_t processed, std::size_t total, double seconds) {
    // The negated comparison also refuses a NaN time; `processed >= total` keeps the unsigned
    // subtraction below from wrapping.
    if (processed < PACE_MIN_ITEMS || processed >= total || !(seconds >= PACE_MIN_SECONDS)) {
        return std::nullopt;
    }
    Pace pace;
    pace.per_second = static_cast<double>(processed) / seconds;
    pace.seconds_left = static_cast<double>(total - processed) / pace.per_second;
    return pace;
}

std::string time_left_text(double seconds_left) {
    const long long s = std::max(1LL, std::llround(std::ceil(seconds_left)));
    if (s < 60) {
        return "约剩 " + std::to_string(s) + " 秒";
    }
    if (s < 600) {
        // Seconds in fives: a figure that changes at every item reads as noise.
        const long long rounded = (s + 4) / 5 * 5;
        // 61 seconds become 65, "1 分 5 秒"; 599 become 600, so the seconds fall away and "10 分" is
        // left.
        const long long minutes = rounded / 60, rest = rounded % 60;
        return "约剩 " + std::to_string(minutes) + " 分" +
               (rest > 0 ? " " + std::to_string(rest) + " 秒" : "");
    }
    // Rounded up, so 3541 seconds already make 60 minutes and read "1 小时".
    const long long minutes = (s + 59) / 60;
    if (minutes < 60) {
        return "约剩 " + std::to_string(minutes) + " 分钟";
    }
    return "约剩 " + std::to_string(minutes / 60) + " 小时" +
           (minutes % 60 > 0 ? " " + std::to_string(minutes % 60) + " 分" : "");
}

std::string pace_text(const Pace& pace) {
    char rate[32];
    // With one decimal 9.97 would print as "10.0", so whole numbers start here.
    if (pace.per_second < 9.95) {
        std::snprintf(rate, sizeof rate, "%.1f", pace.per_second);
    } else {
        std::snprintf(rate, sizeof rate, "%.0f", pace.per_second);
    }
    return std::string("每秒 ") + rate + " 个，" + time_left_text(pace.seconds_left);
}

} // namespace chenglan
