#include "base/fs_utils.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace chenglan {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs_path(folder))) {
        names.insert(utf8_path(entry.path().filename()));
    }
    return names;
}

// Every test runs with both kinds: unnamed files where the file system has them, and the short temporary
// name that other file systems get.
class OutputFileKinds : public ::testing::TestWithParam<OutputFile::Kind> {
protected:
    ScratchDir dir;
    std::string folder = dir.file("out");
    std::string path(const std::string& name) const { return paths::join(folder, name); }
    bool named_while_written() const { return GetParam() == OutputFile::Kind::TemporaryName; }
};

TEST_P(OutputFileKinds, OnlyTheWholeFileEverAppearsUnderItsName) {
    fs::create_directories(fs_path(folder));
    OutputFile file(path("a.png"), GetParam());
    file.write("hello ", 6);
    file.write("world", 5);
    std::set<std::string> while_written = names_in(folder);
    if (named_while_written()) {
        ASSERT_EQ(while_written.size(), 1u);
        const std::string temporary = *while_written.begin();
        EXPECT_EQ(temporary.size(), TEMPORARY_NAME_BYTES) << temporary;
        EXPECT_TRUE(temporary.starts_with(".cl-") && temporary.ends_with(".part")) << temporary;
    } else if (file.unnamed()) {
        EXPECT_TRUE(while_written.empty());
    }
    EXPECT_EQ(file.size(), 11u);
    EXPECT_EQ(file.commit(), path("a.png"));
    EXPECT_EQ(testing::read_bytes(path("a.png")), "hello world");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"a.png"}));
}

TEST_P(OutputFileKinds, ATakenNameIsNeverReplaced) {
    testing::write_bytes(path("a.png"), "someone else's");
    testing::write_bytes(path("a (1).png"), "an earlier run's");
    {
        OutputFile file(path("a.png"), GetParam());
        file.write("mine", 4);
        EXPECT_EQ(file.commit(), path("a (2).png")) << "the first free numbered name by default";
    }
    {
        OutputFile file(path("a.png"), GetParam());
        file.write("chosen", 6);
        std::vector<std::string> offered;
        auto next = [&](const std::string& taken) {
            offered.push_back(taken);
            return offered.size() == 1 ? path("a (2).png") : path("b.png"); // the first offer is taken too
        };
        EXPECT_EQ(file.commit(next), path("b.png"));
        EXPECT_EQ(offered, (std::vector<std::string>{path("a.png"), path("a (2).png")}));
    }
    EXPECT_EQ(testing::read_bytes(path("a.png")), "someone else's");
    EXPECT_EQ(testing::read_bytes(path("a (1).png")), "an earlier run's");
    EXPECT_EQ(testing::read_bytes(path("a (2).png")), "mine");
    EXPECT_EQ(testing::read_bytes(path("b.png")), "chosen");
    EXPECT_EQ(names_in(folder).size(), 4u);
}

TEST_P(OutputFileKinds, EveryLegalNameWorks) {
    fs::create_directories(fs_path(folder));
    // 255 bytes, the limit of common file systems; 78 Chinese characters and an extension.
    std::string chinese;
    for (int i = 0; i < 78; ++i) {
        chinese += "图";
    }
    for (const std::string& name : {std::string(251, 'n') + ".png", chinese + ".tiff"}) {
        OutputFile file(path(name), GetParam());
        file.write("x", 1);
        EXPECT_EQ(file.commit(), path(name));
        EXPECT_EQ(testing::read_bytes(path(name)), "x");
    }
}

TEST_P(OutputFileKinds, AFileNotCommittedLeavesNothing) {
    fs::create_directories(fs_path(folder));
    {
        OutputFile file(path("dropped.png"), GetParam());
        file.write("half", 4);
    }
    OutputFile file(path("discarded.png"), GetParam());
    file.write("half", 4);
    file.discard();
    EXPECT_TRUE(names_in(folder).empty());
}

TEST_P(OutputFileKinds, AFileMeantToBeRewrittenIsReplacedInOneStep) {
    testing::write_bytes(path("convert_errors.txt"), "the last run's report, longer than the new one");
    OutputFile file(path("convert_errors.txt"), GetParam());
    file.write("new", 3);
    file.commit_replacing();
    EXPECT_EQ(testing::read_bytes(path("convert_errors.txt")), "new");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"convert_errors.txt"}));
    write_file_atomic(path("convert_errors.txt"), "newer");
    EXPECT_EQ(testing::read_bytes(path("convert_errors.txt")), "newer");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"convert_errors.txt"}));
}

TEST_P(OutputFileKinds, TheModificationTimeAskedForIsTheNamedFilesTime) {
    fs::create_directories(fs_path(folder));
    const FileTime when{981173106, 123456789};
    OutputFile file(path("kept.png"), GetParam());
    file.write("data", 4);
    file.set_modified_time(when);
    EXPECT_EQ(file.commit(), path("kept.png"));
    EXPECT_EQ(modification_time(path("kept.png")), when);

    OutputFile report(path("report.txt"), GetParam());
    report.write("x", 1);
    report.set_modified_time(when);
    report.commit_replacing();
    EXPECT_EQ(modification_time(path("report.txt")), when);

    OutputFile plain(path("plain.png"), GetParam());
    plain.write("data", 4);
    plain.commit();
    EXPECT_GT(modification_time(path("plain.png"))->seconds, when.seconds);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, OutputFileKinds,
                         ::testing::Values(OutputFile::Kind::Automatic, OutputFile::Kind::TemporaryName),
                         [](const auto& info) {
                             return info.param == OutputFile::Kind::Automatic ? "Unnamed" : "TemporaryName";
                         });

TEST(OutputFile, AKilledWriterLeavesNothingBehind) {
    ScratchDir dir;
    const std::string target = dir.file("big.tiff");
    {
        OutputFile probe(target);
        if (!probe.unnamed()) {
            GTEST_SKIP() << "this file system has no unnamed files; a killed writer leaves its .cl-*.part";
        }
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OutputFile file(target);
        std::string chunk(1 << 20, 'p');
        for (int i = 0; i < 8; ++i) {
            file.write(chunk.data(), chunk.size());
        }
        raise(SIGKILL); // as kill -9 in the middle of a batch
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(OutputFile, ATakenNameGivesTheStemTheFirstFreeNumber) {
    ScratchDir dir;
    auto commit = [](const std::string& wanted) {
        OutputFile file(wanted);
        file.write("x", 1);
        return file.commit();
    };
    const std::string mov = dir.file("MOV/clip.mov");
    testing::write_bytes(dir.file("MOV/clip (1).mov"), "x");
    EXPECT_EQ(commit(mov), mov) << "a numbered name alone does not take the plain one";
    EXPECT_EQ(commit(mov), dir.file("MOV/clip (2).mov"));

    const std::string cases[][2] = {
        {"notes", "notes (1)"},
        {".profile", ".profile (1)"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"图片.png", "图片 (1).png"},
    };
    for (const auto& [name, expected] : cases) {
        testing::write_bytes(dir.file(name), "x");
        EXPECT_EQ(commit(dir.file(name)), dir.file(expected)) << name;
    }

    // A folder, or a link that leads nowhere, takes the name just as a file does.
    fs::create_directories(fs_path(dir.file("dirs/clip.mov")));
    EXPECT_EQ(commit(dir.file("dirs/clip.mov")), dir.file("dirs/clip (1).mov"));
    fs::create_symlink(fs_path(dir.file("nowhere")), fs_path(dir.file("dirs/link.txt")));
    EXPECT_EQ(commit(dir.file("dirs/link.txt")), dir.file("dirs/link (1).txt"));
    EXPECT_FALSE(exists_entry(dir.file("nowhere"))) << "nothing is written through the link";
}

TEST(OutputFile, FailuresSayWhatHappenedToTheOutput) {
    OutputError full("/out/a.png", ENOSPC);
    EXPECT_STREQ(full.what(), "无法写入“/out/a.png”：磁盘空间不足");
    EXPECT_EQ(full.error_number(), ENOSPC);
    ScratchDir dir;
    const std::string message =
        testing::message_of([&] { OutputFile file(paths::join(dir.path(), "missing/a.png")); });
    EXPECT_EQ(message, "无法写入“" + paths::join(dir.path(), "missing/a.png") + "”：输出文件夹不存在");
}

TEST(RenameWithoutReplacing, TakesTheNextNameAndLeavesTheTakenOneAlone) {
    ScratchDir dir;
    const std::string from = dir.file("in/clip.mov");
    testing::write_bytes(from, "moved");
    testing::write_bytes(dir.file("MOV/clip.mov"), "there before");
    EXPECT_EQ(rename_without_replacing(from, dir.file("MOV/clip.mov")), dir.file("MOV/clip (1).mov"));
    EXPECT_EQ(testing::read_bytes(dir.file("MOV/clip.mov")), "there before");
    EXPECT_EQ(testing::read_bytes(dir.file("MOV/clip (1).mov")), "moved");
    EXPECT_FALSE(exists_entry(from));
}

TEST(FreeNames, CountsOnFromWhereTheLastRequestStopped) {
    std::set<std::string> taken{"/o/a.jpg", "/o/a (2).jpg"};
    int tests = 0;
    auto is_taken = [&](const std::string& p) {
        ++tests;
        return taken.contains(p);
    };
    FreeNames names(PathStyle::Posix);
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        got.push_back(names.next("/o/a.jpg", is_taken));
        taken.insert(got.back());
    }
    EXPECT_EQ(got,
              (std::vector<std::string>{"/o/a (1).jpg", "/o/a (3).jpg", "/o/a (4).jpg", "/o/a (5).jpg"}));
    EXPECT_EQ(tests, 6) << "each name is tested once, not again from (1) for every request";
    EXPECT_EQ(names.next("/o/b.jpg", is_taken), "/o/b.jpg") << "a free wish is itself";
    FreeNames windows(PathStyle::Windows);
    EXPECT_EQ(windows.next("C:\\o\\A.jpg", [](const std::string&) { return false; }), "C:\\o\\A.jpg");
    EXPECT_EQ(windows.next("c:\\O\\a.JPG", [](const std::string&) { return false; }), "c:\\O\\a (1).JPG")
        << "names that differ in case only are one name on Windows";
}

} // namespace
} // namespace chenglan
