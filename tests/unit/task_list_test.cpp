/*
 * Checks how task paths are cleaned, admitted, streamed and judged before a start. The admission
 * test builds real entries in a scratch directory, since missing paths must drop out, and carries
 * one set of known keys from call to call. The streaming test supplies its own walk, lookup, stop
 * predicate and receiver, which share one log and one flag, so the log shows how the callbacks
 * interleave. The start test compares the call that makes the output folder with the one that only
 * looks.
 */
#include "base/paths.h"
#include "base/task_list.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace chenglan {
namespace {

TEST(TaskList, CleaningTrimsBlanksThenQuotes) {
    // Outer blanks go first, then one pair of quotes, so blanks inside the quotes survive: `" x "`
    // gives ` x `.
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
    // The link itself exists but its target does not, and it must be dropped like a missing path.
    std::filesystem::create_symlink(dir.path() + "/missing", dir.path() + "/broken");
    std::unordered_set<std::string> known;
    // Ten candidates leave three. The first four spell one file differently, and `sub/` and `sub`
    // share a key as well.
    std::vector<std::string> added =
        admit_task_paths({dir.path() + "/a.jpg", " \"" + dir.path() + "/./a.jpg\" ", dir.path() + "//a.jpg",
                          dir.path() + "/sub/../a.jpg", dir.path() + "/notes.txt", dir.path() + "/sub/",
                          dir.path() + "/sub", dir.path() + "/gone.jpg", dir.path() + "/broken", "  "},
                         known, admit_any_path);
    // Input order and the first spelling are kept, trailing slash included; the key serves only to
    // compare.
    std::vector<std::string> expected{dir.path() + "/a.jpg", dir.path() + "/notes.txt", dir.path() + "/sub/"};
    EXPECT_EQ(added, expected);
    // Known keys persist across calls: adding again adds nothing.
    EXPECT_TRUE(admit_task_paths({dir.path() + "/a.jpg"}, known, admit_any_path).empty());
}

// The stream hands each candidate over as its walk finds it, refuses what it met before, goes on after a
// walk that throws midway with what that walk had found, and ends once `stopped` answers true.
TEST(TaskList, StreamedAdmissionHandsCandidatesOverAsTheWalkFindsThem) {
    testing::ScratchDir dir;
    for (const char* name : {"a", "b", "c", "d"}) {
        std::filesystem::create_directories(dir.file(name));
    }
    std::vector<std::string> order; // what happened, in order: walks begun and candidates handed over
    bool stop = false;
    // The children are not created on disk, so what a walk finds is handed over without having to
    // exist. The second `1` tests refusal within one walk.
    AdmissionWalk walk = [&](const std::string& path, const std::function<bool()>& stopped,
                             const std::function<void(std::string)>& found) {
        order.push_back("walk " + paths::last_component(path));
        for (const char* child : {"1", "2", "1"}) {
            found(path + "/" + child);
            // Thrown after the first find, so `/b/1` is already delivered and `/b/2` is never
            // offered.
            if (paths::last_component(path) == "b") {
                throw std::runtime_error("unreadable");
            }
            if (stopped()) {
                return;
            }
        }
    };
    auto admitted = [&](AdmittedPath a) {
        EXPECT_EQ(a.key, task_key(a.path));
        order.push_back(a.path.substr(dir.path().size()));
        // Becomes true at `/c/2`. The walk asks `stopped` right after that find and returns before
        // offering its third child.
        stop = a.path == dir.path() + "/c/2";
    };
    // Known from the start, so the first walk of `a` delivers `/a/1` alone.
    auto known = [&](const std::string& key) { return key == task_key(dir.path() + "/a/2"); };
    stream_task_paths(
        {dir.path() + "/a", dir.path() + "/missing", dir.path() + "/b", dir.path() + "/./a",
         dir.path() + "/c", dir.path() + "/d"},
        walk, known, [&] { return stop; }, admitted);
    // `missing` is not walked at all. `./a` is walked again but its children were all met or
    // known, and `d` is not begun because the stop came first.
    EXPECT_EQ(order, (std::vector<std::string>{"walk a", "/a/1", "walk b", "/b/1", "walk a", "walk c", "/c/1",
                                               "/c/2"}));

    // Without a stop and with nothing known, and a plain rule as the walk.
    std::vector<std::string> all;
    // Empty functions must be accepted for the lookup and the stop. Giving `d` before `a` shows
    // that nothing is sorted.
    stream_task_paths({dir.path() + "/d", dir.path() + "/a"}, admission_walk(admit_any_path), {}, {},
                      [&](AdmittedPath a) { all.push_back(a.path); });
    EXPECT_EQ(all, (std::vector<std::string>{dir.path() + "/d", dir.path() + "/a"}));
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
    // `file` is a regular file, so no folder can be made beneath it, not even by root.
    std::optional<std::string> refused = check_start(items, dir.path() + "/file/sub", "x");
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->starts_with("无法创建输出目录：")) << *refused;
    EXPECT_GT(refused->size(), std::string("无法创建输出目录：").size());
    // Blanks around the path are trimmed, and both missing levels are created.
    EXPECT_EQ(check_start(items, " " + dir.path() + "/new/out ", "x"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/new/out"));

    // Looking only, as a dry run does: the same answers, and no folder made.
    EXPECT_EQ(check_start(items, dir.path() + "/file/sub", "x", false), refused);
    EXPECT_EQ(check_start(items, dir.path() + "/other/out", "x", false), std::nullopt);
    EXPECT_EQ(check_start(items, dir.path() + "/new/out", "x", false), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/other"));
    std::filesystem::create_directories(dir.path() + "/locked");
    // Reading and searching stay allowed, writing does not: the folder can be inspected but
    // nothing can be made in it.
    std::filesystem::permissions(dir.path() + "/locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::access((dir.path() + "/locked").c_str(), W_OK) != 0) { // root may write anywhere
        std::optional<std::string> denied = check_start(items, dir.path() + "/locked/out", "x", false);
        ASSERT_TRUE(denied.has_value());
        // The right-hand call leaves out the last argument and really tries; its words must match
        // those of the call that only looked.
        EXPECT_EQ(*denied, *check_start(items, dir.path() + "/locked/out", "x"));
    }
    std::filesystem::permissions(dir.path() + "/locked", std::filesystem::perms::owner_all);
}

} // namespace
} // namespace chenglan
