// The options of every conversion: resize rules, naming patterns, and how the window and the command line
// read them.
#include "base/fs_utils.h"
#include "base/paths.h"
#include "convert/general_options.h"
#include "convert/planning.h"
#include "convert/rename_pattern.h"
#include "convert/resize_rule.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <vips/vips8>

#include <atomic>
#include <map>
#include <stdexcept>

namespace chenglan {
namespace {

using testing::ScratchDir;

TEST(ResizeRule, TextsPeopleTypeAreReadAndOthersAreToldWhy) {
    struct Case {
        const char* text;
        ResizeRule rule;
    };
    // The braces fill the rule in order: mode, two sides, shorter side, percentage. A blank text
    // is a valid rule with default values, not a refusal. Fullwidth signs, ×, * and capitals read
    // like their plain forms.
    const Case good[] = {
        {"", {}},
        {"  ", {}},
        {"1600x1200", {ResizeMode::FIT, 1600, 1200}},
        {" 1600 × 1200 ", {ResizeMode::FIT, 1600, 1200}},
        {"800X600", {ResizeMode::FIT, 800, 600}},
        {"50%", {ResizeMode::PERCENT, 0, 0, 0, 50}},
        {"12.5 ％", {ResizeMode::PERCENT, 0, 0, 0, 12.5}},
        {"short:1080", {ResizeMode::SHORTER, 0, 0, 1080}},
        {"SHORT：1080", {ResizeMode::SHORTER, 0, 0, 1080}},
        {"短边: 720", {ResizeMode::SHORTER, 0, 0, 720}},
        {"exact:800x600", {ResizeMode::EXACT, 800, 600}},
        {"拉伸：640*480", {ResizeMode::EXACT, 640, 480}},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        std::optional<ResizeRule> rule = parse_resize(c.text);
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ(*rule, c.rule);
    }
    // "0x32%" and "1e1%" are here because common number readers would take hexadecimal or
    // exponents. "0x100" is a box with a zero side, and a bare "1600" does not say which rule is
    // meant.
    for (const char* bad : {"abc", "1600", "0x100", "100x", "-50%", "0%", "2000%", "0x32%", "1e1%",
                            "short:", "short:0", "exact:800", "1600x1200x3", "200000x10", "long:100"}) {
        SCOPED_TRACE(bad);
        std::string why;
        EXPECT_FALSE(parse_resize(bad, &why).has_value());
        EXPECT_FALSE(why.empty());
        // The reason has to quote the text as typed, so the user can see which input was meant.
        EXPECT_NE(why.find(bad), std::string::npos) << why;
    }
    EXPECT_EQ(resize_description(*parse_resize("1600x1200")), "放入 1600×1200 以内");
    EXPECT_EQ(resize_description(*parse_resize("12.5%")), "缩放到 12.5%");
}

// A picture of 4000 × 3000 and one of 400 × 300 under each rule, without and with enlarging, then under a
// longer-side limit: nothing grows unless asked, and the limit caps every rule.
TEST(ResizeRule, NoRuleEnlargesUnlessAskedAndTheLongerSideLimitStillCaps) {
    // `big` is the result for 4000 × 3000 and `small` for 400 × 300; a `longer` of 0 sets no
    // limit.
    struct Case {
        const char* rule;
        bool enlarge;
        long long longer;
        std::pair<int, int> big, small;
    };
    // A box keeps proportions by the tighter side: 4000 × 3000 into 1600x1600 scales by 0.4 to
    // 1600 × 1200. The limit comes on top: 1000x1000 alone would give 1000 × 750, and a limit of
    // 800 brings it to 800 × 600. For short:1080 the scale is 1080 / 3000, hence 1440 × 1080.
    const Case cases[] = {
        {"", false, 0, {4000, 3000}, {400, 300}},
        {"1600x1600", false, 0, {1600, 1200}, {400, 300}},
        {"1600x1600", true, 0, {1600, 1200}, {1600, 1200}},
        {"1000x1000", false, 800, {800, 600}, {400, 300}},
        {"short:1080", false, 0, {1440, 1080}, {400, 300}},
        {"short:1080", true, 0, {1440, 1080}, {1440, 1080}},
        {"50%", false, 0, {2000, 1500}, {200, 150}},
        {"200%", false, 0, {4000, 3000}, {400, 300}},
        {"200%", true, 0, {8000, 6000}, {800, 600}},
        {"exact:800x800", false, 0, {800, 800}, {400, 300}},
        {"exact:800x200", false, 0, {800, 200}, {400, 300}}, // one side would grow: as it is
        {"exact:300x300", false, 0, {300, 300}, {300, 300}}, // no side grows
        {"exact:800x800", true, 0, {800, 800}, {800, 800}},
        {"exact:800x800", true, 500, {500, 500}, {500, 500}},
        {"", false, 1000, {1000, 750}, {400, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + (c.enlarge ? " enlarge" : "") + " limit " +
                     std::to_string(c.longer));
        const ResizeRule rule = *parse_resize(c.rule);
        EXPECT_EQ(output_size(4000, 3000, rule, c.enlarge, c.longer), c.big);
        EXPECT_EQ(output_size(400, 300, rule, c.enlarge, c.longer), c.small);
    }
    // A thin picture keeps at least one pixel across.
    EXPECT_EQ(output_size(10000, 3, *parse_resize("1%"), false, 0), (std::pair{100, 1}));
}

TEST(RenamePattern, PatternsAreCheckedAndFilled) {
    // Facts filled in by hand, so the patterns are tested without a picture or a file.
    NameFacts facts{.stem = "IMG_0001", .number = 7, .date = "2024-05-01", .width = 4000, .height = 3000};
    // The figure after the colon is a width padded with zeros: 7 becomes 007 under {n:3} and 07
    // under {n:2}, and stays 7 under {n:1}.
    const std::pair<const char*, const char*> filled[] = {
        {"{name}_{n:3}", "IMG_0001_007"},
        {"{date}_{name}", "2024-05-01_IMG_0001"},
        {"photo-{n}", "photo-7"},
        {"{n:1}", "7"},
        {"{width}x{height}", "4000x3000"},
        {"旅行 {n:2}", "旅行 07"},
        {"...", "IMG_0001"}, // nothing but dots: the input's name
    };
    for (const auto& [pattern, name] : filled) {
        SCOPED_TRACE(pattern);
        EXPECT_FALSE(rename_problem(pattern).has_value());
        EXPECT_EQ(apply_rename(pattern, facts), name);
    }
    // Unknown fields, unpaired braces, widths 0 and 10, and characters such as slashes, which
    // would turn a name into a path, are all refused before any name is built.
    for (const char* bad : {"{nmae}", "{name", "name}", "{n:0}", "{n:10}", "a/b", "a\\b", "what?", "{}"}) {
        SCOPED_TRACE(bad);
        std::optional<std::string> problem = rename_problem(bad);
        ASSERT_TRUE(problem.has_value());
        EXPECT_TRUE(problem->starts_with("命名规则有误：")) << *problem;
    }
    EXPECT_FALSE(rename_problem("").has_value());
    // Tells whether a pattern needs facts from the picture: {date} does, while the name and the
    // number are known without it.
    EXPECT_TRUE(rename_reads_picture("{date}_{name}"));
    EXPECT_FALSE(rename_reads_picture("{name}_{n:3}"));
}

// The date taken comes from the EXIF block; without one, from the file's time; the size is the picture's
// as it is seen.
TEST(RenamePattern, FactsComeFromThePictureAndItsFile) {
    ScratchDir dir;
    // Adding a constant makes libvips compute in float, so the result is cast back to 8 bits
    // before it is saved.
    vips::VImage photo =
        (vips::VImage::black(40, 20, vips::VImage::option()->set("bands", 3)) + 50).cast(VIPS_FORMAT_UCHAR);
    photo.set("exif-ifd2-DateTimeOriginal", "2021:07:09 10:11:12");
    // Orientation 6 means the picture is shown after a quarter turn, so 40 × 20 as stored counts
    // as 20 × 40.
    photo.set(VIPS_META_ORIENTATION, 6);
    const std::string dated = dir.file("dated.jpg");
    photo.jpegsave(dated.c_str());
    NameFacts facts = name_facts(dated, 3, true);
    EXPECT_EQ(facts.stem, "dated");
    EXPECT_EQ(facts.date, "2021-07-09");
    EXPECT_EQ(facts.width, 20); // turned upright
    EXPECT_EQ(facts.height, 40);

    const std::string plain = dir.file("plain.png");
    (vips::VImage::black(8, 6) + 1).cast(VIPS_FORMAT_UCHAR).pngsave(plain.c_str());
    // The first entry is the access time, left alone; the second is the modification time, which
    // the date must come from. The moment is 22:13:20 UTC, so zones two hours or more to the east
    // are already in the next day.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}}; // 2023-11-14/15 by time zone
    ASSERT_EQ(utimensat(AT_FDCWD, plain.c_str(), times, 0), 0);
    facts = name_facts(plain, 1, true);
    EXPECT_TRUE(facts.date == "2023-11-14" || facts.date == "2023-11-15") << facts.date;
    // Starts like a JPEG but holds no picture. name_facts must still return, with width 0 and a
    // date, rather than throw.
    testing::write_bytes(dir.file("broken.jpg"), "\xFF\xD8\xFF nothing");
    facts = name_facts(dir.file("broken.jpg"), 1, true);
    EXPECT_EQ(facts.width, 0);
    EXPECT_FALSE(facts.date.empty());
}

// Named outputs still never overwrite and still take " (n)" when a name is met twice.
TEST(RenamePattern, NamedOutputsKeepTheClashRule) {
    ScratchDir dir;
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        testing::write_bytes(dir.file(std::string("in/") + name), "x");
    }
    // Takes the plain name before planning starts, which is why the first free name below is
    // "photo (1)".
    testing::write_bytes(dir.file("out/photo.webp"), "old");
    ConversionSettings s;
    s.fmt = "webp";
    s.out_dir = dir.path() + "/out";
    s.rename = "photo";
    std::atomic<bool> stop{false};
    // One planner serves all three calls. The second and third both give 03-c.webp without a
    // suffix, so names planned by an earlier call do not count as taken.
    OutputPlanner planner;
    std::vector<WorkItem> work = prepare_conversion({dir.path() + "/in"}, s, stop, planner);
    ASSERT_EQ(work.size(), 3u);
    std::vector<std::string> names;
    for (const WorkItem& item : work) {
        // The extra 1 skips the slash after the folder.
        names.push_back(item.out_path.substr(s.out_dir.size() + 1));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"photo (1).webp", "photo (2).webp", "photo (3).webp"}));
    EXPECT_EQ(testing::read_bytes(dir.file("out/photo.webp")), "old");

    // Numbers follow the names, whatever order the folder lists them in, and stay the same when only a
    // share of the batch is converted here (a shard).
    s.rename = "{n:2}-{name}";
    // Expected numbers are looked up by stem, so the check does not depend on the order of the
    // work items.
    const std::map<std::string, std::string> number_of{{"a", "01"}, {"b", "02"}, {"c", "03"}};
    work = prepare_conversion({dir.path() + "/in"}, s, stop, planner);
    ASSERT_EQ(work.size(), 3u);
    for (const WorkItem& item : work) {
        const std::string stem = paths::split_ext(paths::last_component(item.in_file)).stem;
        EXPECT_EQ(item.out_path, s.out_dir + "/" + number_of.at(stem) + "-" + stem + ".webp");
    }
    // Stands in for a shard: it lets through one of the three inputs.
    const ImageFilter only_c = [](const std::string& path, const std::string&) {
        return path.ends_with("c.png");
    };
    work = prepare_conversion({dir.path() + "/in"}, s, stop, planner, only_c);
    ASSERT_EQ(work.size(), 1u);
    // c.png is the only item left yet keeps 03, its place in the whole folder. Numbering after the
    // filter would give 01, and shards run apart could then produce the same numbers.
    EXPECT_EQ(work[0].out_path, s.out_dir + "/03-c.webp");
}

// The window reads a text it cannot use as the default; the command line refuses it, naming the option.
TEST(GeneralOptions, TheWindowFallsBackWhereTheCommandLineRefuses) {
    // The value stays a text with its outer spaces removed; it is checked here but not yet turned
    // into a rule.
    EXPECT_EQ(std::get<std::string>(read_control(RESIZE_OPTION, " 50% ")), "50%");
    EXPECT_EQ(std::get<std::string>(read_control(RESIZE_OPTION, "huge")), "");
    EXPECT_EQ(std::get<std::string>(read_control(RENAME_OPTION, "{nmae}")), "");
    EXPECT_EQ(std::get<std::string>(parse_argument(RENAME_OPTION, "{name}_{n}")), "{name}_{n}");
    try {
        parse_argument(RESIZE_OPTION, "huge");
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("--resize：无法识别的缩放方式")) << e.what();
    }
    // Only two options are given, so enlarge and rename must come out at their defaults. This is
    // also where the resize text becomes a ResizeRule.
    ConversionSettings s;
    FormatOptions given;
    given.set("resize", std::string("short:1080"));
    given.set("strip_location", true);
    apply_general_options(s, given);
    EXPECT_EQ(s.resize.mode, ResizeMode::SHORTER);
    EXPECT_FALSE(s.enlarge);
    EXPECT_TRUE(s.strip_location);
    EXPECT_EQ(s.rename, "");
}

} // namespace
} // namespace chenglan
