#include "livp/livp_items.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace chenglan {
namespace {

using testing::ScratchDir;

TEST(LivpItems, FoldersGiveTheArchivesUnderThemAndFilesOnlyWhenNamedLivp) {
    ScratchDir dir;
    const std::string root = dir.file("album");
    testing::write_bytes(dir.file("album/a.livp"), "x");
    testing::write_bytes(dir.file("album/B.LIVP"), "x");
    testing::write_bytes(dir.file("album/c.jpg"), "x");
    testing::write_bytes(dir.file("album/sub/d.livp"), "x");
    std::filesystem::create_directories(dir.file("album/folder.livp"));
    testing::write_bytes(dir.file("album/folder.livp/e.livp"), "x");
    testing::write_bytes(dir.file("elsewhere/f.livp"), "x");
    std::filesystem::create_directory_symlink(dir.path() + "/elsewhere", root + "/link");

    std::vector<std::string> found = admit_livp_path(root);
    ASSERT_EQ(found.size(), 4u);
    std::set<std::string> top{found[0], found[1]};
    EXPECT_EQ(top, (std::set<std::string>{root + "/a.livp", root + "/B.LIVP"}));
    std::set<std::string> nested{found[2], found[3]};
    EXPECT_EQ(nested, (std::set<std::string>{root + "/sub/d.livp", root + "/folder.livp/e.livp"}));

    EXPECT_EQ(admit_livp_path(root + "/B.LIVP"), std::vector<std::string>{root + "/B.LIVP"});
    EXPECT_TRUE(admit_livp_path(root + "/c.jpg").empty());
    testing::write_bytes(dir.file("x.zip"), "x");
    testing::write_bytes(dir.file("x.mov"), "x");
    EXPECT_TRUE(admit_livp_path(dir.path() + "/x.zip").empty());
    EXPECT_TRUE(admit_livp_path(dir.path() + "/x.mov").empty());
}

TEST(LivpItems, DefaultOutputIsBesideTheArchivesOrInTheirCommonFolder) {
    struct Case {
        std::vector<std::string> archives;
        const char* expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{"D:\\相册\\a.livp"}, "D:\\相册\\LIVP解包输出"},
        {{"D:\\Photos\\2023\\a.livp", "D:\\Photos\\2024\\b.livp"}, "D:\\Photos\\LIVP解包输出"},
        {{"D:\\Photos\\2023\\a.livp", "d:\\photos\\2023\\b.livp"}, "D:\\Photos\\2023\\LIVP解包输出"},
        {{"C:\\x\\a.livp", "D:\\y\\b.livp"}, "C:\\x\\LIVP解包输出"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_livp_output(c.archives, PathStyle::Windows), c.expected);
    }
    EXPECT_EQ(default_livp_output({"/a/b/x.livp", "/a/c/y.livp"}, PathStyle::Posix), "/a/LIVP解包输出");
}

} // namespace
} // namespace chenglan
