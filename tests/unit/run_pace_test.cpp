/*
 * Checks when a pace is given at all and how speed and remaining time are put into words, with one
 * worked rate and a table of rounding borders.
 */
#include "base/run_pace.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace chenglan;

TEST(RunPace, NothingUntilAFewItemsAndALittleTimeAndNothingAtTheEnd) {
    EXPECT_FALSE(run_pace(PACE_MIN_ITEMS - 1, 100, 30.0)); // too few items
    EXPECT_FALSE(run_pace(50, 100, PACE_MIN_SECONDS / 2)); // too little time
    EXPECT_FALSE(run_pace(100, 100, 30.0));                // all handled
    // Less-than and greater-than are both false for NaN, so a plain "below the minimum" test would
    // let it through.
    EXPECT_FALSE(run_pace(5, 100, std::nan("")));
    std::optional<Pace> pace = run_pace(20, 100, 8.0);
    ASSERT_TRUE(pace);
    // 20 items in 8 s are 2.5 a second; the 80 left need 80 / 2.5 = 32 s.
    EXPECT_DOUBLE_EQ(pace->per_second, 2.5);
    EXPECT_DOUBLE_EQ(pace->seconds_left, 32.0);
}

TEST(RunPace, TextsRoundAsTheyAreRead) {
    struct Case {
        double per_second, seconds_left;
        const char* text;
    };
    // Time is rounded up, in coarser steps as it grows: 41.2 s reads as 42 s, 81 s as 85 s, 601 s
    // as 11 minutes.
    const Case cases[] = {
        {3.24, 0.2, "每秒 3.2 个，约剩 1 秒"},
        {0.05, 41.2, "每秒 0.1 个，约剩 42 秒"},
        {9.96, 59.0, "每秒 10 个，约剩 59 秒"},
        {120.4, 60.0, "每秒 120 个，约剩 1 分"},
        {2, 81.0, "每秒 2.0 个，约剩 1 分 25 秒"},
        {2, 599.0, "每秒 2.0 个，约剩 10 分"},
        {2, 601.0, "每秒 2.0 个，约剩 11 分钟"},
        {2, 3600.0, "每秒 2.0 个，约剩 1 小时"},
        {2, 3 * 3600.0 + 61, "每秒 2.0 个，约剩 3 小时 2 分"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pace_text({c.per_second, c.seconds_left}), c.text) << c.per_second << " " << c.seconds_left;
    }
}
