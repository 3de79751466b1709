/*
 * Checks how images are found and how they are given output paths that clash neither with each
 * other nor with files on disk. The planner reaches the disk through two callbacks, one that tests
 * whether a path exists and one that makes a folder, so the naming tests can run on an in-memory
 * disk and spell Windows paths. Enumeration and preparation run on real files in a scratch folder
 * instead. A planner remembers the names it has handed out until it is reset, so the expected
 * suffixes within a test depend on the order of its calls.
 */
#include "convert/planning.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace chenglan {
namespace {

using testing::ScratchDir;

TEST(Planning, ImageFilesAreRecognisedByTheExtensionOfTheLastComponent) {
    // Letter case is ignored, and only what follows the last dot of the last component counts, so
    // "x.svg.gz" is no image although "photo.tar.png" is. A name that is nothing but dots before
    // the extension (".png", "..png") has no extension at all, and the near misses "jpe" and "hif"
    // stay out.
    const std::pair<const char*, bool> cases[] = {
        {"photo.jpg", true},     {"IMG.JPG", true}, {"photo.tar.png", true}, {"a.JFIF", true},
        {"d/x.svgz", true},      {"x.HEIC", true},  {".png", false},         {"..png", false},
        {"x.jpe", false},        {"x.hif", false},  {"x.svg.gz", false},     {"noext", false},
        {"dir.png/file", false}, {"a.tiff", true},  {"a.tif", true},         {"a.avif", true},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(is_image_file(path), expected) << path;
    }
    EXPECT_TRUE(is_image_file("D:\\pics\\a.webp", PathStyle::Windows));
    EXPECT_FALSE(is_image_file("D:\\x.png\\readme", PathStyle::Windows));
}

TEST(Planning, TaskRootsAreFoldersThemselvesOrTheParentOfFiles) {
    ScratchDir dir;
    std::string folder = dir.file("photos/x");
    std::filesystem::create_directories(folder);
    std::string file = dir.file("photos/a.jpg");
    testing::write_bytes(file, "x");
    // The third path does not exist, so it cannot be recognised as a folder; it is taken for a
    // file and yields its parent. Roots come back in the order of the items, one for each.
    const std::vector<std::string> roots = task_roots_of({folder, file, dir.path() + "/gone.png"});
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0], folder);
    EXPECT_EQ(roots[1], dir.path() + "/photos");
    EXPECT_EQ(roots[2], dir.path());
}

// A file system held in memory, speaking Windows paths.
struct FakeWindowsFs {
    // Entries put here must already be lower case: view() folds only the path it is asked about,
    // so a key with a capital would never match.
    std::set<std::string> existing; // lower-case keys, as NTFS compares names
    // Folders the planner asked for, in order. They are recorded only, and are not added to
    // `existing`.
    std::vector<std::string> made;
    // The callbacks hold `this`, so the object has to outlive the planner that uses them and must
    // not be moved meanwhile. Changes made to `existing` later are seen by the planner.
    PlanningFileSystem view() {
        return {[this](const std::string& p) {
                    return existing.contains(paths::fold_case(p, PathStyle::Windows));
                },
                [this](const std::string& p) { made.push_back(p); }};
    }
};

// The output folder is fixed, which is why the expected paths of the Windows tests start with
// E:\out.
ConversionSettings windows_settings(std::string fmt, bool preserve, std::vector<std::string> roots) {
    ConversionSettings s;
    s.fmt = std::move(fmt);
    s.out_dir = "E:\\out";
    s.preserve_tree = preserve;
    s.task_roots = std::move(roots);
    return s;
}

TEST(Planning, OutputNamesNeverCollideWithinARunOrWithFilesOnDisk) {
    FakeWindowsFs disk;
    disk.existing = {"e:\\out\\b.webp", "e:\\out\\b (1).webp"};
    OutputPlanner planner(PathStyle::Windows, disk.view());
    ConversionSettings s = windows_settings("webp", false, {"D:\\in"});
    EXPECT_EQ(planner.compute_out_path("D:\\in\\a.jpg", s), "E:\\out\\a.webp");
    EXPECT_EQ(planner.compute_out_path("D:\\in\\a.png", s), "E:\\out\\a (1).webp");
    // The test ignores case but the result keeps the input's spelling: B.webp meets b.webp on the
    // disk, B (1).webp meets b (1).webp, and B (2).webp is the first free name.
    EXPECT_EQ(planner.compute_out_path("D:\\in\\B.jpg", s), "E:\\out\\B (2).webp");
    // Letter case does not make a different file on Windows.
    EXPECT_EQ(planner.compute_out_path("D:\\in\\Img.jpg", s), "E:\\out\\Img.webp");
    EXPECT_EQ(planner.compute_out_path("D:\\in\\img.png", s), "E:\\out\\img (1).webp");
    // Only the last extension is replaced; "photo.tar" is the stem.
    EXPECT_EQ(planner.compute_out_path("D:\\in\\photo.tar.png", s), "E:\\out\\photo.tar.webp");

    // A new run plans against the disk only: the reservations of the last run are forgotten.
    planner.reset();
    // Nothing was written to the fake disk, so once the reservation is gone a.webp is free again
    // and gets no suffix.
    EXPECT_EQ(planner.compute_out_path("D:\\in\\a.jpg", s), "E:\\out\\a.webp");
}

TEST(Planning, PosixNamesDifferingInCaseAreDifferentFiles) {
    FakeWindowsFs disk;
    // With a disk that holds nothing, a suffix could only come from the planner's own
    // reservations, which is what this test is about.
    PlanningFileSystem fs{[](const std::string&) { return false; }, [](const std::string&) {}};
    OutputPlanner planner(PathStyle::Posix, fs);
    ConversionSettings s;
    s.fmt = "webp";
    s.out_dir = "/out";
    EXPECT_EQ(planner.compute_out_path("/in/Img.jpg", s), "/out/Img.webp");
    EXPECT_EQ(planner.compute_out_path("/in/img.png", s), "/out/img.webp");
}

TEST(Planning, PreservedTreesFollowTheCommonFolderOfTheTaskRoots) {
    struct Case {
        const char* what;
        std::vector<std::string> roots;
        const char* in_file;
        const char* expected;
    };
    // The path below the common folder of the roots is carried over to the output. Spring and
    // Summer share D:\Photos, so the file keeps Summer\x; D:\a and D:\b share D:\, so it keeps b.
    // Roots on different drives share nothing, and the file lands directly in the output folder
    // without "deep". A relative path starting with two dots is also laid flat, as "..cache"
    // shows. The last case matches the root regardless of case.
    const Case cases[] = {
        {"folder item, subfolder", {"D:\\Photos"}, "D:\\Photos\\Spring\\a.jpg", "E:\\out\\Spring\\a.png"},
        {"folder item, top level", {"D:\\Photos"}, "D:\\Photos\\b.jpg", "E:\\out\\b.png"},
        {"two sibling folders",
         {"D:\\Photos\\Spring", "D:\\Photos\\Summer"},
         "D:\\Photos\\Summer\\x\\c.jpg",
         "E:\\out\\Summer\\x\\c.png"},
        {"two files in different folders", {"D:\\a", "D:\\b"}, "D:\\b\\y.jpg", "E:\\out\\b\\y.png"},
        {"single file item", {"D:\\a"}, "D:\\a\\x.jpg", "E:\\out\\x.png"},
        {"different drives", {"C:\\a", "D:\\b"}, "D:\\b\\deep\\y.jpg", "E:\\out\\y.png"},
        {"first-level folder starting with two dots",
         {"D:\\Photos"},
         "D:\\Photos\\..cache\\z.jpg",
         "E:\\out\\z.png"},
        {"case differs from the root", {"D:\\Photos"}, "d:\\photos\\Spring\\a.jpg", "E:\\out\\Spring\\a.png"},
    };
    for (const Case& c : cases) {
        FakeWindowsFs disk;
        OutputPlanner planner(PathStyle::Windows, disk.view());
        EXPECT_EQ(planner.compute_out_path(c.in_file, windows_settings("png", true, c.roots)), c.expected)
            << c.what;
        // Each case has its own disk and planner, so exactly one request is expected, for the
        // folder that will hold the output file, subfolders included.
        ASSERT_EQ(disk.made.size(), 1u) << c.what;
        EXPECT_EQ(disk.made[0], paths::parent(c.expected, PathStyle::Windows)) << c.what;
    }
}

TEST(Planning, ManyInputsOfOneNameCostOneTestEach) {
    // 300 folders holding f0.png … f99.png, planned into one flat folder: each name is wished for 300 times.
    std::set<std::string> existing{"/out/f5 (3).jpg"};
    std::size_t tests = 0;
    std::size_t folders_made = 0;
    // Both callbacks work on the test's own variables by reference, so the counters can be read at
    // the end and a file added to `existing` later is visible to the planner.
    PlanningFileSystem fs{[&](const std::string& p) {
                              ++tests;
                              return existing.contains(p);
                          },
                          [&](const std::string&) { ++folders_made; }};
    OutputPlanner planner(PathStyle::Posix, fs);
    ConversionSettings s;
    s.fmt = "jpg";
    s.out_dir = "/out";
    std::set<std::string> planned;
    for (int d = 0; d < 300; ++d) {
        for (int f = 0; f < 100; ++f) {
            const std::string name = "f" + std::to_string(f);
            const std::string out =
                planner.compute_out_path("/in/d" + std::to_string(d) + "/" + name + ".png", s);
            // The number equals the folder index as long as no name is taken: folder 0 gets
            // f0.jpg, folder 7 gets f0 (7).jpg. For f5, folder 3 finds (3) occupied and moves to
            // (4), and each later folder stays one ahead, up to (300) for folder 299.
            const int n = f == 5 && d >= 3 ? d + 1 : d; // "f5 (3).jpg" was on the disk already
            ASSERT_EQ(out, "/out/" + name + (n == 0 ? "" : " (" + std::to_string(n) + ")") + ".jpg");
            planned.insert(out);
        }
    }
    EXPECT_EQ(planned.size(), 30000u);
    // The 30000 names handed out plus the one refused, f5 (3).jpg, make 30001 tests. Starting over
    // for each input would go through 1 + 2 + … + 300 = 45150 candidates for a single name.
    EXPECT_LE(tests, 30001u) << "every candidate is tested against the disk once, not again from (1)";
    // The folder is requested for the first output only; the planner must remember having made it,
    // or this would count 30000.
    EXPECT_EQ(folders_made, 1u);

    // A planned name taken meanwhile by another program gives way to a name that no input of the run has.
    EXPECT_EQ(planner.next_free_after("/out/f0 (7).jpg"), "/out/f0 (300).jpg");
    // The call above reserved (300), and (301) now appears on the disk, so the next free number is
    // 302. Asking from the plain name or from a numbered one continues the same series.
    existing.insert("/out/f0 (301).jpg");
    EXPECT_EQ(planner.next_free_after("/out/f0.jpg"), "/out/f0 (302).jpg");
}

TEST(Planning, FlatOutputWhenTheTreeIsNotPreserved) {
    FakeWindowsFs disk;
    OutputPlanner planner(PathStyle::Windows, disk.view());
    // The root is given although it must have no effect: with the tree preserved, this input would
    // go to E:\out\Spring.
    EXPECT_EQ(
        planner.compute_out_path("D:\\Photos\\Spring\\a.jpg", windows_settings("jpg", false, {"D:\\Photos"})),
        "E:\\out\\a.jpg");
}

TEST(Planning, EnumerationIsTopDownDepthFirstAndFollowsNoFolderLinks) {
    ScratchDir dir;
    const std::string root = dir.file("root");
    testing::write_bytes(dir.file("root/a.jpg"), "x");
    testing::write_bytes(dir.file("root/notes.txt"), "x");
    testing::write_bytes(dir.file("root/s/b.PNG"), "x");
    testing::write_bytes(dir.file("root/s/t/c.svg"), "x");
    testing::write_bytes(dir.file("elsewhere/d.jpg"), "x");
    // The linked folder would add link/d.jpg if it were entered. The linked file in s/t, in
    // contrast, counts as an image and is reported by the link's own path, not its target's.
    std::filesystem::create_directory_symlink(dir.path() + "/elsewhere", root + "/link");
    std::filesystem::create_symlink(dir.path() + "/elsewhere/d.jpg", root + "/s/t/e.jpg");

    std::atomic<bool> stop{false};
    std::vector<std::string> found =
        iter_image_files({root, dir.path() + "/root/a.jpg", dir.path() + "/gone"}, stop);
    // Four images remain: notes.txt is no image, a.jpg is listed twice but counted once, and the
    // missing item adds nothing and raises no error.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0], root + "/a.jpg");
    EXPECT_EQ(found[1], root + "/s/b.PNG");
    // c.svg and e.jpg lie in the same folder, and their order there is not fixed, so they are
    // compared as a set.
    std::set<std::string> deepest{found[2], found[3]};
    EXPECT_EQ(deepest, (std::set<std::string>{root + "/s/t/c.svg", root + "/s/t/e.jpg"}));

    // An image two items reach is found once, for the first item: a file in a listed folder (in any
    // spelling), a subfolder of a listed folder; the order of the list decides which item finds it.
    const std::vector<std::string> found_again =
        iter_image_files({dir.path() + "/root/./s/b.PNG", root + "/s", root, root + "/a.jpg"}, stop);
    // The first item claims b.PNG and keeps the spelling it was typed with. The subfolder then
    // adds only the two files in t, the root adds only a.jpg, and the last item finds nothing new.
    EXPECT_EQ(found_again, (std::vector<std::string>{dir.path() + "/root/./s/b.PNG", found[2], found[3],
                                                     root + "/a.jpg"}));

    // A flag set before the walk starts gives an empty list, not an exception.
    stop = true;
    EXPECT_TRUE(iter_image_files({root}, stop).empty());
}

TEST(Planning, PreparationPlansEveryImageAndCreatesItsFolder) {
    ScratchDir dir;
    testing::write_bytes(dir.file("in/a.jpg"), "x");
    testing::write_bytes(dir.file("in/sub/a.png"), "x");
    testing::write_bytes(dir.file("out/a.webp"), "old");
    testing::write_bytes(dir.file("elsewhere/a.bmp"), "x");
    ConversionSettings s;
    s.fmt = "webp";
    s.out_dir = dir.path() + "/out";
    s.preserve_tree = true;
    // Equal roots must act as one: their common folder is "in" itself, so "sub" is kept below the
    // output folder.
    s.task_roots = {dir.path() + "/in", dir.path() + "/in"};
    std::atomic<bool> stop{false};
    OutputPlanner planner;
    std::vector<WorkItem> work =
        prepare_conversion({dir.path() + "/in", dir.path() + "/elsewhere/a.bmp"}, s, stop, planner);
    ASSERT_EQ(work.size(), 3u);
    // The old out/a.webp occupies the plain name. The file in "sub" has a folder to itself and
    // needs no number, while a.bmp comes back to the top folder and, after a.webp and a (1).webp,
    // gets (2).
    EXPECT_EQ(work[0].out_path, dir.path() + "/out/a (1).webp");
    EXPECT_EQ(work[1].out_path, dir.path() + "/out/sub/a.webp");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/out/sub"));
    EXPECT_EQ(work[2].in_file, dir.path() + "/elsewhere/a.bmp"); // outside the common folder: flat
    EXPECT_EQ(work[2].out_path, dir.path() + "/out/a (2).webp");
    // Planning reserves names but must leave the contents of existing outputs alone.
    EXPECT_EQ(testing::read_bytes(dir.path() + "/out/a.webp"), "old");
}

TEST(Planning, AnOutputFolderThatCannotBeCreatedEndsThePreparation) {
    ScratchDir dir;
    testing::write_bytes(dir.file("in/a.jpg"), "x");
    testing::write_bytes(dir.file("blocked"), "a file where the output folder should be");
    ConversionSettings s;
    s.out_dir = dir.path() + "/blocked";
    std::atomic<bool> stop{false};
    OutputPlanner planner;
    // The failure leaves as an exception instead of a shortened list, so a caller cannot mistake
    // it for a run with nothing to do.
    EXPECT_THROW(prepare_conversion({dir.path() + "/in"}, s, stop, planner), std::runtime_error);
}

// A dry run's planning: the names a real run would reserve, against the disk as it is, with no folder made.
TEST(Planning, LookingOnlyPlansTheSameNamesAndCreatesNothing) {
    ScratchDir dir;
    testing::write_bytes(dir.file("in/a.jpg"), "x");
    testing::write_bytes(dir.file("in/a.png"), "x");
    testing::write_bytes(dir.file("in/sub/b.png"), "x");
    testing::write_bytes(dir.file("out/a.webp"), "old");
    testing::write_bytes(dir.file("blocked"), "a file where a folder should be");
    ConversionSettings s;
    s.fmt = "webp";
    s.out_dir = dir.path() + "/out/deeper";
    s.preserve_tree = true;
    s.task_roots = {dir.path() + "/in"};
    std::atomic<bool> stop{false};
    // The look has to come before the real preparation, which creates out/deeper; afterwards the
    // check that nothing was made would fail.
    OutputPlanner looking(native_path_style(), PlanningFileSystem::looking_only());
    std::vector<WorkItem> planned = prepare_conversion({dir.path() + "/in"}, s, stop, looking);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out/deeper"));
    OutputPlanner real;
    std::vector<WorkItem> made = prepare_conversion({dir.path() + "/in"}, s, stop, real);
    ASSERT_EQ(planned.size(), 3u);
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(planned[i].in_file, made[i].in_file);
        EXPECT_EQ(planned[i].out_path, made[i].out_path);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/out/deeper/sub"));

    // What creating the folder would have met, said the same way.
    s.out_dir = dir.path() + "/blocked/out";
    // New planners are used so that nothing remembered from the first half can influence the
    // outcome.
    OutputPlanner blocked_look(native_path_style(), PlanningFileSystem::looking_only());
    OutputPlanner blocked_real;
    std::string looked =
        testing::message_of([&] { prepare_conversion({dir.path() + "/in"}, s, stop, blocked_look); });
    std::string met =
        testing::message_of([&] { prepare_conversion({dir.path() + "/in"}, s, stop, blocked_real); });
    EXPECT_EQ(looked, met);
    // Equal texts alone would also pass if both were wrong in the same way, so the start of the
    // message is checked too.
    EXPECT_TRUE(looked.starts_with("无法创建输出目录：")) << looked;
}

TEST(Planning, OnlyTheImagesTheFilterKeepsArePlanned) {
    ScratchDir dir;
    testing::write_bytes(dir.file("in/a.jpg"), "x");
    testing::write_bytes(dir.file("in/sub/b.png"), "x");
    testing::write_bytes(dir.file("c.png"), "x");
    ConversionSettings s;
    s.out_dir = dir.path() + "/out";
    std::atomic<bool> stop{false};
    std::vector<std::pair<std::string, std::string>> asked;
    OutputPlanner planner;
    std::vector<WorkItem> work =
        prepare_conversion({dir.path() + "/in", dir.path() + "/c.png"}, s, stop, planner,
                           [&](const std::string& path, const std::string& item) {
                               // Calls are recorded before the decision, so the rejected a.jpg
                               // appears in `asked` as well: three questions, two planned images.
                               asked.emplace_back(path, item);
                               return path.ends_with(".png");
                           });
    ASSERT_EQ(work.size(), 2u);
    EXPECT_EQ(work[0].in_file, dir.path() + "/in/sub/b.png");
    // Neither a format nor task roots are set here, so the output is a .jpg placed flat, without
    // "sub".
    EXPECT_EQ(work[0].out_path, dir.path() + "/out/b.jpg");
    EXPECT_EQ(work[1].in_file, dir.path() + "/c.png");
    // Each image is asked about with the item it was found under.
    EXPECT_EQ(asked.size(), 3u);
    for (const auto& [path, item] : asked) {
        // A file listed by itself is its own item; one found in a folder is reported with that
        // folder.
        EXPECT_EQ(item, path == dir.path() + "/c.png" ? path : dir.path() + "/in") << path;
    }
}

TEST(Planning, DefaultOutputFolderFollowsTheListAndTheFormat) {
    // Stands in for the disk: whatever is not one of these four spellings counts as a file, so
    // gone.jpg needs no special case.
    auto folders = [](const std::string& p) {
        return p == "D:\\Photos" || p == "D:\\Photos\\" || p == "D:\\b" || p == "D:\\";
    };
    struct Case {
        std::vector<std::string> items;
        const char* fmt;
        const char* expected;
    };
    // A single folder gets its output beside it and a file gets it within its parent. The drive
    // root has nothing beside it, so its name starts with the bare underscore. Several items use
    // their common folder: D:\a\x.jpg and D:\b give D:\. Without one, the first item decides, and
    // then a folder such as D:\b takes the output inside itself.
    const Case cases[] = {
        {{}, "png", ""},
        {{"D:\\a\\x.jpg"}, "png", "D:\\a\\转换输出_png"},
        {{"D:\\a\\x.jpg"}, "webp", "D:\\a\\转换输出_webp"},
        {{"D:\\a\\gone.jpg"}, "jpg", "D:\\a\\转换输出_jpg"},
        {{"D:\\Photos"}, "jpg", "D:\\Photos_转换输出_jpg"},
        {{"D:\\Photos\\"}, "jpg", "D:\\Photos_转换输出_jpg"}, // beside the folder, not inside
        {{"D:\\"}, "jpg", "D:\\_转换输出_jpg"},
        {{"D:\\a\\x.jpg", "D:\\b"}, "gif", "D:\\转换输出_gif"},
        {{"D:\\a\\x.jpg", "D:\\a\\y.jpg"}, "gif", "D:\\a\\转换输出_gif"},
        {{"C:\\c\\x.jpg", "D:\\b"}, "ico", "C:\\c\\转换输出_ico"},
        {{"D:\\b", "C:\\c\\x.jpg"}, "ico", "D:\\b\\转换输出_ico"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_conversion_output(c.items, c.fmt, PathStyle::Windows, folders), c.expected)
            << (c.items.empty() ? "(empty)" : c.items[0]);
    }
}

} // namespace
} // namespace chenglan
