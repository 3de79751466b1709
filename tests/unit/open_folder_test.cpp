#include "base/fs_utils.h"
#include "base/open_folder.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace chenglan {
namespace {

// open_folder starts programs and reads the desktop's handler tables, which GLib caches per process:
// each case runs in a fresh process with its own PATH and XDG folders.
class OpenFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void make_script(const std::string& path, const std::string& body) {
    testing::write_bytes(path, "#!/bin/sh\n" + body);
    g_chmod(path.c_str(), 0755);
}

// Waits for a file that a program started without waiting writes; empty text when none came.
std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 200 && !exists_entry(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exists_entry(path) ? testing::read_bytes(path) : std::string();
}

// Only desktop handlers under `data_home` are known; PATH is `bin`.
void isolate_desktop(const testing::ScratchDir& dir) {
    g_setenv("PATH", dir.file("bin/").c_str(), TRUE);
    g_setenv("XDG_DATA_HOME", dir.file("data/").c_str(), TRUE);
    g_setenv("XDG_DATA_DIRS", dir.file("nodata/").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", dir.file("config/").c_str(), TRUE);
    g_setenv("XDG_CONFIG_DIRS", dir.file("noconfig/").c_str(), TRUE);
    g_setenv("GIO_USE_VFS", "local", TRUE);
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    g_unsetenv("BROWSER");
}

TEST_F(OpenFolder, StartsTheOpenerWithTheAbsoluteNormalisedFolder) {
    EXPECT_EXIT(
        {
            testing::ScratchDir dir;
            isolate_desktop(dir);
            make_script(dir.file("bin/xdg-open"), "printf '%s' \"$1\" > \"" + dir.file("opened") + "\"\n");
            std::filesystem::create_directories(fs_path(dir.file("输出")));
            open_folder(dir.path() + "/x/..//输出/.");
            std::string got = wait_for_file(dir.file("opened"));
            std::fprintf(stderr, "opened [%s]\n", got.c_str());
            std::exit(got == dir.path() + "/输出" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OpenFolder, WithoutAnOpenerTheFolderUrlGoesToTheBrowser) {
    EXPECT_EXIT(
        {
            testing::ScratchDir dir;
            isolate_desktop(dir);
            std::filesystem::create_directories(fs_path(dir.file("bin")));
            std::filesystem::create_directories(fs_path(dir.file("LIVP解包输出 #1")));
            const std::string handler = dir.file("handler.sh");
            make_script(handler, "printf '%s' \"$1\" > \"" + dir.file("opened") + "\"\n");
            testing::write_bytes(dir.file("data/applications/recorder.desktop"),
                                 "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + handler +
                                     " %u\nMimeType=inode/directory;x-scheme-handler/file;\n");
            testing::write_bytes(dir.file("config/mimeapps.list"),
                                 "[Default Applications]\ninode/directory=recorder.desktop\n"
                                 "x-scheme-handler/file=recorder.desktop\n");
            open_folder(dir.file("LIVP解包输出 #1"));
            std::string got = wait_for_file(dir.file("opened"));
            std::fprintf(stderr, "opened [%s]\n", got.c_str());
            // The launcher may hand a local file URL on as its path: either way it names the folder.
            std::string named = got;
            if (got.starts_with("file:")) {
                gchar* back = g_filename_from_uri(got.c_str(), nullptr, nullptr);
                named = back != nullptr ? back : "";
                g_free(back);
            }
            bool ok = named == dir.file("LIVP解包输出 #1");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(OpenFolder, ReturnsQuietlyWhenNeitherOpenerNorBrowserWorks) {
    EXPECT_EXIT(
        {
            testing::ScratchDir dir;
            isolate_desktop(dir);
            std::filesystem::create_directories(fs_path(dir.file("bin")));
            open_folder(dir.path());
            open_folder("relative/folder/that/does/not/exist");
            open_folder("");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace chenglan
