/*
 * Checks the text helpers on UTF-8 input: ASCII case, trimming, line splitting, code point
 * encoding and the joining of messages. Most tests run a table of input and expected output, and
 * the rows sit at the borders where a byte-wise helper could damage a multi-byte character or drop
 * an empty part.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chenglan {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChangeAndUtf8StaysWhole) {
    // The last row passes its length, 4, so the NUL and the lone lead byte 0xC3 stay in the text;
    // the literal alone would end after `a`.
    struct Case {
        std::string text, lower, upper;
    } cases[] = {
        {"Photo.JPG", "photo.jpg", "PHOTO.JPG"},
        {"照片ÄÖ.SvgZ", "照片ÄÖ.svgz", "照片ÄÖ.SVGZ"}, // multi-byte letters keep their bytes
        {"[@Z`z{]", "[@z`z{]", "[@Z`Z{]"},             // the neighbours of the letter ranges stay
        {std::string("a\0B\xC3", 4), std::string("a\0b\xC3", 4), std::string("A\0B\xC3", 4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(ascii_upper(c.text), c.upper) << c.text;
    }
    EXPECT_TRUE(ends_with_ascii_ci("图.SVGZ", ".svgz"));
    EXPECT_TRUE(ends_with_ascii_ci(".svgz", ".svgz"));
    // The text is one byte shorter than the suffix, so the answer must be no without looking
    // before its start.
    EXPECT_FALSE(ends_with_ascii_ci("svgz", ".svgz"));
    EXPECT_FALSE(ends_with_ascii_ci("a.svg", ".svgz"));
}

TEST(TrimBlanks, WhiteSpaceOfEveryKindAtBothEndsOnly) {
    EXPECT_EQ(trim_blanks(" \t\r\n\v\f 7 7 \n"), "7 7");
    EXPECT_EQ(trim_blanks("\u3000全角 空格\u3000"), "全角 空格")
        << "the ideographic space of an input method";
    EXPECT_EQ(trim_blanks("\u00A0/home/照片\u00A0\u2003 "), "/home/照片") << "no-break and em spaces";
    EXPECT_EQ(trim_blanks("a\u3000b"), "a\u3000b") << "only at the ends";
    EXPECT_EQ(trim_blanks("图"), "图") << "a character whose last byte looks like no blank stays";
    EXPECT_EQ(trim_blanks(" \t\u3000 "), "");
    // Two characters of three bytes and one letter: seven bytes, three code points.
    EXPECT_EQ(utf8_length("照片a"), 3u);
}

TEST(SplitLines, EveryBreakEndsALineAndNothingIsLost) {
    using Lines = std::vector<std::string_view>;
    // A text with n line feeds gives n + 1 lines, so even the empty text has one. A carriage
    // return breaks nothing and stays in its line.
    const std::pair<std::string_view, Lines> cases[] = {
        {"", {""}},         {"one", {"one"}},         {"a\nb", {"a", "b"}},
        {"a\n", {"a", ""}}, {"\n\na", {"", "", "a"}}, {"a\r\nb\r", {"a\r", "b\r"}},
    };
    for (const auto& [text, lines] : cases) {
        EXPECT_EQ(split_lines(text), lines) << text;
    }
}

TEST(Utf8, CodePointsEncodeAndInvalidOnesBecomeTheReplacementCharacter) {
    // One code point for each encoded length from one to four bytes, then a surrogate and the
    // first value past 0x10FFFF.
    const std::pair<char32_t, std::string> cases[] = {
        {U'A', "A"}, {0xE9, "é"}, {0x6F22, "漢"}, {0x1F600, "😀"}, {0xD800, "\uFFFD"}, {0x110000, "\uFFFD"},
    };
    for (const auto& [code_point, utf8] : cases) {
        // Not empty at the start, to show that bytes are appended and not assigned.
        std::string out = "x";
        append_utf8(out, code_point);
        EXPECT_EQ(out, "x" + utf8) << static_cast<unsigned long>(code_point);
    }
    std::string digits;
    // `/` and `:` border the digits, `@` comes just before `A`, and `g` and `G` just after the
    // last hex letters.
    for (char c : std::string("09afAFg/:@G ")) {
        digits += std::to_string(hex_digit_value(c)) + " ";
    }
    EXPECT_EQ(digits, "0 9 10 15 10 15 -1 -1 -1 -1 -1 -1 ");
}

TEST(Messages, PartsJoinedByAFullWidthSemicolon) {
    EXPECT_EQ(join_messages({"url模式：失败", "原始字节模式：失败"}), "url模式：失败；原始字节模式：失败");
    EXPECT_EQ(join_messages({"一"}), "一");
    EXPECT_EQ(join_messages({"", "一", "", "二"}), "一；二") << "an empty part says nothing";
    EXPECT_EQ(join_messages({}), "");
    std::string said;
    // The separator may come only between two parts that say something, so neither the leading nor
    // the middle empty line adds one.
    for (const char* line : {"", "坏的 ZIP", "", "第二行"}) {
        append_message(said, line);
    }
    EXPECT_EQ(said, "坏的 ZIP；第二行");
}

TEST(Messages, WhatFollowsAStatusIsItsOwnSentence) {
    const std::string totals = "共 1.2 MB → 300 KB";
    EXPECT_EQ(then_sentence("全部转换完成。", totals), "全部转换完成。共 1.2 MB → 300 KB");
    // This status ends in a bracket, so a full stop is put before the totals; the one above
    // already ends in one and gets no second.
    EXPECT_EQ(
        then_sentence("完成，有 1 个错误。错误报告写入失败：/o/convert_errors.txt（磁盘空间不足）", totals),
        "完成，有 1 个错误。错误报告写入失败：/o/convert_errors.txt（磁盘空间不足）。共 1.2 MB → 300 KB");
    EXPECT_EQ(then_sentence("", totals), totals);
    EXPECT_EQ(then_sentence("已停止。", ""), "已停止。");
}

} // namespace
} // namespace chenglan
