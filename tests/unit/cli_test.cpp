// chenglan-cli run as a process on small trees: files, names, log lines, final line and exit codes.
#include "base/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <vips/vips8>
#include <zip.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace chenglan {
namespace {

using testing::ScratchDir;
using testing::write_bytes;

const std::string CLI = std::string(CHENGLAN_BINARY_DIR) + "/chenglan-cli";

ProcessResult cli(std::vector<std::string> args) {
    return run_program(CLI, args, std::chrono::minutes(2));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool contains_line(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

void write_image(const std::string& path, int width, int height) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    vips::VImage img = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 90;
    img.cast(VIPS_FORMAT_UCHAR).write_to_file(path.c_str());
}

class Cli : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_core_started(); }
};

TEST_F(Cli, FormatsListsTheCatalogueWithLabels) {
    ProcessResult r = cli({"formats"});
    ASSERT_TRUE(r.succeeded()) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines.front(), "jpg\tJPG / JPEG（常用，体积小）");
    EXPECT_EQ(lines[3], "tiff\tTIFF（归档/印刷）");
    EXPECT_EQ(lines.back(), "heif\tHEIF（高效格式）");
}

TEST_F(Cli, UsageErrorsAndRefusedStartsExitWithTwo) {
    ScratchDir dir;
    write_image(dir.path() + "/a.png", 8, 8);
    const std::vector<std::vector<std::string>> usage_errors = {
        {},
        {"bogus"},
        {"convert", "--no-such-option", dir.path()},
        {"convert", "-f", "xyz", dir.path()},
        {"convert", "--ico-square", "round", dir.path()},
        {"convert", "-o"},
    };
    for (const auto& args : usage_errors) {
        ProcessResult r = cli(args);
        EXPECT_EQ(r.exit_status, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(r.err.find("用法错误："), std::string::npos) << r.err;
    }
    ProcessResult nothing = cli({"convert", dir.path() + "/missing.png"});
    EXPECT_EQ(nothing.exit_status, 2);
    EXPECT_EQ(nothing.err, "找不到输入：" + dir.path() + "/missing.png\n请先添加文件或文件夹。\n");
    ProcessResult livp = cli({"livp", dir.path() + "/a.png"});
    EXPECT_EQ(livp.exit_status, 2);
    EXPECT_EQ(livp.err, "请先添加 .LIVP 文件或文件夹。\n");
    write_bytes(dir.path() + "/blocker", "x");
    ProcessResult blocked = cli({"convert", "-o", dir.path() + "/blocker/out", dir.path()});
    EXPECT_EQ(blocked.exit_status, 2);
    EXPECT_TRUE(blocked.err.starts_with("无法创建输出目录：")) << blocked.err;
    EXPECT_TRUE(cli({"--help"}).succeeded());
    EXPECT_NE(cli({"--version"}).out.find("v2.0 多线程成品化优化版"), std::string::npos);
}

TEST_F(Cli, ConvertsATreeWithTheWindowsLogAndReport) {
    ScratchDir dir;
    const std::string in = dir.path() + "/photos";
    write_image(in + "/a.png", 40, 20);
    write_image(in + "/sub/b.jpg", 30, 60);
    write_bytes(in + "/notes.txt", "not an image");
    std::string jpeg = testing::read_bytes(in + "/sub/b.jpg");
    write_bytes(in + "/bad.jpg", jpeg.substr(0, jpeg.size() / 2));
    const std::string out = dir.path() + "/out";

    ProcessResult r = cli(
        {"convert", "-o", out, "-j", "2", "--format=webp", "--resize-longer", "20", "--preserve-tree", in});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "输出格式：WEBP；并发数量：2；待处理：3 个文件");
    EXPECT_TRUE(contains_line(lines, "完成：a.png → a.webp")) << r.out;
    EXPECT_TRUE(contains_line(lines, "完成：b.jpg → b.webp")) << r.out;
    EXPECT_EQ(lines.back(), "完成，有 1 个错误。");
    std::string report = testing::read_bytes(out + "/convert_errors.txt");
    EXPECT_TRUE(report.starts_with(in + "/bad.jpg\n")) << report;
    EXPECT_TRUE(report.ends_with("\n\n")) << report;

    vips::VImage a = vips::VImage::new_from_file((out + "/a.webp").c_str());
    EXPECT_EQ(a.width(), 20);
    EXPECT_EQ(a.height(), 10);
    EXPECT_EQ(vips::VImage::new_from_file((out + "/sub/b.webp").c_str()).height(), 20);
}

TEST_F(Cli, DefaultOutputFolderAndExitStatusOfAFullRunAndOfAnEmptyOne) {
    ScratchDir dir;
    const std::string in = dir.path() + "/pics";
    write_image(in + "/x.jpg", 10, 10);
    ProcessResult r = cli({"convert", "-f", "png", in});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).back(), "全部转换完成。");
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/pics_转换输出_png/x.png"));

    std::filesystem::create_directories(dir.path() + "/empty");
    write_bytes(dir.path() + "/empty/readme.txt", "x");
    ProcessResult none = cli({"convert", dir.path() + "/empty", "-o", dir.path() + "/out"});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_EQ(none.out, "未发现可处理的图片文件。\n");
}

// Runs the command line in `folder`, as a user who typed relative paths there.
ProcessResult cli_in(const std::string& folder, const std::vector<std::string>& args) {
    std::string command = "cd '" + folder + "' && exec '" + CLI + "'";
    for (const std::string& arg : args) {
        command += " '" + arg + "'";
    }
    return run_program("/bin/sh", {"-c", command}, std::chrono::minutes(2));
}

TEST_F(Cli, RelativePathsProposeAndPlanAsTheWindowDoes) {
    ScratchDir dir;
    write_image(dir.path() + "/photos/spring/a.png", 8, 8);
    write_image(dir.path() + "/photos/summer/b.png", 8, 8);

    ProcessResult trailing = cli_in(dir.path(), {"convert", "photos/"});
    EXPECT_EQ(trailing.exit_status, 0) << trailing.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/photos_转换输出_jpg/a.jpg"));

    ProcessResult dot = cli_in(dir.path() + "/photos", {"convert", "-f", "png", "."});
    EXPECT_EQ(dot.exit_status, 0) << dot.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/photos_转换输出_png/b.png"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/photos/._转换输出_png"));

    ProcessResult tree = cli_in(dir.path() + "/photos",
                                {"convert", "-f", "webp", "--preserve-tree", "spring", "./summer/../summer"});
    EXPECT_EQ(tree.exit_status, 0) << tree.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/photos/转换输出_webp/spring/a.webp"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/photos/转换输出_webp/summer/b.webp"));
}

TEST_F(Cli, AMissingInputIsNamedAndTheRestStillRuns) {
    ScratchDir dir;
    write_image(dir.path() + "/a.png", 8, 8);
    ProcessResult r =
        cli({"convert", "-o", dir.path() + "/out", dir.path() + "/a.png", dir.path() + "/gone.png"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "找不到输入：" + dir.path() + "/gone.png\n");
    EXPECT_EQ(lines_of(r.out).back(), "全部转换完成。");
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/out/a.jpg"));
}

TEST_F(Cli, NamedPipesNeitherHangNorCount) {
    ScratchDir dir;
    write_image(dir.path() + "/in/a.png", 8, 8);
    ASSERT_EQ(mkfifo((dir.path() + "/in/p.png").c_str(), 0600), 0);
    ProcessResult r = run_program(
        CLI, {"convert", "-j", "2", "-o", dir.path() + "/out", dir.path() + "/in", dir.path() + "/in/p.png"},
        std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out) << "the run waited on a named pipe";
    EXPECT_EQ(r.exit_status, 0) << r.err << r.out;
    EXPECT_EQ(lines_of(r.out).front(), "输出格式：JPG；并发数量：2；待处理：1 个文件");
}

std::string make_livp(const std::string& path, const std::string& still) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        return "cannot create archive";
    }
    static const std::string clip = "not really a movie";
    zip_file_add(za, "clip.mov", zip_source_buffer(za, clip.data(), clip.size(), 0), ZIP_FL_ENC_UTF_8);
    zip_file_add(za, "photo.jpg", zip_source_buffer(za, still.data(), still.size(), 0), ZIP_FL_ENC_UTF_8);
    return zip_close(za) == 0 ? "" : "cannot write archive";
}

TEST_F(Cli, UnpacksArchivesFoundUnderAFolder) {
    ScratchDir dir;
    write_image(dir.path() + "/still.jpg", 64, 48);
    std::string still = testing::read_bytes(dir.path() + "/still.jpg");
    std::filesystem::create_directories(dir.path() + "/album/more");
    ASSERT_EQ(make_livp(dir.path() + "/album/trip.livp", still), "");
    ASSERT_EQ(make_livp(dir.path() + "/album/more/walk.LIVP", still), "");
    write_bytes(dir.path() + "/album/ignored.zip", "x");

    ProcessResult r = cli({"livp", "--cover-longer", "32", dir.path() + "/album"});
    EXPECT_EQ(r.exit_status, 0) << r.err << r.out;
    std::vector<std::string> lines = lines_of(r.out);
    EXPECT_TRUE(lines.front().starts_with("并发数量：")) << lines.front();
    EXPECT_TRUE(lines.front().ends_with("；待解包：2 个 LIVP")) << lines.front();
    EXPECT_TRUE(contains_line(lines, "完成：trip.livp")) << r.out;
    EXPECT_TRUE(contains_line(lines, "完成：walk.LIVP")) << r.out;
    EXPECT_EQ(lines.back(), "全部解包完成。");
    const std::string out = dir.path() + "/album/LIVP解包输出";
    EXPECT_TRUE(std::filesystem::exists(out + "/MOV/clip.mov"));
    EXPECT_TRUE(std::filesystem::exists(out + "/MOV/clip (1).mov"));
    vips::VImage cover = vips::VImage::new_from_file((out + "/Images/trip_cover.jpg").c_str());
    EXPECT_EQ(cover.width(), 32);
    EXPECT_EQ(cover.height(), 24);
}

} // namespace
} // namespace chenglan
