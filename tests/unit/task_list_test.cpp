#include "base/task_list.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace chenglan {
namespace {

TEST(TaskList, CleaningTrimsBlanksThenQuotes) {
    const std::pair<const char*, const char*> cases[] = {
        {"  \"/a b/c.jpg\"  ", "/a b/c.jpg"},
        {"\"\"", ""},
        {"   ", ""},
        {"\" x \"", " x "},
        {"/plain", "/plain"},
        {"\t/t\n", "/t"},
    };
    for (const auto& [raw, cleaned] : cases) {
        EXPECT_EQ(clean_task_path(raw), cleaned) << raw;
    }
}

TEST(TaskList, AdmissionDropsMissingPathsAndDuplicatesSpelledDifferently) {
    testing::ScratchDir dir;
    testing::write_bytes(dir.file("a.jpg"), "x");
    testing::write_bytes(dir.file("notes.txt"), "x");
    std::filesystem::create_directories(dir.file("sub"));
    std::filesystem::create_symlink(dir.path() + "/missing", dir.path() + "/broken");
    std::unordered_set<std::string> known;
    std::vector<std::string> added =
        admit_task_paths({dir.path() + "/a.jpg", " \"" + dir.path() + "/./a.jpg\" ", dir.path() + "//a.jpg",
                          dir.path() + "/sub/../a.jpg", dir.path() + "/notes.txt", dir.path() + "/sub/",
                          dir.path() + "/sub", dir.path() + "/gone.jpg", dir.path() + "/broken", "  "},
                         known, admit_any_path);
    std::vector<std::string> expected{dir.path() + "/a.jpg", dir.path() + "/notes.txt", dir.path() + "/sub/"};
    EXPECT_EQ(added, expected);
    // Known keys persist across calls: adding again adds nothing.
    EXPECT_TRUE(admit_task_paths({dir.path() + "/a.jpg"}, known, admit_any_path).empty());
}

} // namespace
} // namespace chenglan

namespace chenglan {
namespace {

TEST(TaskList, StartIsRefusedForAnEmptyListAnEmptyOutputOrAnUncreatableFolder) {
    testing::ScratchDir dir;
    testing::write_bytes(dir.file("file"), "x");
    const std::vector<std::string> items{dir.path()};
    EXPECT_EQ(check_start({}, dir.path(), "请先添加文件或文件夹。"), "请先添加文件或文件夹。");
    EXPECT_EQ(check_start(items, "  \t", "x"), "输出目录为空。");
    std::optional<std::string> refused = check_start(items, dir.path() + "/file/sub", "x");
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->starts_with("无法创建输出目录：")) << *refused;
    EXPECT_GT(refused->size(), std::string("无法创建输出目录：").size());
    EXPECT_EQ(check_start(items, " " + dir.path() + "/new/out ", "x"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/new/out"));

    // Looking only, as a dry run does: the same answers, and no folder made.
    EXPECT_EQ(check_start(items, dir.path() + "/file/sub", "x", false), refused);
    EXPECT_EQ(check_start(items, dir.path() + "/other/out", "x", false), std::nullopt);
    EXPECT_EQ(check_start(items, dir.path() + "/new/out", "x", false), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/other"));
    std::filesystem::create_directories(dir.path() + "/locked");
    std::filesystem::permissions(dir.path() + "/locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::access((dir.path() + "/locked").c_str(), W_OK) != 0) { // root may write anywhere
        std::optional<std::string> denied = check_start(items, dir.path() + "/locked/out", "x", false);
        ASSERT_TRUE(denied.has_value());
        EXPECT_EQ(*denied, *check_start(items, dir.path() + "/locked/out", "x"));
    }
    std::filesystem::permissions(dir.path() + "/locked", std::filesystem::perms::owner_all);
}

} // namespace
} // namespace chenglan
