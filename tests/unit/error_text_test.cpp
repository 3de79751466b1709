// Messages speak the user's language all the way: the system's error numbers and libzip's codes a user
// can meet come out Chinese; only rare ones keep the library's words.
#include "base/error_text.h"
#include "livp/zip_extract.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

namespace chenglan {
namespace {

TEST(SystemErrorText, NumbersAUserMeetsAreChinese) {
    struct Case {
        int number;
        const char* text;
    };
    for (const Case& c : {
             Case{ENOSPC, "磁盘空间不足"},
             Case{EACCES, "没有权限"},
             Case{EPERM, "没有权限"},
             Case{ENOTDIR, "路径中有一部分不是文件夹"},
             Case{EROFS, "文件系统是只读的"},
             Case{EISDIR, "这是一个文件夹"},
             Case{ENOENT, "文件或文件夹不存在"},
             Case{EMFILE, "同时打开的文件过多"},
             Case{EIO, "磁盘读写错误"},
             Case{EDQUOT, "超出磁盘配额"},
             Case{ENAMETOOLONG, "文件名过长"},
         }) {
        EXPECT_EQ(system_error_text(c.number), c.text) << c.number;
        // An error code from the file system library reads the same.
        EXPECT_EQ(system_error_text(std::error_code(c.number, std::generic_category())), c.text);
        EXPECT_EQ(system_error_text(std::error_code(c.number, std::system_category())), c.text);
    }
    // A rare number keeps the system's own words rather than a made-up reading.
    EXPECT_EQ(system_error_text(ECHILD), std::strerror(ECHILD));
    // A code of another category keeps its own message.
    std::error_code other = std::make_error_code(std::future_errc::no_state);
    EXPECT_EQ(system_error_text(other), other.message());
}

TEST(SystemErrorText, WhatTheFileSystemLibraryReportsComesOutChinese) {
    // A folder cannot be made below a file: the message the user sees names the cause in Chinese.
    testing::ScratchDir dir;
    testing::write_bytes(dir.file("blocker"), "x");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir.file("blocker")) / "out", ec);
    ASSERT_TRUE(ec);
    EXPECT_EQ(system_error_text(ec), "路径中有一部分不是文件夹");
}

TEST(ZipErrorReading, CodesOfDamagedOrUnreadableArchivesAreChinese) {
    struct Case {
        int zip_code;
        int system_code;
        const char* text;
    };
    for (const Case& c : {
             Case{ZIP_ER_NOZIP, 0, "不是 ZIP 压缩包（文件已损坏，或并非 LIVP 实况照片）"},
             Case{ZIP_ER_INCONS, 0, "压缩包已损坏（目录与内容不一致）"},
             Case{ZIP_ER_CRC, 0, "压缩包已损坏（校验和错误）"},
             Case{ZIP_ER_EOF, 0, "压缩包已损坏（文件不完整，可能被截断）"},
             Case{ZIP_ER_ZLIB, -3, "压缩包已损坏（压缩数据有误）"},
             Case{ZIP_ER_COMPRESSED_DATA, 0, "压缩包已损坏（压缩数据有误）"},
             Case{ZIP_ER_COMPNOTSUPP, 0, "压缩包使用了不支持的压缩方法"},
             Case{ZIP_ER_ENCRNOTSUPP, 0, "压缩包已加密，无法解压"},
             Case{ZIP_ER_NOPASSWD, 0, "压缩包已加密，无法解压"},
             Case{ZIP_ER_READ, EIO, "读取压缩包失败（磁盘读写错误）"},
             Case{ZIP_ER_READ, 0, "读取压缩包失败"},
             Case{ZIP_ER_OPEN, EACCES, "无法打开压缩包（没有权限）"},
             Case{ZIP_ER_SEEK, EINVAL, "压缩包已损坏（无法定位数据，文件可能被截断）（参数无效）"},
             Case{ZIP_ER_MEMORY, 0, "内存不足"},
             Case{ZIP_ER_MULTIDISK, 0, "不支持分卷压缩包"},
         }) {
        std::string text = zip_error_reading(c.zip_code, c.system_code, "english words");
        EXPECT_EQ(text, c.text) << c.zip_code;
        EXPECT_EQ(text.find("english"), std::string::npos);
    }
    // A code no reader of an archive meets keeps libzip's words.
    EXPECT_EQ(zip_error_reading(ZIP_ER_RDONLY, 0, "Read-only archive"), "Read-only archive");
}

TEST(ZipErrorReading, OpeningSomethingThatIsNoArchiveSaysSoInChinese) {
    testing::ScratchDir dir;
    testing::write_bytes(dir.file("no.livp"), "no archive here");
    try {
        open_archive(dir.file("no.livp"));
        ADD_FAILURE() << "opened";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).find("Not a zip"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("不是 ZIP 压缩包"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace chenglan
