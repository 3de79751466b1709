#include "base/fs_utils.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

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
        EXPECT_TRUE(is_own_output_temporary(temporary)) << temporary;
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

// A file system without unnamed files, hard links or renaming without replacing, failing as exFAT and
// FAT32 fail through the kernel (EPERM, EINVAL) or through FUSE (ENOSYS). The plain rename waits a little
// before it acts, so that writers that looked at one name at once also get there at once.
struct LinklessFileSystem {
    static inline int link_error = EPERM;
    static inline int rename_error = EINVAL;
    static inline int lock_error = 0; // non-zero: no locks either
    OutputSystemCalls saved = output_system_calls();

    LinklessFileSystem(int link_errno, int rename_errno, int lock_errno = 0) {
        link_error = link_errno;
        rename_error = rename_errno;
        lock_error = lock_errno;
        OutputSystemCalls& calls = output_system_calls();
        calls.open = [](const char* path, int flags, unsigned mode) {
            if ((flags & O_TMPFILE) == O_TMPFILE) {
                errno = EOPNOTSUPP;
                return -1;
            }
            return ::open(path, flags, static_cast<mode_t>(mode));
        };
        calls.linkat = [](int, const char*, int, const char*, int) {
            errno = link_error;
            return -1;
        };
        calls.link = [](const char*, const char*) {
            errno = link_error;
            return -1;
        };
        calls.renameat2 = [](int, const char*, int, const char*, unsigned) {
            errno = rename_error;
            return -1;
        };
        calls.rename = [](const char* from, const char* to) {
            usleep(3000);
            return ::rename(from, to);
        };
        if (lock_errno != 0) {
            calls.flock = [](int, int) {
                errno = lock_error;
                return -1;
            };
        }
    }
    ~LinklessFileSystem() { output_system_calls() = saved; }
};

// Processes started at once (each after the others are ready) that each run `body(index)` and exit with
// its status; true when every one exited 0.
bool run_processes_at_once(int count, const std::function<int(int)>& body) {
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
        return false;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            char c = 'r';
            (void)!write(ready[1], &c, 1);
            (void)!read(go[0], &c, 1);
            _exit(body(i));
        }
        children.push_back(child);
    }
    for (int i = 0; i < count; ++i) {
        char c;
        (void)!read(ready[0], &c, 1);
    }
    const std::string start(static_cast<std::size_t>(count), 'g');
    (void)!write(go[1], start.data(), start.size());
    bool all_done = true;
    for (pid_t child : children) {
        int status = 0;
        all_done =
            waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all_done;
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        close(fd);
    }
    return all_done;
}

TEST(OutputFile, ProcessesRacingForOneNameOnAFileSystemWithoutLinksLoseNothing) {
    constexpr int WRITERS = 3;
    constexpr int NAMES = 25;
    const struct {
        const char* system;
        int link_error;
        int rename_error;
    } systems[] = {{"FAT through the kernel", EPERM, EINVAL}, {"exFAT through FUSE", ENOSYS, ENOSYS}};
    for (const auto& fs : systems) {
        ScratchDir dir;
        const std::string folder = dir.file("out");
        fs::create_directories(fs_path(folder));
        LinklessFileSystem linkless(fs.link_error, fs.rename_error);
        // Every writer wants the same names at the same moment; each file says whose it is.
        const bool all_done = run_processes_at_once(WRITERS, [&](int writer) {
            try {
                for (int n = 0; n < NAMES; ++n) {
                    OutputFile file(paths::join(folder, "n" + std::to_string(n) + ".png"));
                    const std::string mine = std::to_string(writer) + "/" + std::to_string(n);
                    file.write(mine.data(), mine.size());
                    file.commit();
                }
                return 0;
            } catch (...) {
                return 1;
            }
        });
        EXPECT_TRUE(all_done) << fs.system;
        std::map<std::string, int> contents;
        for (const std::string& name : names_in(folder)) {
            ++contents[testing::read_bytes(paths::join(folder, name))];
            EXPECT_FALSE(name.ends_with(".part")) << fs.system << ": " << name;
        }
        EXPECT_EQ(contents.size(), std::size_t{WRITERS * NAMES}) << fs.system << ": a file replaced another";
        for (int writer = 0; writer < WRITERS; ++writer) {
            for (int n = 0; n < NAMES; ++n) {
                EXPECT_EQ(contents[std::to_string(writer) + "/" + std::to_string(n)], 1) << fs.system;
            }
        }
    }
}

TEST(OutputFile, WithoutLinksAndWithoutLocksAnOutputFailsRatherThanRiskReplacing) {
    ScratchDir dir;
    testing::write_bytes(dir.file("out/a.png"), "there before");
    LinklessFileSystem linkless(EPERM, EINVAL, ENOLCK);
    const std::string message = testing::message_of([&] {
        OutputFile file(dir.file("out/b.png"));
        file.write("x", 1);
        file.commit();
    });
    EXPECT_EQ(message, "无法写入“" + dir.file("out/b.png") +
                           "”：所在文件系统既不能不覆盖地命名文件，也不能加锁，无法保证不覆盖已有文件");
    EXPECT_EQ(names_in(dir.file("out")), (std::set<std::string>{"a.png"}));
}

// A process that holds an output under its temporary name until told to name it.
struct HeldWriter {
    pid_t pid = -1;
    int release = -1;

    HeldWriter(const std::string& target, const std::string& bytes) {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(go[1]);
            int status = 1;
            try {
                OutputFile file(target, OutputFile::Kind::TemporaryName);
                file.write(bytes.data(), bytes.size());
                char c = 'r';
                (void)!write(ready[1], &c, 1);
                (void)!read(go[0], &c, 1);
                status = c == 'k' ? (raise(SIGKILL), 1) : file.commit() == target ? 0 : 1;
            } catch (...) {
            }
            _exit(status);
        }
        char c;
        (void)!read(ready[0], &c, 1);
        release = go[1];
        close(ready[0]);
        close(ready[1]);
        close(go[0]);
    }
    ~HeldWriter() {
        if (release >= 0) {
            finish('k');
        }
    }
    // Names the file ('c') or dies as by kill -9 ('k'); true when the process did what it was told.
    bool finish(char how) {
        (void)!write(release, &how, 1);
        close(release);
        release = -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return how == 'k' ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST(OutputFile, TheNextRunIntoAFolderRemovesTheTemporariesOfDeadRunsAndNoOthers) {
    ScratchDir dir;
    const std::string folder = dir.file("out");
    fs::create_directories(fs_path(folder));
    auto temporaries = [&] {
        std::set<std::string> found;
        for (const std::string& name : names_in(folder)) {
            if (name.starts_with(".cl-")) {
                found.insert(name);
            }
        }
        return found;
    };
    // A live writer first (its own start finds nothing to remove), then one killed with -9.
    HeldWriter live(paths::join(folder, "live.png"), "still being written");
    const std::set<std::string> live_temporary = temporaries();
    ASSERT_EQ(live_temporary.size(), 1u);
    HeldWriter killed(paths::join(folder, "killed.png"), std::string(1 << 20, 'k'));
    ASSERT_TRUE(killed.finish('k'));
    std::set<std::string> dead_temporary = temporaries();
    for (const std::string& name : live_temporary) {
        dead_temporary.erase(name);
    }
    ASSERT_EQ(dead_temporary.size(), 1u) << "kill -9 left its temporary";

    // Another machine's (its own runs decide), the older naming's, and names that are not ours.
    const std::string mark = live_temporary.begin()->substr(4, 6);
    const std::string other_machine =
        ".cl-" + std::string(mark == "zzzzzz" ? "yyyyyy" : "zzzzzz") + "-abc123.part";
    const std::string kept[] = {other_machine, ".cl-fresh1.part", ".cl-x.part", "photo.part",
                                ".cl-abc123.txt"};
    for (const std::string& name : kept) {
        testing::write_bytes(paths::join(folder, name), "not a dead run's");
    }
    testing::write_bytes(paths::join(folder, ".cl-stale1.part"), "an older run's, untouched for days");
    const struct timespec long_ago[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3 * 24 * 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, paths::join(folder, ".cl-stale1.part").c_str(), long_ago, 0), 0);

    {
        OutputFile next(paths::join(folder, "next.png"), OutputFile::Kind::TemporaryName);
        next.write("next", 4);
        next.commit();
    }
    std::set<std::string> expected(std::begin(kept), std::end(kept));
    expected.insert(*live_temporary.begin());
    expected.insert("next.png");
    EXPECT_EQ(names_in(folder), expected);

    ASSERT_TRUE(live.finish('c')) << "the live writer's file was left to it";
    EXPECT_EQ(testing::read_bytes(paths::join(folder, "live.png")), "still being written");
}

TEST(OutputFile, ASecondInterruptTakesTheUnfinishedTemporariesWithIt) {
    ScratchDir dir;
    OutputFile file(dir.file("a.png"), OutputFile::Kind::TemporaryName);
    file.write("half", 4);
    ASSERT_EQ(names_in(dir.path()).size(), 1u);
    remove_output_temporaries_now(); // what the signal handler calls before the program ends at once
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
