#include "base/fs_utils.h"
#include "base/leftovers.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace chenglan {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended: nothing answers to it any more.
pid_t ended_process() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// A live process that holds the lock of `folder`, as a live run of another PID namespace would.
struct FolderHolder {
    pid_t pid = -1;
    int release = -1;

    explicit FolderHolder(const std::string& folder) {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'r' : 'x';
            close(go[1]);
            (void)!write(ready[1], &c, 1);
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        char c;
        (void)!read(ready[0], &c, 1);
        release = go[1];
        for (int fd : {ready[0], ready[1], go[0]}) {
            close(fd);
        }
    }
    ~FolderHolder() {
        close(release);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

TEST(Leftovers, TheStartRemovesTheTemporariesOfEndedProcessesAndNoOthers) {
    const std::string tmp = g_get_tmp_dir();
    const std::string ended = std::to_string(ended_process());
    const std::string alive = std::to_string(getpid());
    // A mark of this test run, so that parallel runs of the test never meet.
    const std::string mark = "t" + alive + "x" + std::to_string(g_random_int());
    auto at = [&](const std::string& name) { return tmp + "/" + name; };

    const std::string removed_folders[] = {"svg2png_" + ended + "-" + mark, "svg_fix_" + ended + "-" + mark};
    const std::string removed_file = "chenglan_" + ended + "-" + mark + "-vips-0-1.v";
    for (const std::string& name : removed_folders) {
        testing::write_bytes(at(name + "/out.png"), std::string(4096, 'p'));
    }
    testing::write_bytes(at(removed_file), "held pixels");

    const std::string kept[] = {
        "svg2png_" + alive + "-" + mark,       // a live process's
        "svg_fix_" + ended + "-" + mark + "l", // locked by a live process of another PID namespace
        "svg2png_" + mark,                     // no process id: not a name of ours
        "rsvg_" + ended + "-" + mark,          // another program's prefix
    };
    for (const std::string& name : kept) {
        fs::create_directories(fs_path(at(name)));
    }
    {
        FolderHolder holder(at(kept[1]));
        remove_leftovers_of_dead_runs();
    }
    for (const std::string& name : removed_folders) {
        EXPECT_FALSE(exists_entry(at(name))) << name;
    }
    EXPECT_FALSE(exists_entry(at(removed_file)));
    for (const std::string& name : kept) {
        EXPECT_TRUE(is_dir(at(name))) << name;
        remove_tree(at(name));
    }
}

TEST(Leftovers, TemporaryFoldersAndTheLibrarysFilesCarryTheProcessId) {
    const std::string id = std::to_string(getpid());
    TempDir folder("svg2png_");
    const std::string name = fs_path(folder.path()).filename().string();
    EXPECT_TRUE(name.starts_with("svg2png_" + id + "-")) << name;
    EXPECT_EQ(name.size(), std::string("svg2png_").size() + id.size() + 1 + 6) << name;
    EXPECT_EQ(image_library_temp_pattern(), "chenglan_" + id + "-%s.v");
    remove_leftovers_of_dead_runs();
    EXPECT_TRUE(is_dir(folder.path())) << "this process's own folder stays";
}

} // namespace
} // namespace chenglan
