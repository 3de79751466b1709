/*
 * Checks how SVG input is handled on its way to a renderer: read_file_bytes loads a file and
 * unpacks SVGZ, extract_svg_bytes finds the drawing in the text around it, and the viewBox repair
 * measures the shapes and writes a new frame. Further tests cover entity expansion, declared
 * canvas size and the files a drawing refers to. Tables of cases are run in loops that stream a
 * name or the input, so a failure shows which row broke. message_of turns a thrown error into its
 * text and gives "(no failure)" otherwise, which lets user-visible messages be compared exactly.
 */
#include "base/job_types.h"
#include "image_input/svg_limits.h"
#include "image_input/svg_payload.h"
#include "image_input/svg_text.h"
#include "image_input/svg_viewbox.h"
#include "image_input/svg_xml.h"
#include "image_input/svgz.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

namespace chenglan {
namespace {

using chenglan::testing::message_of;

using testing::data_file;
using testing::ScratchDir;
using testing::utf16le;
using testing::write_bytes;

// Shared by the extraction and repair tests, since the repair of a file passes on the extractor's
// message unchanged.
constexpr const char* NO_SVG_TAG = "选中的文件扩展名是 SVG，但内容里没有 <svg> 标签。";

// The viewBox attribute of the first element carrying one.
std::string view_box_of(const std::string& xml) {
    // Only the double-quoted form is found. A document without one yields "(none)", which the
    // entity test accepts as a legitimate outcome.
    std::size_t at = xml.find("viewBox=\"");
    if (at == std::string::npos) {
        return "(none)";
    }
    // Steps over the nine characters of the attribute name, equals sign and opening quote, so the
    // result starts at the first number.
    at += 9;
    return xml.substr(at, xml.find('"', at) - at);
}

// Both the file name and the content decide: plain text under an .svgz name stays as read, and
// gzip data under an .svg name is not unpacked. Once one member is whole, later damage merely ends
// the output, but a damaged or cut first member leaves the file's bytes untouched.
TEST(ReadFileBytes, SvgzIsUnpackedMemberByMemberUpToWhatFollowsAndAnythingElseStaysAsRead) {
    ScratchDir dir;
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"/>)";
    const std::string gz = gzip_compress(svg);
    std::string bad_crc = gz;
    // A gzip member ends with four CRC bytes and four length bytes, so the sixth byte from the end
    // lies inside the CRC. The data still inflates and only the checksum disagrees. XOR with a
    // nonzero value guarantees a changed byte.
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
        // What follows the last whole member is not part of the drawing, as for the renderers' gzip readers.
        {"foreign-data-after-member.svgz", gz + "junk\n", svg},
        {"damaged-second-member.svgz", gz + bad_crc, svg},
        {"cut-second-member.svgz", gz + gz.substr(0, 12), svg},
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
    // A file that cannot be read must throw; returning an empty string would make it look like an
    // empty drawing.
    EXPECT_THROW(read_file_bytes(dir.file("missing.svg")), std::exception);
}

TEST(ReadFileBytes, NeitherAHugeFileNorAnSvgzBombIsHeldWhole) {
    ScratchDir dir;
    // Past the bound the SVGZ stops inflating (a 2 GB comment would otherwise be inflated whole).
    const std::string bomb = dir.file("bomb.svgz");
    // One compressed mebibyte of spaces, made once and repeated below, keeps the test file small
    // while its unpacked size grows by 1 MiB per copy.
    const std::string megabyte = gzip_compress(std::string(std::size_t{1} << 20, ' '));
    std::string members = gzip_compress("<svg xmlns=\"http://www.w3.org/2000/svg\"><!--");
    // The inclusive comparison adds one member more than the bound has mebibytes, 65 for a bound
    // of 64, so the spaces alone pass it whatever the first and last member add.
    for (std::size_t i = 0; i <= MAX_SVG_BYTES >> 20; ++i) {
        members += megabyte;
    }
    write_bytes(bomb, members + gzip_compress("--></svg>"));
    EXPECT_EQ(message_of([&] { read_file_bytes(bomb); }),
              "SVGZ 解压后超过上限 64 MB，疑似压缩炸弹，已停止解压。");
    // The limit is an argument here, so a small one can be tried. The message gives it in whole
    // megabytes, which is why 4096 bytes appear as 0 MB.
    EXPECT_EQ(message_of([] { gunzip_all_members(gzip_compress(std::string(5000, 'a')), 4096); }),
              "SVGZ 解压后超过上限 0 MB，疑似压缩炸弹，已停止解压。");
    // Output of exactly the limit is accepted; only the byte after it is refused.
    EXPECT_EQ(gunzip_all_members(gzip_compress(std::string(4096, 'a')), 4096), std::string(4096, 'a'));
    // A plain file past the bound is refused from its size, before it is read (a sparse file here).
    const std::string huge = dir.file("huge.svg");
    write_bytes(huge, "<svg/>");
    // Growing the file by resizing adds zero bytes without writing them, so the test can go one
    // byte past the bound cheaply.
    std::filesystem::resize_file(huge, MAX_SVG_BYTES + 1);
    EXPECT_EQ(message_of([&] { read_file_bytes(huge); }), "SVG 文件过大：超过上限 64 MB。");
    // At exactly the bound the file is read in full, which pins the comparison as "greater than"
    // and not "at least".
    std::filesystem::resize_file(huge, MAX_SVG_BYTES);
    EXPECT_EQ(read_file_bytes(huge).size(), MAX_SVG_BYTES);
}

// Rewrites UTF-8 text as Latin-1 for test input. Only pairs led by 0xC3 are converted, which
// covers U+00C0 to U+00FF; other bytes are copied as they are, so the input should hold just ASCII
// and letters from that range.
std::string latin1(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == 0xC3 && i + 1 < utf8.size()) {
            // The low six bits of the second byte are joined to 0xC0, and the increment consumes
            // that byte. For é, 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9.
            out += static_cast<char>(0xC0 | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            out += utf8[i];
        }
    }
    return out;
}

// Covers the extractor's choices in turn: a document that already starts as SVG is returned byte
// for byte, otherwise a drawing is cut from the surrounding text or decoded from a data URI. The
// 5000 leading characters push the drawing beyond the part examined at the start, so those rows
// exercise the search through the whole text.
TEST(ExtractSvgBytes, PayloadCases) {
    const std::string doc = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect/></svg>)";
    const std::string b64 = "PHN2Zz48L3N2Zz4="; // "<svg></svg>"
    // Holds the traps for a simple scan: a closing angle bracket inside a comment, markup inside
    // an entity value, and a bracket pair inside a comment of the internal subset. None of them
    // may be taken for the end of the prolog.
    const std::string prolog = "<?xml version='1.0'?>\n<!-- made by hand > -->\n"
                               "<!DOCTYPE svg [<!ENTITY a '<p>x</p>'> <!-- ] > --> ]>\n";
    struct Case {
        const char* name;
        std::string raw;
        std::string expected;
    } cases[] = {
        // A document as it stands is handed on unchanged.
        {"xml as is", "\n\t<?xml version='1.0' encoding='latin1'?><svg/>",
         "\n\t<?xml version='1.0' encoding='latin1'?><svg/>"},
        {"600 spaces then <svg", std::string(600, ' ') + doc, std::string(600, ' ') + doc},
        {"declaration, comment and document type first", prolog + doc, prolog + doc},
        {"prefixed root", "<s:svg xmlns:s='http://www.w3.org/2000/svg'/>",
         "<s:svg xmlns:s='http://www.w3.org/2000/svg'/>"},
        {"byte-order mark", "\xEF\xBB\xBF" + doc, "\xEF\xBB\xBF" + doc},
        // Markup around a drawing, or text before it: the drawing is cut out of it.
        {"svg in a note", "Note: " + doc + " end", doc},
        {"svg followed by a note", doc + "\n(drawn by hand)\n", doc},
        {"page whose drawing embeds a data URI image",
         "<html><body><svg><image href=\"data:image/svg+xml;base64," + b64 + "\"/></svg></body></html>",
         "<svg><image href=\"data:image/svg+xml;base64," + b64 + "\"/></svg>"},
        {"HTML page",
         "<!DOCTYPE html><html><head><title>图</title></head><body><p>如下：</p>" + doc +
             "<p>完</p></body></html>",
         doc},
        {"element before the drawing", "<p>Note " + doc + "</p>", doc},
        {"svg too late for the sniff", std::string(5000, 'x') + doc + "tail", doc},
        {"first <svg to last </svg>", std::string(5000, 'x') + "<svg a></SVG> <Svg b></svg>!",
         "<svg a></SVG> <Svg b></svg>"},
        // Data URIs: the base64 run after the marker, whatever follows it.
        {"data URI, marker in capitals",
         std::string(5000, 'x') + "DATA:IMAGE/SVG+XML;BASE64,  " + b64 + " \n", "<svg></svg>"},
        {"data URI with line breaks and quotes", "url(\"data:image/svg+xml;base64,PHN2\nZz48L3N2Zz4=\")",
         "<svg></svg>"},
        {"data URI decoding to nothing", "x data:image/svg+xml;base64,", ""},
        {"data URI followed by a sentence", "data:image/svg+xml;base64," + b64 + "这是一张示意图。",
         "<svg></svg>"},
        {"data URI, a space and a sentence", "<p>data:image/svg+xml;base64," + b64 + " 这是一张示意图。</p>",
         "<svg></svg>"},
        {"unpadded data URI followed by words",
         "data:image/svg+xml;base64,PHN2Zz48L3N2Zz4 and then some words.", "<svg></svg>"},
        {"data URI in an attribute", "<img src=\"data:image/svg+xml;base64," + b64 + "\" alt=\"x\">",
         "<svg></svg>"},
        {"data URI that does not decode: the slice follows",
         std::string(5000, 'x') + "data:image/svg+xml;base64,Y é <svg>é</svg>", "<svg>é</svg>"},
        // Text encodings: strictly first, leniently only when none decodes cleanly.
        {"Latin-1 without a declaration", latin1("Légende : café\n<svg><text>café</text></svg>"),
         "<svg><text>café</text></svg>"},
        {"invalid UTF-8 dropped",
         std::string(5000, 'x') + "<svg>\xE2\x82"
                                  "A\xFF</svg>",
         "<svg>A</svg>"},
        {"UTF-16LE without mark", utf16le(std::string(3000, 'x') + "<svg>z</svg>"), "<svg>z</svg>"},
        {"UTF-16LE without mark, starting with markup",
         utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><svg>z</svg>"), "<svg>z</svg>"},
    };
    for (const Case& c : cases) {
        // The comparison runs inside message_of so that an unexpected exception is reported with
        // its case name and the remaining rows still run. A plain mismatch does not throw and is
        // recorded by the inner check.
        EXPECT_EQ(message_of([&] { EXPECT_EQ(extract_svg_bytes(c.raw), c.expected) << c.name; }),
                  "(no failure)")
            << c.name;
    }

    // The mark selects UTF-16 and the result is UTF-8 without it, so later steps see the same form
    // as for an ordinary file.
    const std::string utf16 = extract_svg_bytes(testing::read_bytes(data_file("utf16-with-bom.svg")));
    EXPECT_EQ(utf16, R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">)"
                     R"(<rect width="40" height="20" fill="#00f"/></svg>)");

    EXPECT_EQ(message_of([] { extract_svg_bytes(""); }), "文件为空。");
    // Cutting needs an opening svg tag with a closing tag somewhere after it. A closing tag that
    // comes first does not count, and a self-closed svg element inside a note has no closing tag
    // to cut at, although the same element on its own passes as a document.
    for (std::string raw : {std::string("just text"), std::string(5000, 'x') + "<svg> never closed",
                            std::string(5000, 'x') + "</svg> before <svg", utf16le("hello <svg> only"),
                            std::string("<html><p>no drawing</p></html>"), std::string("Note: <svg/>")}) {
        EXPECT_EQ(message_of([&] { extract_svg_bytes(raw); }), NO_SVG_TAG) << raw.substr(raw.size() - 12);
    }
}

// The test for a ready document is stricter than the search for a drawing inside text. The name
// must be lowercase svg, optionally prefixed, and must be properly ended; only white space,
// comments, processing instructions and a document type may precede it. A quoted "]>" inside an
// entity value does not end the document type.
TEST(ExtractSvgBytes, WhatCountsAsADocumentAsItStands) {
    struct Case {
        // A std::string rather than a C string, because the last row contains zero bytes and needs
        // its explicit length of 8. That row is UTF-16 and must be decoded before it can count as
        // a document.
        std::string bytes;
        bool document;
    } cases[] = {
        {"<svg/>", true},
        {"<svg\n width='1'>", true},
        {"  \r\n<!-- c --><?pi x?><svg>", true},
        {"<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x.dtd\"><svg>", true},
        {"<!DOCTYPE svg [<!ENTITY e \"]>\">]><svg>", true},
        {"<svg:svg>", true},
        {"<SVG>", false},
        {"<svgx>", false},
        {"<html><svg>", false},
        {"text <svg>", false},
        {"<!-- never closed <svg>", false},
        {"<svg", false},
        {std::string("<\0s\0v\0g\0", 8), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(starts_as_svg_document(c.bytes), c.document) << c.bytes;
    }
}

// The second argument picks the encoding to try: as used here, 0 is UTF-8, 1 is UTF-8 with a mark,
// 2 is UTF-16 with a mark, 3 is little-endian UTF-16 without one and 5 is Latin-1. The clean flag
// is what lets a caller pass over an encoding that had to drop something, so these numbers and the
// flag belong together.
TEST(DecodeText, CleanMeansNothingWasDropped) {
    EXPECT_EQ(decode_text("caf\xC3\xA9", 0).clean, true);
    // In UTF-8, 0xE9 opens a three-byte sequence that never follows here, so something is dropped.
    // The same bytes are clean under encoding 5, where 0xE9 is é by itself.
    EXPECT_EQ(decode_text("caf\xE9", 0).clean, false);
    EXPECT_EQ(decode_text("caf\xE9", 5).text, "café");
    EXPECT_EQ(decode_text("caf\xE9", 5).clean, true);
    // These three bytes are the euro sign in UTF-8. Read one byte per character they must not pass
    // as clean, or UTF-8 text could be mistaken for Latin-1.
    EXPECT_EQ(decode_text("\xE2\x82\xAC", 5).clean, false) << "0x82 is a C1 control code";
    EXPECT_EQ(decode_text("abc", 3).clean, false) << "odd length";
    // The bytes 00 D8 form the unit 0xD800, a high surrogate, and the z after it is not the low
    // half it requires.
    EXPECT_EQ(decode_text(std::string("\x00\xD8z\0", 4), 3).clean, false) << "lone surrogate";
    EXPECT_EQ(decode_text(std::string("\xFE\xFF\0z", 4), 2).text, "z");
    EXPECT_EQ(decode_text("\xEF\xBB\xBFz", 1).text, "z");
}

// A valid archive with no content must end in the same message as an empty file, not in the one
// about a missing svg tag. This ties the reader's empty result to the extractor's first check.
TEST(ExtractSvgBytes, EmptySvgzFailsAsEmpty) {
    ScratchDir dir;
    const std::string path = dir.file("nothing.svgz");
    write_bytes(path, gzip_compress(""));
    EXPECT_EQ(message_of([&] { extract_svg_bytes(read_file_bytes(path)); }), "文件为空。");
}

// An empty string is a successful decoding and differs from nullopt, which means the input could
// not be decoded. In "YW=J=" the first equals sign cannot complete a group of two characters, J
// makes it three, and the last sign then completes it to give "ab".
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

// Numbers are picked out of any text and units or letters between them are skipped. A second
// decimal point starts a new number, so "1.5.5" gives 1.5 and 0.5, and an e without digits after
// it is not an exponent. Values too large become infinity instead of vanishing, which keeps the
// pairing of coordinates intact; values too small become 0.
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
    // A length is the first number in the text, with its unit ignored, so later numbers have no
    // effect. An absent attribute and one without a number both give nullopt.
    EXPECT_EQ(parse_svg_length(std::string_view("  12.5px 3")), 12.5);
    EXPECT_EQ(parse_svg_length(std::string_view("auto")), std::nullopt);
    EXPECT_EQ(parse_svg_length(std::nullopt), std::nullopt);
}

// The extent of a drawing, and the viewBox the repair frames it with: 3 % of each side added around it,
// at least 2 units.
struct Box {
    // Corner coordinates, not a position with a size; the rows below fill them in the order left,
    // top, right, bottom.
    double min_x, min_y, max_x, max_y;
};
// Each axis has its own margin. For a box from 0,0 to 100,50 the margins are max(2, 3) = 3 and
// max(2, 1.5) = 2, giving "-3.000 -2.000 106.000 54.000". The worked examples further down compare
// with literal strings, so this arithmetic is not checked against itself alone.
std::string framed(const Box& b) {
    const double margin_x = std::max(2.0, (b.max_x - b.min_x) * 0.03);
    const double margin_y = std::max(2.0, (b.max_y - b.min_y) * 0.03);
    return format_viewbox_number(b.min_x - margin_x) + " " + format_viewbox_number(b.min_y - margin_y) + " " +
           format_viewbox_number(b.max_x - b.min_x + 2 * margin_x) + " " +
           format_viewbox_number(b.max_y - b.min_y + 2 * margin_y);
}

// The viewBox the repair writes into a document, or the message it fails with.
std::string repaired_frame(std::string_view document) {
    try {
        return view_box_of(repair_svg_viewbox_payload(document));
    } catch (const ItemError& e) {
        return e.what();
    }
}

// The message for a drawing whose shapes give no usable extent, for instance one with no height.
constexpr const char* NO_BOUNDS = "未能从 SVG 中推断出图形边界。";

// The extent is an estimate from attribute numbers. Path numbers are paired in order whatever the
// command letter, so a relative "l 3 4" after "M1 2" counts as the point 3,4 and an odd last
// number is dropped. Missing coordinates count as 0 and units are ignored: a width of 50% from x
// 10 reaches 60. Both sides must be greater than zero and finite; from -1e308 to 1e308 the width
// overflows a double.
TEST(RepairSvgViewbox, FramesThePointsOfEveryElementKind) {
    struct Case {
        const char* body;
        std::optional<Box> expected;
    } cases[] = {
        {R"(<path d="M 0 0 L 100 50"/>)", Box{0, 0, 100, 50}},
        {R"(<path d="M1 2 l 3 4 9"/>)", Box{1, 2, 3, 4}}, // five numbers, two points
        {R"(<polygon points="5,5 -5,8 2,-1"/>)", Box{-5, -1, 5, 8}},
        {R"(<rect x="10" y="20" width="50%" height="5em"/>)", Box{10, 20, 60, 25}},
        {R"(<rect width="4" height="3"/>)", Box{0, 0, 4, 3}},
        {R"(<circle cx="10" cy="10" r="5"/>)", Box{5, 5, 15, 15}},
        {R"(<circle cx="10" cy="10"/><line x2="1" y2="1"/>)", Box{0, 0, 10, 10}}, // no r: centre twice
        {R"(<ellipse cx="0" cy="0" rx="4" ry="2"/>)", Box{-4, -2, 4, 2}},
        {R"(<line x1="1" y1="2" x2="3" y2="9"/>)", Box{1, 2, 3, 9}},
        {R"(<text x="10 20" y="5">a</text><line x1="10" y1="0" x2="10" y2="5"/>)", Box{10, 0, 20, 5}},
        {R"(<use x="7"/><use y="9"/>)", Box{0, 0, 7, 9}},
        {R"(<defs><o:rect width="8" height="8"/></defs>)", Box{0, 0, 8, 8}}, // any namespace, any depth
        {R"(<path d="M 1e999 0 L 5 5 L 0 0"/>)", Box{0, 0, 5, 5}},           // infinite point dropped
        {R"(<line x1="0" y1="3" x2="50" y2="3"/>)", std::nullopt},           // horizontal only
        {R"(<circle r="0"/>)", std::nullopt},
        {R"x(<g transform="scale(9)"><foo x="1" y="1"/></g>)x", std::nullopt},
        {R"(<path d="M -1e308 0 L 1e308 1"/>)", std::nullopt}, // extent beyond a double
    };
    for (const Case& c : cases) {
        // The extra prefix has to be declared on the root, because an undeclared one is a parse
        // failure and the row with o:rect would never reach the measuring step.
        const std::string document = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:o="urn:other">)" +
                                     std::string(c.body) + "</svg>";
        EXPECT_EQ(repaired_frame(document), c.expected ? framed(*c.expected) : NO_BOUNDS) << c.body;
    }
    // What does not parse is never framed.
    for (const char* document :
         {"<svg><rect width='1' height='1'></svg>", "<svg><bad:rect width='1' height='1'/></svg>", ""}) {
        // Searching backwards from position 0 tests for a prefix, so the parser's own wording may
        // vary. Empty text is a parse failure here because this entry point takes a document
        // directly; an empty file is refused earlier with another message.
        EXPECT_EQ(repaired_frame(document).rfind("SVG XML 解析失败：", 0), 0u) << document;
    }
}

// 0.0625 and 0.1875 are exact in binary and therefore real ties: the first goes down to 0.062, the
// second up to 0.188, each to the even digit. Most decimal fractions are not exact, so they round
// by the double's actual value.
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

// Runs the whole route from file to repaired document. For the square from 10 to 20, 3 % is only
// 0.3, so the margin of 2 applies on each side and the frame starts at 8 with a side of 14. An
// existing viewBox has no influence on this.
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
        // Repairing the output again must give the same frame, since the frame is computed from
        // the shapes and not from the viewBox just written.
        EXPECT_EQ(repaired_frame(repaired), c.view_box) << c.name << ": the drawing itself is unchanged";
    }
    // Uses the file that the loop above wrote, to check that the root's other attributes survive
    // and that the viewBox alone is replaced.
    const std::string square = repair_svg_viewbox_bytes(dir.file("square.svg"));
    EXPECT_NE(square.find(R"(width="9")"), std::string::npos);
    EXPECT_NE(square.find(R"(height="7")"), std::string::npos);
    EXPECT_NE(square.find(R"(preserveAspectRatio="none")"), std::string::npos);
    // view_box_of reports only the first match, so this separate search makes sure the old values
    // are not left elsewhere in the document.
    EXPECT_EQ(square.find("500 500"), std::string::npos);
    const std::string prefixed = repair_svg_viewbox_bytes(dir.file("prefixed-root.svg"));
    // The namespace prefix must survive, or the prefixed element names in the output would no
    // longer be declared.
    EXPECT_NE(prefixed.find(R"(xmlns:s="http://www.w3.org/2000/svg")"), std::string::npos);
}

TEST(RepairSvgViewbox, Failures) {
    ScratchDir dir;
    // Writes the content to a scratch file and returns the text the repair fails with, so each
    // case passes through reading, extraction, parsing and measuring.
    auto repair_message = [&](const std::string& name, const std::string& content) {
        const std::string path = dir.file(name);
        write_bytes(path, content);
        return message_of([&] { repair_svg_viewbox_bytes(path); });
    };
    EXPECT_EQ(repair_message("h.svg", R"(<svg><line x1="0" y1="3" x2="50" y2="3"/></svg>)"), NO_BOUNDS);
    EXPECT_EQ(repair_message("empty.svg", ""), "文件为空。");
    EXPECT_EQ(repair_message("none.svg", "plain words"), NO_SVG_TAG);
    // The x prefix is never declared, which the parser must report as an error instead of
    // measuring the element anyway.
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
    // The entity names a real, readable scratch file, so its text would appear in the output if
    // the parser followed the reference.
    const std::string xxe = R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY e SYSTEM "file://)" + secret +
                            R"(">]><svg xmlns="http://www.w3.org/2000/svg"><rect width="5" height="5"/>)"
                            R"(<text x="1" y="1">&e;</text></svg>)";
    const std::string xxe_path = dir.file("xxe.svg");
    write_bytes(xxe_path, xxe);
    std::string result;
    // Both refusing the document and repairing it are acceptable. The result holds the output or
    // the error text, and the marker may appear in neither.
    try {
        result = repair_svg_viewbox_bytes(xxe_path);
    } catch (const std::exception& e) {
        result = e.what();
    }
    EXPECT_EQ(result.find("TOPSECRET"), std::string::npos);

    // A billion-laughs document ends quickly, in failure or with a document no larger than its input.
    std::string lol = R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY l0 "lollollollollol">)";
    // Each level refers ten times to the one before, so l9 stands for 10^9 copies of the 15
    // characters in l0, about 15 billion characters from a document of a few hundred bytes.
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
    // The limit is generous on purpose: it tells quick handling from real expansion without
    // depending on the speed of the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The 200 extra bytes leave room for what the repair adds, such as the XML declaration and the
    // viewBox, but not for any real expansion of the entities.
    EXPECT_LT(out.size(), lol.size() + 200);
    // An error text has no viewBox and reads as "(none)". If the repair succeeds, the x reference
    // must contribute no number, so the rect counts from 0 and the frame is "-2.000 -2.000 9.000
    // 9.000".
    EXPECT_TRUE(view_box_of(out) == "(none)" || view_box_of(out) == framed({0, 0, 5, 5})) << view_box_of(out);
}

// Declared ahead because the next test uses it before its body appears.
std::string with_entities(std::string_view declarations, std::string_view body);

// Editors that write their shapes through internal entities: the shapes are what the drawing draws.
TEST(RepairSvgViewbox, ShapesGivenThroughInternalEntitiesAreFramed) {
    // Shapes must be found through nested references too: the circle reaches from 45 to 55 and the
    // plain rect starts at 0, so the box is 0 to 55. An entity holding only words adds no shape
    // and leaves nothing to frame.
    struct Case {
        const char* declarations;
        const char* body;
        std::optional<Box> expected;
    } cases[] = {
        {R"(<!ENTITY shape "<rect x='10' y='10' width='10' height='10'/>">)", "&shape;", Box{10, 10, 20, 20}},
        {R"(<!ENTITY inner "<circle cx='50' cy='50' r='5'/>"><!ENTITY outer "<g>&inner;</g>">)",
         "<g>&outer;</g><rect width='1' height='1'/>", Box{0, 0, 55, 55}},
        {R"(<!ENTITY words "hello">)", "<text>&words;</text>", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repaired_frame(with_entities(c.declarations, c.body)),
                  c.expected ? framed(*c.expected) : NO_BOUNDS)
            << c.body;
    }
}

// Puts the declarations into the internal subset and the body inside the root, both unescaped. The
// root's 100 by 50 size is well within the canvas limits, so a refusal of such a document comes
// from its entities alone.
std::string with_entities(std::string_view declarations, std::string_view body) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [" + std::string(declarations) +
           "]>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\">" + std::string(body) +
           "</svg>";
}

// A 100 KB entity referenced 500 times inside a text: 50 MB of text from a 100 KB file.
std::string quadratic_blowup() {
    // There is only one level of entity here, so a limit on nesting depth would not notice it; the
    // size of the expanded text has to be counted.
    return with_entities(
        "<!ENTITY a \"" + std::string(100000, 'x') + "\">", "<text y=\"20\">" + [] {
            std::string refs;
            for (int i = 0; i < 500; ++i) {
                refs += "&a;";
            }
            return refs;
        }() + "</text>");
}

// The count is the text all references finally produce, in content and in attributes alike,
// without the intermediate reference text. Predefined entities such as amp add nothing. The
// namespace value has 25 characters and is used twice, giving 50.
TEST(SvgEntityExpansion, CountsWhatReferencesExpandTo) {
    const std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
    std::string laughs = "<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) {
            laughs += "&l" + std::to_string(i - 1) + ";";
        }
        laughs += "\">";
    }
    struct Case {
        const char* name;
        std::string document;
        // The exact count, or the largest value as a marker for "past the limit". The 0 in the
        // quadratic row is not an expectation, since the loop picks that row out by name.
        std::uint64_t expansion;
    } cases[] = {
        {"no entities", R"(<svg xmlns="http://www.w3.org/2000/svg"><text>a &amp; b</text></svg>)", 0},
        {"namespace entities as drawing programs write them",
         with_entities(R"(<!ENTITY ns_x "http://example.com/x/1.0/">)",
                       R"(<g id="&ns_x;"><text>&ns_x;</text></g>)"),
         2 * 25},
        // b = 3 × a; the content references b twice, an attribute once: 3 × 6.
        {"nested, in content and attributes",
         with_entities(R"(<!ENTITY a "xy"><!ENTITY b "&a;&a;&a;">)", R"(<text id="&b;">&b;&b;</text>)"), 18},
        {"character references inside", with_entities(R"(<!ENTITY c "&#x41;&#66;">)", "<text>&c;</text>"), 2},
        {"quadratic blow-up", quadratic_blowup(), 0},
        {"billion laughs", with_entities(laughs, "<text>&l10;</text>"), unbounded},
        {"billion laughs in an attribute", with_entities(laughs, R"(<rect id="&l10;"/>)"), unbounded},
    };
    for (const Case& c : cases) {
        const std::uint64_t counted = svg_entity_expansion(c.document);
        if (std::string_view(c.name) == "quadratic blow-up") {
            EXPECT_GT(counted, MAX_ENTITY_EXPANSION) << c.name; // counting stops past the bound
        } else if (c.expansion == unbounded) {
            // Counting may stop anywhere beyond the bound, so the total itself is not fixed and
            // only passing the bound can be checked.
            EXPECT_GT(counted, MAX_ENTITY_EXPANSION) << c.name;
        } else {
            EXPECT_EQ(counted, c.expansion) << c.name;
        }
    }
    // The encoding is the parser's: the same bomb in UTF-16 is counted as well.
    std::string utf16 = "\xFF\xFE";
    for (char ch : quadratic_blowup()) {
        utf16 += ch;
        utf16 += '\0';
    }
    EXPECT_GT(svg_entity_expansion(utf16), MAX_ENTITY_EXPANSION);
}

// Absolute units become pixels at 96 per inch, so 72pt, 2.54cm and 25.4mm all give 96. A
// percentage falls back to the viewBox, and a missing side follows its proportions: width 30 with
// a 10 by 20 viewBox gives height 30 × 20 / 10 = 60. Without a viewBox the unknown side is
// reported as 0.
TEST(SvgDeclaredSize, PixelsAtNinetySixPerInch) {
    auto size = [](std::string_view attributes) {
        return svg_declared_size("<svg xmlns=\"http://www.w3.org/2000/svg\" " + std::string(attributes) +
                                 "/>");
    };
    struct Case {
        const char* attributes;
        double width;
        double height;
    } cases[] = {
        {R"(width="40" height="30")", 40, 30},
        {R"(width="1e9" height="100")", 1e9, 100},
        {R"(width="1in" height="2.54cm")", 96, 96},
        {R"(width="72pt" height="25.4mm")", 96, 96},
        {R"(viewBox="0 0 300 200")", 300, 200},
        {R"(width="100%" height="100%" viewBox="-5 -5 50 40")", 50, 40},
        {R"(width="30" viewBox="0 0 10 20")", 30, 60},
        {R"(width="30")", 30, 0},
    };
    for (const Case& c : cases) {
        std::optional<SvgDeclaredSize> got = size(c.attributes);
        // ASSERT leaves the test at once, because the lines below dereference the optional.
        ASSERT_TRUE(got.has_value()) << c.attributes;
        // The tolerance is relative, as the values range from 30 to 1e9. For an expected height of
        // 0 it becomes 0 and demands an exact match.
        EXPECT_NEAR(got->width, c.width, 1e-9 * c.width) << c.attributes;
        EXPECT_NEAR(got->height, c.height, 1e-9 * c.height) << c.attributes;
    }
    EXPECT_FALSE(size(R"(width="auto")").has_value());
    EXPECT_FALSE(size("").has_value());
    EXPECT_FALSE(svg_declared_size("not XML").has_value());
}

// The pixel limit 268435456 is 16384 × 16384, and that size is still accepted. A canvas of
// 20000000 by 1 stays below it but breaks the separate limit of 10000000 per side. When both are
// exceeded, as with 1e9 by 100, the message names the pixel limit. Text that is not XML is not
// refused here, as it has no size to judge.
TEST(CheckSvgDocument, RefusesWhatNoRendererShouldBeGiven) {
    const std::string entities = "SVG 中的实体展开后超过上限 4 MB，疑似实体膨胀攻击，已拒绝处理。";
    auto drawing = [](std::string_view attributes) {
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + std::string(attributes) + "><rect/></svg>";
    };
    struct Case {
        std::string document;
        std::string message;
    } cases[] = {
        {quadratic_blowup(), entities},
        {drawing(R"(width="1e9" height="100")"),
         "SVG 声明的画布尺寸过大：1000000000×100，超过上限 268435456 像素。"},
        {drawing(R"(width="1e999" height="100")"),
         "SVG 声明的画布尺寸过大：∞×100，超过上限 268435456 像素。"},
        {drawing(R"(width="20000000" height="1")"),
         "SVG 声明的画布尺寸过大：20000000×1，单边超过上限 10000000 像素。"},
        {drawing(R"(viewBox="0 0 20000 20000")"),
         "SVG 声明的画布尺寸过大：20000×20000，超过上限 268435456 像素。"},
        {drawing(R"(width="16384" height="16384")"), "(no failure)"},
        {drawing(R"(width="200in" height="100in")"), "(no failure)"},
        {"not a drawing at all", "(no failure)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { check_svg_document(c.document); }), c.message)
            << c.document.substr(0, 120);
    }
    // Refused quickly, without expanding anything.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([] { check_svg_document(quadratic_blowup()); }), entities);
    // Building the document is included in the time, which the wide margin easily allows for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Listing and judging are separate steps: the first function returns absolute paths and file URLs
// as well, and the second decides which of them stay inside the drawing's folder.
TEST(SvgFileReferences, WhatADrawingNamesAndWhetherItStaysInItsFolder) {
    // The document mixes the places a reference can occur: style sheets, style attributes, href
    // and xlink:href. The x delimiter on two of the raw strings keeps a closing parenthesis
    // followed by a quote, as in the rect's style, from ending the literal.
    const std::string document =
        R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)"
        R"x(<style>@import "sheet.css"; .a { fill: url(paint.svg#p); }</style>)x"
        R"(<image xlink:href="beside.png"/><image href="sub/my%20pic.png?x=1"/><use href="#local"/>)"
        R"x(<image href="data:image/png;base64,AAAA"/><rect style="fill:url('/etc/grad.svg#g')"/>)x"
        R"(<feImage xlink:href="../up.png"/><image href="file:///etc/x.png"/><image href="beside.png"/></svg>)";
    // Order matters in this comparison: within the style sheet the url() target comes before the
    // import. Fragments and queries are removed and %20 is decoded to a space. References within
    // the document and data URIs are left out, and beside.png is listed once although two images
    // use it.
    EXPECT_EQ(svg_file_references(document),
              (std::vector<std::string>{"paint.svg", "sheet.css", "beside.png", "sub/my pic.png",
                                        "/etc/grad.svg", "../up.png", "file:///etc/x.png"}));
    // A name containing two dots, such as a..b.png, is allowed; only a whole ".." segment climbs.
    // Backslashes count as separators, and a scheme, a drive letter, a leading slash or a leading
    // tilde is refused on every platform, as is an empty reference.
    struct Case {
        const char* reference;
        bool stays;
    } cases[] = {
        {"beside.png", true},
        {"sub/dir/x.png", true},
        {"./x.png", true},
        {"a..b.png", true},
        {"/etc/x.png", false},
        {"../x.png", false},
        {"sub/../../x", false},
        {"~/x.png", false},
        {"file:x.png", false},
        {"http://host/x.png", false},
        {"C:\\x.png", false},
        {"sub\\..\\..\\x", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reference_stays_in_folder(c.reference), c.stays) << c.reference;
    }
}

} // namespace
} // namespace chenglan
