// How many files a run handles at once: the count recommended for this machine, or one that was chosen.
// The front ends have their own words for the choice (the window's box, the command line's "-j").
#pragma once

#include <optional>

namespace chenglan {

inline constexpr int MAX_WORKERS = 32;
// The count of a run nobody chose for, and of the recommendation where the processors are unknown.
inline constexpr int DEFAULT_WORKERS = 4;

struct Workers {
    std::optional<int> count; // nullopt: the recommendation

    // The count for a machine of `cpu_count` processors (nullopt: unknown): the recommendation is one per
    // processor between 2 and 8; a chosen count is brought into 1 to MAX_WORKERS.
    int resolve(std::optional<unsigned> cpu_count) const;
    // The same for this machine.
    int resolve() const;
};

} // namespace chenglan
