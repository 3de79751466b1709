// How fast a run goes and how long it still needs, for the window's progress.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace chenglan {

// A rate needs a few items and a little time behind it before it means anything: the first items of a
// run often finish together, and a rate from them would promise far too much.
inline constexpr std::size_t PACE_MIN_ITEMS = 3;
inline constexpr double PACE_MIN_SECONDS = 1.0;

struct Pace {
    double per_second = 0;   // items handled a second, over the whole run so far
    double seconds_left = 0; // what the items left take at that rate
};

// The pace after `processed` of `total` items were handled in `seconds` since the work began; nothing
// before PACE_MIN_ITEMS and PACE_MIN_SECONDS, and nothing once every item is handled.
std::optional<Pace> run_pace(std::size_t processed, std::size_t total, double seconds);

// "每秒 3.2 个，约剩 1 分 20 秒": a rate below 10 with one decimal, whole numbers above; the time left in
// seconds below a minute, minutes and seconds below ten minutes (seconds in fives), then minutes, then
// hours and minutes.
std::string pace_text(const Pace& pace);
// Only the time left: "约剩 1 分 20 秒", for where the whole text has no room.
std::string time_left_text(double seconds_left);

} // namespace chenglan
