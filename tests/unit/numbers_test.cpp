#include "base/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace chenglan {
namespace {

TEST(ClampInt, ReadsAndBoundsEveryKindOfValue) {
    // Worker count: default 4, bounds 1 to 32.
    EXPECT_EQ(clamp_int(std::string_view("16"), 4, 1, 32), 16);
    EXPECT_EQ(clamp_int(std::string_view("abc"), 4, 1, 32), 4);
    EXPECT_EQ(clamp_int(std::string_view(""), 4, 1, 32), 4);
    EXPECT_EQ(clamp_int(std::string_view(" 7 "), 4, 1, 32), 7);
    EXPECT_EQ(clamp_int(std::string_view("\t+7\n"), 4, 1, 32), 7);
    EXPECT_EQ(clamp_int(std::string_view("7.5"), 4, 1, 32), 4);
    EXPECT_EQ(clamp_int(std::string_view("."), 4, 1, 32), 4);
    EXPECT_EQ(clamp_int(std::string_view("-"), 4, 1, 32), 4);
    EXPECT_EQ(clamp_int(std::string_view("7 7"), 4, 1, 32), 4);
    EXPECT_EQ(clamp_int(std::string_view("-3"), 4, 1, 32), 1);
    EXPECT_EQ(clamp_int(std::string_view("99999999999999999999999"), 4, 1, 32), 32);
    // JPEG quality: default 95, bounds 1 to 100; the default itself is bounded.
    EXPECT_EQ(clamp_int(std::optional<long long>(0), 95, 1, 100), 1);
    EXPECT_EQ(clamp_int(std::optional<long long>(250), 95, 1, 100), 100);
    EXPECT_EQ(clamp_int(std::nullopt, 95, 1, 100), 95);
    EXPECT_EQ(clamp_int(std::nullopt, 500, 1, 100), 100);
    // Longer-side limit: default 0, lower bound 0, no upper bound.
    EXPECT_EQ(clamp_int(std::optional<long long>(-5), 0, 0), 0);
    EXPECT_EQ(clamp_int(12.9, 0, 0), 12);
    EXPECT_EQ(clamp_int(-12.9), -12);
    EXPECT_EQ(clamp_int(std::optional<long long>(100000), 0, 0), 100000);
    EXPECT_EQ(clamp_int(std::numeric_limits<double>::quiet_NaN(), 95, 1, 100), 95);
    EXPECT_EQ(clamp_int(std::numeric_limits<double>::infinity(), 95, 1, 100), 95);
    EXPECT_EQ(clamp_int(-std::numeric_limits<double>::infinity(), 7), 7);
    EXPECT_EQ(clamp_int(1e300, 0, 0, 100), 100);
    // A lower bound above the upper bound: the upper one is applied last.
    EXPECT_EQ(clamp_int(std::optional<long long>(5), 0, 10, 3), 3);
}

TEST(ReadEntryNumber, WholeAndRealNumbersTruncatedTowardZero) {
    const std::pair<const char*, std::optional<long long>> cases[] = {
        {"800.7", 800},
        {"-5", -5},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {" 85.9 ", 85},
        {"-12.9", -12},
        {"5.", 5},
        {".5", 0},
        {"1e3", 1000},
        {"1.5.5", std::nullopt},
        {"12px", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {"1e400", std::nullopt},
        {"+7", 7},
        {"١٢", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(read_entry_number(text), expected) << '"' << text << '"';
    }
}

TEST(ReadEntryNumber, DecimalPointDoesNotDependOnTheLocale) {
    // The toolkit switches the process to the user's locale; a German one writes "85,9".
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no German locale installed";
    }
    std::optional<long long> got = read_entry_number("85.9");
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(got, 85);
}

} // namespace
} // namespace chenglan
