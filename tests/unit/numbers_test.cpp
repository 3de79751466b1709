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

namespace chenglan {
namespace {

TEST(ByteSizes, ReadAsPeopleWriteThemAndShownInBinaryUnits) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes;
    };
    for (const Case& c :
         {Case{"200K", 204800}, Case{"200k", 204800}, Case{" 200 KB ", 204800}, Case{"200KiB", 204800},
          Case{"1.5M", 1572864}, Case{"1.5m", 1572864}, Case{"2G", 2147483648ULL}, Case{"204800", 204800},
          Case{"1000B", 1000}, Case{"0", 0}, Case{"0.5K", 512}, Case{"", std::nullopt},
          Case{"K", std::nullopt}, Case{"-5K", std::nullopt}, Case{"1.2.3K", std::nullopt},
          Case{"200X", std::nullopt}, Case{"2e3", std::nullopt}, Case{"200 K B", std::nullopt}}) {
        EXPECT_EQ(parse_byte_size(c.text), c.bytes) << c.text;
    }
    struct Shown {
        std::uint64_t bytes;
        const char* text;
    };
    for (const Shown& s : {Shown{0, "0 B"}, Shown{999, "999 B"}, Shown{1000, "0.98 KB"}, Shown{1024, "1 KB"},
                           Shown{42189, "41.2 KB"}, Shown{419840, "410 KB"}, Shown{3355443, "3.2 MB"},
                           Shown{1331439862ULL, "1.24 GB"}, Shown{195035136, "186 MB"}}) {
        EXPECT_EQ(byte_size_text(s.bytes), s.text) << s.bytes;
    }
    EXPECT_EQ(size_change_text(3355443, 419840), "3.2 MB → 410 KB，−87%");
    EXPECT_EQ(size_change_text(1000, 1120), "0.98 KB → 1.09 KB，+12%");
    EXPECT_EQ(size_change_text(2048, 2048), "2 KB → 2 KB，±0%");
    EXPECT_EQ(size_change_text(0, 10), "0 B → 10 B");
}

} // namespace
} // namespace chenglan
