#include "base/job_types.h"
#include "image_input/svg_payload.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace chenglan {
namespace {

using chenglan::testing::message_of;

using testing::data_file;
using testing::ScratchDir;
using testing::write_bytes;

constexpr const char* NO_SVG_TAG = "选中的文件扩展名是 SVG，但内容里没有 <svg> 标签。";

std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The viewBox attribute of the first element carrying one.
std::string view_box_of(const std::string& xml) {
    std::size_t at = xml.find("viewBox=\"");
    if (at == std::string::npos) {
        return "(none)";
    }
    at += 9;
    return xml.substr(at, xml.find('"', at) - at);
}

TEST(ReadFileBytes, SvgzIsUnpackedMemberByMemberAndAnythingElseStaysAsRead) {
    ScratchDir dir;
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"/>)";
    const std::string gz = gzip_compress(svg);
    std::string bad_crc = gz;
    bad_crc[bad_crc.size() - 6] ^= 0x55;
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"plain-text-named.svgz", svg, svg},
        {"upper.SVGZ", gz, svg},
        {"padded.svgz", gz + std::string(7, '\0'), svg},
        {"two-then-padding.svgz", gz + std::string(3, '\0') + gz, svg + svg},
        {"foreign-data-after-member.svgz", gz + "junk", gz + "junk"},
        {"truncated.svgz", gz.substr(0, gz.size() - 3), gz.substr(0, gz.size() - 3)},
        {"bad-crc.svgz", bad_crc, bad_crc},
        {"empty.svgz", "", ""},
        {"empty-member.svgz", gzip_compress(""), ""},
        {"gzip-named.svg", gz, gz},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        write_bytes(path, c.content);
        EXPECT_EQ(read_file_bytes(path), c.expected) << c.name;
    }
    // Two members written by the gzip program itself.
    EXPECT_EQ(read_file_bytes(data_file("two-members.svgz")),
              R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="10">)"
              R"(<rect width="30" height="10" fill="#0f0"/></svg>)");
    EXPECT_THROW(read_file_bytes(dir.file("missing.svg")), std::exception);
}

TEST(ExtractSvgBytes, PayloadCases) {
    const std::string doc = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect/></svg>)";
    const std::string b64 = "PHN2Zz48L3N2Zz4="; // "<svg></svg>"
    struct Case {
        const char* name;
        std::string raw;
        std::string expected;
    } cases[] = {
        {"xml as is", "\n\t<?xml version='1.0' encoding='latin1'?><svg/>",
         "\n\t<?xml version='1.0' encoding='latin1'?><svg/>"},
        {"600 spaces then <svg", std::string(600, ' ') + "<SVG/>", std::string(600, ' ') + "<SVG/>"},
        {"svg in a note", "Note: " + doc + " end", "Note: " + doc + " end"},
        {"svg too late for the sniff", std::string(5000, 'x') + doc + "tail", doc},
        {"first <svg to last </svg>", std::string(5000, 'x') + "<svg a></SVG> <Svg b></svg>!",
         "<svg a></SVG> <Svg b></svg>"},
        {"data URI, marker in capitals",
         std::string(5000, 'x') + "DATA:IMAGE/SVG+XML;BASE64,  " + b64 + " \n", "<svg></svg>"},
        {"data URI with line breaks and quotes", "url(\"data:image/svg+xml;base64,PHN2\nZz48L3N2Zz4=\")",
         "<svg></svg>"},
        {"data URI decoding to nothing", "x data:image/svg+xml;base64,", ""},
        {"data URI then non-ASCII: the slice follows",
         std::string(5000, 'x') + "data:image/svg+xml;base64," + b64 + " é <svg>é</svg>", "<svg>é</svg>"},
        {"UTF-8 decoding wins over latin-1", std::string(5000, 'x') + "<svg>\xE9</svg>", "<svg></svg>"},
        {"invalid UTF-8 dropped",
         std::string(5000, 'x') + "<svg>\xE2\x82"
                                  "A\xFF</svg>",
         "<svg>A</svg>"},
        {"UTF-16LE without mark", utf16le(std::string(3000, 'x') + "<svg>z</svg>"), "<svg>z</svg>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_svg_bytes(c.raw), c.expected) << c.name;
    }

    const std::string utf16 = extract_svg_bytes(testing::read_bytes(data_file("utf16-with-bom.svg")));
    EXPECT_EQ(utf16, R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">)"
                     R"(<rect width="40" height="20" fill="#00f"/></svg>)");

    EXPECT_EQ(message_of([] { extract_svg_bytes(""); }), "文件为空。");
    for (std::string raw : {std::string("just text"), std::string(5000, 'x') + "<svg> never closed",
                            std::string(5000, 'x') + "</svg> before <svg", utf16le("hello <svg> only")}) {
        EXPECT_EQ(message_of([&] { extract_svg_bytes(raw); }), NO_SVG_TAG) << raw.substr(raw.size() - 12);
    }
}

TEST(ExtractSvgBytes, EmptySvgzFailsAsEmpty) {
    ScratchDir dir;
    const std::string path = dir.file("nothing.svgz");
    write_bytes(path, gzip_compress(""));
    EXPECT_EQ(message_of([&] { extract_svg_bytes(read_file_bytes(path)); }), "文件为空。");
}

TEST(DecodeBase64Lenient, Table) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"Y\nW\"J]j", "abc"},       // outside the alphabet: skipped
        {"YQ==ignored after", "a"}, // ends at the completing "="
        {"=Y=Q==", "a"},            // "=" that completes nothing is skipped
        {"YW=J=", "ab"},            // a data character between resets the padding count
        {"Y-W_Jj", "abc"},          // URL-safe characters are not in the alphabet
        {"YQ", std::nullopt},       // last group incomplete
        {"Y", std::nullopt},
        {"YWJjZ", std::nullopt},
        {"YWJj\xC3\xA9", std::nullopt}, // non-ASCII
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_base64_lenient(c.in), c.out) << c.in;
    }
}

TEST(SvgNumbers, SyntaxTable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::vector<double> numbers;
    } cases[] = {
        {"50%", {50}},        {"2e3px", {2000}},
        {"5.", {5}},          {"1.5.5", {1.5, 0.5}},
        {"10-20", {10, -20}}, {"-.5E+2", {-50}},
        {"+-3", {-3}},        {"4e", {4}},
        {"1e+", {1}},         {"M0,0L100 50", {0, 0, 100, 50}},
        {"abc", {}},          {"1e999 -1e999", {inf, -inf}},
        {"1e-999", {0}},      {"007.250", {7.25}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(svg_numbers(c.text), c.numbers) << c.text;
    }
    EXPECT_EQ(parse_svg_length(std::string_view("  12.5px 3")), 12.5);
    EXPECT_EQ(parse_svg_length(std::string_view("auto")), std::nullopt);
    EXPECT_EQ(parse_svg_length(std::nullopt), std::nullopt);
}

TEST(SvgLocalName, Table) {
    EXPECT_EQ(svg_local_name("{http://www.w3.org/2000/svg}rect"), "rect");
    EXPECT_EQ(svg_local_name("svg:rect"), "rect");
    EXPECT_EQ(svg_local_name("rect"), "rect");
    EXPECT_EQ(svg_local_name("Rect"), "Rect");
}

std::optional<SvgBounds> bounds(std::string_view body) {
    return svg_collect_bounds(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:o="urn:other">)" +
                              std::string(body) + "</svg>");
}

TEST(SvgCollectBounds, PointsPerElementKind) {
    struct Case {
        const char* body;
        std::optional<SvgBounds> expected;
    } cases[] = {
        {R"(<path d="M 0 0 L 100 50"/>)", SvgBounds{0, 0, 100, 50}},
        {R"(<path d="M1 2 l 3 4 9"/>)", SvgBounds{1, 2, 3, 4}}, // five numbers, two points
        {R"(<polygon points="5,5 -5,8 2,-1"/>)", SvgBounds{-5, -1, 5, 8}},
        {R"(<rect x="10" y="20" width="50%" height="5em"/>)", SvgBounds{10, 20, 60, 25}},
        {R"(<rect width="4" height="3"/>)", SvgBounds{0, 0, 4, 3}},
        {R"(<circle cx="10" cy="10" r="5"/>)", SvgBounds{5, 5, 15, 15}},
        {R"(<circle cx="10" cy="10"/><line x2="1" y2="1"/>)", SvgBounds{0, 0, 10, 10}}, // no r: centre twice
        {R"(<ellipse cx="0" cy="0" rx="4" ry="2"/>)", SvgBounds{-4, -2, 4, 2}},
        {R"(<line x1="1" y1="2" x2="3" y2="9"/>)", SvgBounds{1, 2, 3, 9}},
        {R"(<text x="10 20" y="5">a</text><line x1="10" y1="0" x2="10" y2="5"/>)", SvgBounds{10, 0, 20, 5}},
        {R"(<use x="7"/><use y="9"/>)", SvgBounds{0, 0, 7, 9}},
        {R"(<defs><o:rect width="8" height="8"/></defs>)", SvgBounds{0, 0, 8, 8}}, // any namespace, any depth
        {R"(<path d="M 1e999 0 L 5 5 L 0 0"/>)", SvgBounds{0, 0, 5, 5}},           // infinite point dropped
        {R"(<line x1="0" y1="3" x2="50" y2="3"/>)", std::nullopt},                 // horizontal only
        {R"(<circle r="0"/>)", std::nullopt},
        {R"x(<g transform="scale(9)"><foo x="1" y="1"/></g>)x", std::nullopt},
        {R"(<path d="M -1e308 0 L 1e308 1"/>)", std::nullopt}, // extent beyond a double
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bounds(c.body), c.expected) << c.body;
    }
    EXPECT_EQ(svg_collect_bounds("<svg><rect width='1' height='1'></svg>"), std::nullopt);
    EXPECT_EQ(svg_collect_bounds("<svg><bad:rect width='1' height='1'/></svg>"), std::nullopt);
    EXPECT_EQ(svg_collect_bounds(""), std::nullopt);
}

TEST(FormatViewboxNumber, ThreeDecimalsTiesToEven) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0625, "0.062"},
        {0.1875, "0.188"},
        {-0.0625, "-0.062"},
        {-3, "-3.000"},
        {106, "106.000"},
        {2.0004, "2.000"},
        {1234567.8915, "1234567.891"}, // 1234567.8915 is just below the
                                       // tie
        {0.0005, "0.001"},             // 0.0005 is just above the tie as a double
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_viewbox_number(c.value), c.text) << c.value;
    }
}

TEST(RepairSvgViewbox, WorkedExamplesAndWhatStaysUnchanged) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string content;
        const char* view_box;
    } cases[] = {
        {"path.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M 0 0 L 100 50"/></svg>)",
         "-3.000 -2.000 106.000 54.000"},
        {"square.svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="7" viewBox="500 500 1 1" )"
         R"(preserveAspectRatio="none"><rect x="10" y="10" width="10" height="10"/></svg>)",
         "8.000 8.000 14.000 14.000"},
        {"compressed.svgz",
         gzip_compress(R"(<svg xmlns="http://www.w3.org/2000/svg"><rect x="10" y="10" )"
                       R"(width="10" height="10"/></svg>)"),
         "8.000 8.000 14.000 14.000"},
        {"prefixed-root.svg",
         R"(<s:svg xmlns:s="http://www.w3.org/2000/svg"><s:rect x="10" y="10" width="10" height="10"/></s:svg>)",
         "8.000 8.000 14.000 14.000"},
        {"wrapped.svg", "<html><body><svg><rect x='10' y='10' width='10' height='10'/></svg></body></html>",
         "8.000 8.000 14.000 14.000"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        write_bytes(path, c.content);
        const std::string repaired = repair_svg_viewbox_bytes(path);
        EXPECT_EQ(view_box_of(repaired), c.view_box) << c.name;
        EXPECT_EQ(repaired.rfind(R"(<?xml version="1.0" encoding="UTF-8"?>)", 0), 0u) << c.name;
        EXPECT_EQ(svg_collect_bounds(repaired), svg_collect_bounds(extract_svg_bytes(read_file_bytes(path))))
            << c.name << ": the drawing itself is unchanged";
    }
    const std::string square = repair_svg_viewbox_bytes(dir.file("square.svg"));
    EXPECT_NE(square.find(R"(width="9")"), std::string::npos);
    EXPECT_NE(square.find(R"(height="7")"), std::string::npos);
    EXPECT_NE(square.find(R"(preserveAspectRatio="none")"), std::string::npos);
    EXPECT_EQ(square.find("500 500"), std::string::npos);
    const std::string prefixed = repair_svg_viewbox_bytes(dir.file("prefixed-root.svg"));
    EXPECT_NE(prefixed.find(R"(xmlns:s="http://www.w3.org/2000/svg")"), std::string::npos);
}

TEST(RepairSvgViewbox, Failures) {
    ScratchDir dir;
    auto repair_message = [&](const std::string& name, const std::string& content) {
        const std::string path = dir.file(name);
        write_bytes(path, content);
        return message_of([&] { repair_svg_viewbox_bytes(path); });
    };
    EXPECT_EQ(repair_message("h.svg", R"(<svg><line x1="0" y1="3" x2="50" y2="3"/></svg>)"),
              "未能从 SVG 中推断出图形边界。");
    EXPECT_EQ(repair_message("empty.svg", ""), "文件为空。");
    EXPECT_EQ(repair_message("none.svg", "plain words"), NO_SVG_TAG);
    const std::string undeclared =
        repair_message("prefix.svg", R"(<svg><x:rect width="4" height="4"/></svg>)");
    EXPECT_EQ(undeclared.rfind("SVG XML 解析失败：", 0), 0u) << undeclared;
    EXPECT_GT(undeclared.size(), std::string("SVG XML 解析失败：").size()) << "the parser's message follows";
    const std::string broken = repair_message("broken.svg", R"(<svg><rect width="4" height="4"></svg>)");
    EXPECT_EQ(broken.rfind("SVG XML 解析失败：", 0), 0u) << broken;
    EXPECT_EQ(message_of([&] { repair_svg_viewbox_bytes(dir.file("missing.svg")); }).empty(), false);
}

TEST(RepairSvgViewbox, EntitiesAreNeitherLoadedNorMultiplied) {
    ScratchDir dir;
    // An external entity must not pull a local file into the document.
    const std::string secret = dir.file("secret.txt");
    write_bytes(secret, "TOPSECRET");
    const std::string xxe = R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY e SYSTEM "file://)" + secret +
                            R"(">]><svg xmlns="http://www.w3.org/2000/svg"><rect width="5" height="5"/>)"
                            R"(<text x="1" y="1">&e;</text></svg>)";
    const std::string xxe_path = dir.file("xxe.svg");
    write_bytes(xxe_path, xxe);
    std::string result;
    try {
        result = repair_svg_viewbox_bytes(xxe_path);
    } catch (const std::exception& e) {
        result = e.what();
    }
    EXPECT_EQ(result.find("TOPSECRET"), std::string::npos);

    // A billion-laughs document ends quickly, in failure or with a document no larger than its input.
    std::string lol = R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY l0 "lollollollollol">)";
    for (int i = 1; i <= 9; ++i) {
        lol += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) {
            lol += "&l" + std::to_string(i - 1) + ";";
        }
        lol += "\">";
    }
    lol +=
        R"(]><svg xmlns="http://www.w3.org/2000/svg"><rect width="5" height="5" x="&l9;"/><text>&l9;</text></svg>)";
    const std::string lol_path = dir.file("lol.svg");
    write_bytes(lol_path, lol);
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    try {
        out = repair_svg_viewbox_bytes(lol_path);
    } catch (const std::exception& e) {
        out = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_LT(out.size(), lol.size() + 200);
    EXPECT_FALSE(svg_collect_bounds(lol).has_value() && svg_collect_bounds(lol)->max_x > 5);
}

} // namespace
} // namespace chenglan
