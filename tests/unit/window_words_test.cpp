// The window's own words about paths and rows: dropped text split into paths, paths shortened for a
// narrow column, what lies at a path.
#include "app/drop_paths.h"
#include "app/path_display.h"
#include "base/fs_utils.h"
#include "base/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <string>

namespace chenglan {
namespace {

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

TEST(ParseDropPaths, SplitsTheListNotation) {
    using List = std::vector<std::string>;
    struct Case {
        std::string text;
        List expected;
    };
    for (const Case& c : std::vector<Case>{
             {"/a/b.png /c/d.png", {"/a/b.png", "/c/d.png"}},
             {"{C:/My Files/a.png} C:/b.png", {"C:/My Files/a.png", "C:/b.png"}},
             {"  /x/y\t\n", {"/x/y"}},
             {"{/tmp/中文 路径/图.jpg}", {"/tmp/中文 路径/图.jpg"}},
             {"/tmp/中文 路径", {"/tmp/中文", "路径"}},
             {"{a {b c} d} e", {"a {b c} d", "e"}},
             {"{a\\}b}", {"a\\}b"}},
             {"a\\ b c", {"a b", "c"}},
             {"\"a b\" c", {"a b", "c"}},
             {"a\\x41b \\u4e2d", {"aAb", "中"}},
             {"{} x", {"", "x"}},
             {"", {}},
             // Unsplittable texts are one path.
             {"{a b", {"{a b"}},
             {"{a}b c", {"{a}b c"}},
             {"\"a b", {"\"a b"}},
             {"/p/x y}", {"/p/x", "y}"}},
         }) {
        EXPECT_EQ(parse_drop_paths(c.text), c.expected) << c.text;
    }
    EXPECT_FALSE(split_tcl_list("{a b").has_value());
    EXPECT_FALSE(split_tcl_list("\"a\"b").has_value());
}

TEST(ShortenPath, KeepsShortPathsAndShortensLongOnesByCharacters) {
    struct ShortCase {
        PathStyle style;
        std::size_t max_len;
        std::string path;
        std::string out;
    };
    const std::string x35(35, 'x');
    const ShortCase cases[] = {
        // 46 characters exactly: unchanged, made absolute and normalised.
        {W, 46, "C:/Users/abc/Pictures/2024/holiday/img0001.jpg",
         "C:\\Users\\abc\\Pictures\\2024\\holiday\\img0001.jpg"},
        {W, 46, "C:\\Users\\abc\\Pictures\\2024\\holiday\\img00012.jpg", "...\\holiday\\img00012.jpg"},
        {P, 46, "/home/someone/Pictures/2024/holiday/img000123.jpg", ".../holiday/img000123.jpg"},
        // The folder holding the name is a root: its empty name drops out.
        {W, 46, "\\\\server\\share\\" + x35 + ".png", "...\\" + x35 + ".png"},
        {P, 46, "/a_very_long_file_name_that_goes_on_and_on_forever.png",
         "...long_file_name_that_goes_on_and_on_forever.png"},
        // Chinese characters count one each: 46 characters in 124 bytes stay as they are, and a
        // 45-character short form (more than 46 bytes) is taken.
        {W, 46, "D:\\转换输出\\照片照片照片照片照片照片照片照片照片照片照片照片照片照片照片照片照片.jpg",
         "D:\\转换输出\\照片照片照片照片照片照片照片照片照片照片照片照片照片照片照片照片照片.jpg"},
        {W, 46,
         "D:\\照片收藏\\二零二四年春节全家福\\照片照片照片照片照片照片照片照片照片照片照片照片照片.jpg",
         "...\\二零二四年春节全家福\\照片照片照片照片照片照片照片照片照片照片照片照片照片.jpg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shorten_path(c.path, c.max_len, c.style, c.style == W ? "Z:\\" : "/"), c.out) << c.path;
    }

    // Last two components too long together: "..." and the last 46 characters, 49 in all.
    const std::string folder = "D:\\out\\一个非常非常长的文件夹名字一个非常非常长的文件夹名字";
    const std::string name = "另一个同样很长很长的文件名字另一个同样很长很长的文件名字.png";
    std::string got = shorten_path(folder + "\\" + name, 46, W, "Z:\\");
    EXPECT_EQ(utf8_length(got), 49u);
    EXPECT_EQ(got.substr(0, 3), "...");
    EXPECT_TRUE(std::string(folder + "\\" + name).ends_with(got.substr(3)));
    EXPECT_TRUE(g_utf8_validate(got.c_str(), static_cast<gssize>(got.size()), nullptr));
    EXPECT_EQ(shorten_path(folder + "\\" + name, 0, W, "Z:\\"), "...");

    // Relative paths are made absolute against the current folder first.
    EXPECT_EQ(shorten_path("sub/../x.png", 46, P, "/tmp"), "/tmp/x.png");
}

TEST(PathKind, FolderOnlyWhenAFolderIsThere) {
    testing::ScratchDir dir;
    testing::write_bytes(dir.file("f.txt"), "x");
    std::filesystem::create_directories(fs_path(dir.file("文件夹")));
    std::filesystem::create_directory_symlink(fs_path(dir.file("文件夹")), fs_path(dir.file("link")));
    EXPECT_EQ(path_kind(dir.path()), "文件夹");
    EXPECT_EQ(path_kind(dir.file("文件夹")), "文件夹");
    EXPECT_EQ(path_kind(dir.file("link")), "文件夹");
    EXPECT_EQ(path_kind(dir.file("f.txt")), "文件");
    EXPECT_EQ(path_kind(dir.file("missing")), "文件");
    EXPECT_EQ(path_kind(dir.file("missing"), "D", "F"), "F");
    EXPECT_EQ(path_kind(dir.path(), "D", "F"), "D");
}

} // namespace
} // namespace chenglan
