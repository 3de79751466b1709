#include "base/fs_utils.h"
#include "base/paths.h"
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

struct SplitCase {
    PathStyle style;
    const char* path;
    const char* stem;
    const char* ext;
};

TEST(SplitExt, ExtensionIsFromTheLastDotOfTheLastComponent) {
    const SplitCase cases[] = {
        {P, "notes", "notes", ""},
        {P, ".profile", ".profile", ""},
        {P, "archive.tar.gz", "archive.tar", ".gz"},
        {P, "..a", "..a", ""},
        {P, "photo.tar.png", "photo.tar", ".png"},
        {P, ".png", ".png", ""},
        {P, "/d/x.y/.hidden", "/d/x.y/.hidden", ""},
        {P, "/d/x.y/file", "/d/x.y/file", ""},
        {P, "/d/.a.b", "/d/.a", ".b"},
        {P, "dir\\x.y", "dir\\x", ".y"}, // a backslash is a letter on POSIX
        {W, "D:\\out\\MOV\\clip.mov", "D:\\out\\MOV\\clip", ".mov"},
        {W, "D:\\x.y\\file", "D:\\x.y\\file", ""},
        {W, "D:/x.y/.profile", "D:/x.y/.profile", ""},
        {W, "C:.png", "C:.png", ""},
        {W, "C:a.png", "C:a", ".png"},
    };
    for (const auto& c : cases) {
        paths::StemExt got = paths::split_ext(c.path, c.style);
        EXPECT_EQ(got.stem, c.stem) << c.path;
        EXPECT_EQ(got.ext, c.ext) << c.path;
    }
}

struct Case2 {
    PathStyle style;
    const char* in;
    const char* out;
};

TEST(PathAlgebra, LastComponentAndParent) {
    const Case2 last[] = {
        {P, "/a/b.png", "b.png"},
        {P, "b", "b"},
        {P, "/", ""},
        {P, "/a/", ""},
        {W, "C:\\a\\b", "b"},
        {W, "C:/a/b", "b"},
        {W, "C:\\", ""},
        {W, "C:", ""},
        {W, "C:b", "b"},
        {W, "\\\\srv\\sh", ""},
        {W, "\\\\srv\\sh\\f", "f"},
        {P, "a\\b", "a\\b"},
    };
    for (const auto& c : last) {
        EXPECT_EQ(paths::last_component(c.in, c.style), c.out) << c.in;
    }
    const Case2 parents[] = {
        {P, "/a/b.png", "/a"}, {P, "/a", "/"},           {P, "b", ""},
        {P, "/a//b", "/a"},    {W, "C:\\a\\b", "C:\\a"}, {W, "C:\\a", "C:\\"},
        {W, "C:/a/b", "C:/a"}, {W, "C:a", "C:"},         {W, "\\\\srv\\sh\\f", "\\\\srv\\sh\\"},
    };
    for (const auto& c : parents) {
        EXPECT_EQ(paths::parent(c.in, c.style), c.out) << c.in;
    }
}

TEST(PathAlgebra, Join) {
    struct JoinCase {
        PathStyle style;
        const char* a;
        const char* b;
        const char* out;
    };
    const JoinCase cases[] = {
        {P, "/out", "x.png", "/out/x.png"},
        {P, "/out/", "x.png", "/out/x.png"},
        {P, "/out", "/abs", "/abs"},
        {P, "", "x", "x"},
        {W, "D:\\out", "Spring\\a.png", "D:\\out\\Spring\\a.png"},
        {W, "D:\\", "a", "D:\\a"},
        {W, "D:", "a", "D:a"},
        {W, "D:\\out", "\\root", "D:\\root"},
        {W, "D:\\out", "C:\\x", "C:\\x"},
        {W, "D:\\out", "C:x", "C:x"},
        {W, "D:\\out", "d:x", "D:\\out\\x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::join(c.a, c.b, c.style), c.out) << c.a << " + " << c.b;
    }
}

TEST(PathAlgebra, NormalizeAndAbsolute) {
    const Case2 norm[] = {
        {P, "/a/./b/../c", "/a/c"},
        {P, "a//b/", "a/b"},
        {P, "../a/..", ".."},
        {P, "/..", "/"},
        {P, "", "."},
        {P, "./", "."},
        {W, "C:/a/b/../c", "C:\\a\\c"},
        {W, "C:\\a\\\\b\\.", "C:\\a\\b"},
        {W, "C:\\..\\x", "C:\\x"},
        {W, "//srv/sh/a/../b", "\\\\srv\\sh\\b"},
    };
    for (const auto& c : norm) {
        EXPECT_EQ(paths::normalize(c.in, c.style), c.out) << c.in;
    }
    struct AbsCase {
        PathStyle style;
        const char* path;
        const char* cwd;
        const char* out;
    };
    const AbsCase abs[] = {
        {P, "x/../y", "/home/u", "/home/u/y"},
        {P, "/etc//x", "/home/u", "/etc/x"},
        {W, "photos\\..\\out", "D:\\work", "D:\\work\\out"},
        {W, "C:/Out/LIVP解包输出", "D:\\work", "C:\\Out\\LIVP解包输出"},
        {W, "\\Out", "D:\\work", "D:\\Out"},
        {W, "d:photos", "D:\\work", "D:\\work\\photos"},
        {W, "C:photos", "D:\\work", "C:\\photos"},
    };
    for (const auto& c : abs) {
        EXPECT_EQ(paths::absolute(c.path, c.style, c.cwd), c.out) << c.path;
    }
    EXPECT_TRUE(paths::is_absolute(paths::absolute("rel"), native_path_style()));
}

TEST(PathAlgebra, NormKeyFoldsCaseAndSeparatorsOnlyOnWindows) {
    EXPECT_EQ(paths::norm_key("C:/Fotos/ÄRGER/Bild.PNG", W, "D:\\"), "c:\\fotos\\ärger\\bild.png");
    EXPECT_EQ(paths::norm_key("c:\\fotos\\ärger\\.\\bild.png", W, "D:\\"),
              paths::norm_key("C:/FOTOS/Ärger/Bild.png", W, "D:\\"));
    EXPECT_EQ(paths::norm_key("图片\\A.JPG", W, "E:\\照片"), "e:\\照片\\图片\\a.jpg");
    // POSIX compares paths with case: two different files.
    EXPECT_EQ(paths::norm_key("/Photos/Ä.png", P), "/Photos/Ä.png");
    EXPECT_NE(paths::norm_key("/Photos/Ä.png", P), paths::norm_key("/photos/ä.png", P));
    EXPECT_EQ(paths::norm_key("b/../a.png", P, "/x"), "/x/a.png");
}

TEST(PathAlgebra, CommonFolder) {
    struct CommonCase {
        PathStyle style;
        std::vector<std::string> list;
        std::optional<std::string> out;
    };
    const CommonCase cases[] = {
        {P, {}, std::nullopt},
        {W, {}, std::nullopt},
        {W, {"D:\\Photos\\Spring", "D:\\Photos\\Summer"}, "D:\\Photos"},
        {W, {"D:\\Photos\\Spring\\a.jpg"}, "D:\\Photos\\Spring\\a.jpg"},
        {W, {"C:\\a", "D:\\a"}, std::nullopt},
        {W, {"D:\\a", "b\\c"}, std::nullopt},
        {W, {"D:\\a\\x", "D:\\b\\y"}, "D:\\"},
        {W, {"D:/Photos/2024/a.jpg", "d:\\PHOTOS\\2024\\b.jpg"}, "D:\\Photos\\2024"},
        {W, {"d:\\photos\\x", "D:\\Photos\\y"}, "d:\\photos"},
        {W, {"D:\\Ärger\\x", "D:\\ärger\\y"}, "D:\\Ärger"},
        {W, {"D:\\a\\.\\b\\\\c", "D:\\a\\b\\d"}, "D:\\a\\b"},
        {W, {"D:\\a\\..\\b", "D:\\b"}, "D:\\"},
        {W, {"D:\\a\\..\\b", "D:\\a\\..\\c"}, "D:\\a\\.."},
        {W, {"a\\b", "a\\c"}, "a"},
        {W, {"a\\b", "c\\d"}, ""},
        {W, {"\\\\srv\\share\\a\\x", "//SRV/share/a/y"}, "\\\\srv\\share\\a"},
        {P, {"/home/u/a", "/home/u/b/c"}, "/home/u"},
        {P, {"/home/U/a", "/home/u/b"}, "/home"},
        {P, {"/a", "/b"}, "/"},
        {P, {"/a", "a"}, std::nullopt},
        {P, {"x/../y", "x/z"}, "x"},
        {P, {"./a/b", "a/c"}, "a"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& p : c.list) {
            shown += p + " | ";
        }
        EXPECT_EQ(paths::common_folder(c.list, c.style), c.out) << shown;
    }
}

TEST(PathAlgebra, Relative) {
    struct RelCase {
        PathStyle style;
        const char* path;
        const char* start;
        std::optional<std::string> out;
    };
    const RelCase cases[] = {
        {W, "D:\\Photos\\Spring\\x", "D:\\Photos", "Spring\\x"},
        {W, "d:/photos/spring/x", "D:\\Photos", "spring\\x"},
        {W, "D:\\Photos", "D:\\Photos", "."},
        {W, "D:\\Other\\x", "D:\\Photos", "..\\Other\\x"},
        {W, "C:\\Photos\\x", "D:\\Photos", std::nullopt},
        {W, "\\\\srv\\sh\\a", "C:\\a", std::nullopt},
        {P, "/p/a/b", "/p", "a/b"},
        {P, "/p", "/p/a/b", "../.."},
        {P, "/P/a", "/p", "../P/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::relative(c.path, c.start, c.style, c.style == W ? "E:\\" : "/"), c.out)
            << c.path << " from " << c.start;
    }
}

TEST(PathAlgebra, FileUrl) {
    const Case2 cases[] = {
        {W, "C:\\Out\\LIVP解包输出", "file:///C:/Out/LIVP解包输出"},
        {W, "D:\\", "file:///D:/"},
        {W, "\\\\srv\\share\\照片", "file://srv/share/照片"},
        {P, "/home/u/LIVP解包输出", "file:///home/u/LIVP解包输出"},
        {P, "/home/u/100% #1?", "file:///home/u/100%25%20%231%3F"},
        {W, "C:\\a b", "file:///C:/a%20b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::file_url(c.in, c.style), c.out) << c.in;
    }
}

} // namespace
} // namespace chenglan
