// chenglan-cli run as a process on small trees: files, names, log lines, final line and exit codes; its
// JSON lines, dry runs, file lists, quiet output, kept dates and shards.
#include "base/fs_utils.h"
#include "base/process.h"
#include "base/thread_pool.h"
#include "convert/formats.h"
#include "support/test_support.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>
#include <zip.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace chenglan {
namespace {

using testing::lines_of;
using testing::ScratchDir;
using testing::write_bytes;

// The binary is taken from the build folder by absolute path, so these tests do not depend on PATH
// or on the current folder.
const std::string CLI = std::string(CHENGLAN_BINARY_DIR) + "/chenglan-cli";

// Runs the program to its end and hands back its exit status and both output streams for the test
// to judge. The two minutes are a limit against a hang, not an expected duration.
ProcessResult cli(std::vector<std::string> args) {
    return run_program(CLI, args, std::chrono::minutes(2));
}

// Compares whole lines and ignores their position. Tests use it for lines written by several
// workers, whose order is not fixed.
bool contains_line(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Makes the missing parent folders and lets libvips choose the format from the suffix. Adding 90
// turns the samples into floating point, so they are cast back to 8 bits before saving.
void write_image(const std::string& path, int width, int height) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    vips::VImage img = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 90;
    img.cast(VIPS_FORMAT_UCHAR).write_to_file(path.c_str());
}

// The core is started once for the suite because the test process itself uses libvips, to draw the
// inputs and to measure the outputs. The program under test is a separate process and shares none
// of this state.
class Cli : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_core_started(); }
};

TEST_F(Cli, FormatsListsTheCatalogueWithLabels) {
    ProcessResult r = cli({"formats"});
    ASSERT_TRUE(r.succeeded()) << r.err;
    // Every format this installation writes, in the catalogue's order, each with its label.
    std::vector<std::string> expected;
    // The expected lines come from the same catalogue functions, called in this process. The test
    // therefore follows whatever codecs are installed and checks the order, the tab and the
    // labels, with no fixed list to maintain.
    for (const std::string& key : available_output_formats()) {
        expected.push_back(key + "\t" + display_format_label(key));
    }
    EXPECT_EQ(lines_of(r.out), expected);
}

// Covers starts that fail with status 2: wrong usage, no input that exists, no archive among the
// inputs, and an output folder that cannot be made. Status 1 is kept for runs that began but had
// something missing, failed or empty.
TEST_F(Cli, UsageErrorsAndRefusedStartsExitWithTwo) {
    ScratchDir dir;
    write_image(dir.path() + "/a.png", 8, 8);
    // A script is told what was wrong with a value, never given a default in its place; the value is
    // checked whatever the chosen format.
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage_errors = {
        {{}, "缺少命令。"},
        {{"bogus"}, "未知命令：bogus"},
        {{"convert", "--no-such-option", dir.path()}, "未知选项：--no-such-option"},
        {{"convert", "-f", "xyz", dir.path()}, "不支持的输出格式：xyz"},
        {{"convert", "--ico-square", "round", dir.path()},
         "--ico-square 应为 none、transparent 或 white：round"},
        {{"convert", "-o"}, "选项 --out 需要一个值。"},
        {{"convert", "--jpeg-quality", "abc", dir.path()}, "--jpeg-quality 应为 1 到 100 之间的整数：abc"},
        {{"convert", "-f", "png", "--jpeg-quality=300", dir.path()},
         "--jpeg-quality 应为 1 到 100 之间的整数：300"},
        {{"convert", "--workers", "0", dir.path()}, "--workers 应为 auto 或 1 到 32 之间的整数：0"},
        {{"convert", "-j", "many", dir.path()}, "--workers 应为 auto 或 1 到 32 之间的整数：many"},
        {{"convert", "--shard", "3/2", dir.path()}, "--shard 应为 K/N"},
        {{"convert", "--resize-longer", "-5", dir.path()}, "--resize-longer 应为不小于 0 的整数：-5"},
        {{"convert", "--jxl-effort", "10", dir.path()}, "--jxl-effort 应为 1 到 9 之间的整数：10"},
        {{"convert", "--max-size", "abc", dir.path()},
         "--max-size 应为 0（不限）或 1 KB 到 1 GB 之间的大小，如 200K、1.5M 或字节数：abc"},
        {{"convert", "-f", "png", "--max-size=100", dir.path()}, "--max-size 应为 0（不限）或 1 KB 到 1 GB"},
        {{"convert", "--max-size", "2G", dir.path()}, "--max-size 应为 0（不限）或 1 KB 到 1 GB"},
        {{"livp", "--cover-longer", "big", dir.path()}, "--cover-longer 应为不小于 0 的整数：big"},
        {{"livp", "--jpeg-quality", "0", dir.path()}, "--jpeg-quality 应为 1 到 100 之间的整数：0"},
        {{"formats", "extra"}, "formats 不接受参数：extra"},
        {{"convert", "--resize", "huge", dir.path()}, "--resize：无法识别的缩放方式"},
        {{"convert", "--resize=exact:800", dir.path()}, "--resize：拉伸尺寸应为 宽x高"},
        {{"convert", "--rename", "{nmae}_{n}", dir.path()}, "--rename：命名规则有误：未知的占位符 {nmae}"},
        {{"convert", "--rename", "a/b", dir.path()}, "--rename：命名规则有误：文件名中不能有字符 /"},
        {{"convert", "--strip-location", "--no-metadata", dir.path()},
         "--strip-location 与 --no-metadata 不能同时使用"},
    };
    // The message is searched for as a part of standard error, so a case may give just its
    // beginning, as the --shard one does. The first case has no arguments, hence the guard before
    // args[0].
    for (const auto& [args, said] : usage_errors) {
        ProcessResult r = cli(args);
        EXPECT_EQ(r.exit_status, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(r.err.find("用法错误：" + said), std::string::npos) << r.err;
    }
    // With no input left the start is refused with status 2. When another input does exist, a
    // missing one costs status 1 and the run goes on, as AMissingInputIsNamedAndTheRestStillRuns
    // shows.
    ProcessResult nothing = cli({"convert", dir.path() + "/missing.png"});
    EXPECT_EQ(nothing.exit_status, 2);
    EXPECT_EQ(nothing.err, "找不到输入：" + dir.path() + "/missing.png\n请先添加文件或文件夹。\n");
    ProcessResult livp = cli({"livp", dir.path() + "/a.png"});
    EXPECT_EQ(livp.exit_status, 2);
    EXPECT_EQ(livp.err, "请先添加 .LIVP 文件或文件夹。\n");
    // A regular file stands where a folder is needed, so creating blocker/out must fail whatever
    // the permissions of the user who runs the tests.
    write_bytes(dir.path() + "/blocker", "x");
    ProcessResult blocked = cli({"convert", "-o", dir.path() + "/blocker/out", dir.path()});
    EXPECT_EQ(blocked.exit_status, 2);
    EXPECT_TRUE(blocked.err.starts_with("无法创建输出目录：")) << blocked.err;
    EXPECT_TRUE(cli({"--help"}).succeeded());
    EXPECT_NE(cli({"--version"}).out.find("v2.0 多线程成品化优化版"), std::string::npos);
}

// --resize sizes by the rule (never larger without --enlarge), --rename names the outputs (the " (n)"
// rule and never overwriting stay), --strip-location keeps the metadata but not where it was taken.
TEST_F(Cli, ResizesRenamesAndDropsTheLocationAsAsked) {
    ScratchDir dir;
    vips::VImage photo = (vips::VImage::black(400, 300, vips::VImage::option()->set("bands", 3)) + 90)
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy();
    // Two fields with opposite fates: the camera make has to survive --strip-location, the GPS
    // reference must go. With the location alone, a run that dropped all metadata would pass too.
    photo.set("exif-ifd0-Make", "Cam");
    photo.set("exif-ifd3-GPSLatitudeRef", "N");
    const std::string big = dir.path() + "/in/big.jpg";
    std::filesystem::create_directories(dir.path() + "/in");
    photo.jpegsave(big.c_str());
    write_image(dir.path() + "/in/small.png", 40, 30);
    const std::string out = dir.path() + "/out";
    auto load = [](const std::string& path) {
        return vips::VImage::new_from_file(path.c_str(),
                                           vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
    };
    // Without this check, an input saved without its GPS field would let the later test for its
    // absence pass for the wrong reason.
    ASSERT_NE(load(big).get_typeof("exif-ifd3-GPSLatitudeRef"), 0u) << "the input holds a location";

    // The short side goes from 300 to 150, which halves 400×300 to 200×150. The other picture is
    // 40×30, already under 150, and keeps its size. {n:2} numbers the inputs in the order given,
    // padded to two digits: 01, 02.
    ProcessResult r = cli({"convert", "-q", "-o", out, "--resize", "short:150", "--rename", "{n:2}_{name}",
                           "--strip-location", big, dir.path() + "/in/small.png"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    vips::VImage first = load(out + "/01_big.jpg");
    EXPECT_EQ(first.width(), 200);
    EXPECT_EQ(first.height(), 150);
    ASSERT_NE(first.get_typeof("exif-ifd0-Make"), 0u);
    EXPECT_EQ(first.get_typeof("exif-ifd3-GPSLatitudeRef"), 0u);
    EXPECT_EQ(load(out + "/02_small.jpg").width(), 40); // smaller than the rule: as it is

    // Again into the same folder: the names are taken, nothing is overwritten; --enlarge grows the small
    // one; without --strip-location the location stays.
    r = cli({"convert", "-q", "-o", out, "--resize", "short:150", "--enlarge", "--rename", "{n:2}_{name}",
             big, dir.path() + "/in/small.png"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(load(out + "/01_big (1).jpg").get_typeof("exif-ifd3-GPSLatitudeRef"), 0u);
    // The small picture is now enlarged: its short side grows from 30 to 150, so the height is
    // 150. The next check shows that the file from the first run still has its old width of 40.
    EXPECT_EQ(load(out + "/02_small (1).jpg").height(), 150);
    EXPECT_EQ(load(out + "/02_small.jpg").width(), 40);

    // The dry run lists the names a run would give; percent and boxes size as said.
    r = cli({"convert", "--dry-run", "-o", out, "--rename", "photo", big, dir.path() + "/in/small.png"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // A pattern without a placeholder gives both inputs the name photo.jpg. The second one has to
    // appear with " (1)" in the plan already, before any file exists.
    EXPECT_TRUE(contains_line(lines_of(r.out), big + " → " + out + "/photo.jpg")) << r.out;
    EXPECT_TRUE(contains_line(lines_of(r.out), dir.path() + "/in/small.png → " + out + "/photo (1).jpg"))
        << r.out;
    r = cli({"convert", "-q", "-o", dir.path() + "/pc", "--resize", "25%", big});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // 25% of a width of 400 is 100. The exact box below stretches the picture: fitting 400×300
    // into 120×120 would give a height of 90, so 120 proves that the proportions were given up.
    EXPECT_EQ(load(dir.path() + "/pc/big.jpg").width(), 100);
    r = cli({"convert", "-q", "-o", dir.path() + "/ex", "--resize", "exact:120x120", big});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(load(dir.path() + "/ex/big.jpg").height(), 120);
    EXPECT_NE(cli({"convert", "--help"}).out.find("--strip-location"), std::string::npos);
}

TEST_F(Cli, ConvertsATreeWithTheWindowsLogAndReport) {
    ScratchDir dir;
    const std::string in = dir.path() + "/photos";
    write_image(in + "/a.png", 40, 20);
    write_image(in + "/sub/b.jpg", 30, 60);
    write_bytes(in + "/notes.txt", "not an image");
    std::string jpeg = testing::read_bytes(in + "/sub/b.jpg");
    // Half a JPEG still has a readable header, so the damage shows up just when the pixels are
    // decoded. It must end as a failure in the log and the report, not as a picture with a part
    // missing.
    write_bytes(in + "/bad.jpg", jpeg.substr(0, jpeg.size() / 2));
    const std::string out = dir.path() + "/out";

    ProcessResult r = cli(
        {"convert", "-o", out, "-j", "2", "--format=webp", "--resize-longer", "20", "--preserve-tree", in});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    // Five lines: the heading, one for each of the three images, and the total. The text file is
    // not counted in the heading either. Between first and last the order depends on the two
    // workers.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "输出格式：WEBP；并发数量：2；待处理：3 个文件");
    EXPECT_TRUE(contains_line(lines, "完成：a.png → a.webp")) << r.out;
    EXPECT_TRUE(contains_line(lines, "完成：b.jpg → b.webp")) << r.out;
    EXPECT_TRUE(lines.back().starts_with("完成，有 1 个错误。共 ")) << lines.back();
    // An entry of the report starts with the full path on a line of its own and is closed by an
    // empty line.
    std::string report = testing::read_bytes(out + "/convert_errors.txt");
    EXPECT_TRUE(report.starts_with(in + "/bad.jpg\n")) << report;
    EXPECT_TRUE(report.ends_with("\n\n")) << report;

    vips::VImage a = vips::VImage::new_from_file((out + "/a.webp").c_str());
    // The longer side is brought to 20 whichever side it is: 40×20 becomes 20×10, and the upright
    // 30×60 becomes 10×20. With --preserve-tree the second one keeps its folder sub.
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
    EXPECT_TRUE(lines_of(r.out).back().starts_with("全部转换完成。共 ")) << r.out;
    // With no -o the output goes beside the input folder, under its name with a suffix that
    // includes the format.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/pics_转换输出_png/x.png"));

    std::filesystem::create_directories(dir.path() + "/empty");
    write_bytes(dir.path() + "/empty/readme.txt", "x");
    // A folder without pictures is not a refused start: the message goes to standard output and
    // the status is 1, not 2.
    ProcessResult none = cli({"convert", dir.path() + "/empty", "-o", dir.path() + "/out"});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_EQ(none.out, "未发现可处理的图片文件。\n");
}

// Runs the command line in `folder`, as a user who typed relative paths there.
ProcessResult cli_in(const std::string& folder, const std::vector<std::string>& args) {
    // The folder and the arguments are put in single quotes, so spaces are fine but none of them
    // may contain a single quote. With exec the program takes the shell's place, and its exit
    // status is the one returned.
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

    // The slash at the end must not count as an empty last name: the proposal is photos_转换输出_jpg
    // beside the folder. Both subfolders are flattened into it, as --preserve-tree is not given.
    ProcessResult trailing = cli_in(dir.path(), {"convert", "photos/"});
    EXPECT_EQ(trailing.exit_status, 0) << trailing.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/photos_转换输出_jpg/a.jpg"));

    // A dot has no name to build on, so it must first be resolved to the folder it stands for. The
    // result then lies beside photos, not inside it under a name made from the dot.
    ProcessResult dot = cli_in(dir.path() + "/photos", {"convert", "-f", "png", "."});
    EXPECT_EQ(dot.exit_status, 0) << dot.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/photos_转换输出_png/b.png"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/photos/._转换输出_png"));

    // With two folders the output goes into their common parent, here photos, and each folder
    // keeps its own name below. The roundabout path to summer has to be normalised, or the parent
    // and the names in the tree would come out wrong.
    ProcessResult tree = cli_in(dir.path() + "/photos",
                                {"convert", "-f", "webp", "--preserve-tree", "spring", "./summer/../summer"});
    EXPECT_EQ(tree.exit_status, 0) << tree.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/photos/转换输出_webp/spring/a.webp"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/photos/转换输出_webp/summer/b.webp"));
}

TEST_F(Cli, AMissingInputIsNamedAndTheRestStillRuns) {
    ScratchDir dir;
    write_image(dir.path() + "/a.png", 8, 8);
    // The missing input is named on standard error and raises the status to 1. The closing line
    // still reports full success, because it speaks of the files that were found.
    ProcessResult r =
        cli({"convert", "-o", dir.path() + "/out", dir.path() + "/a.png", dir.path() + "/gone.png"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "找不到输入：" + dir.path() + "/gone.png\n");
    EXPECT_TRUE(lines_of(r.out).back().starts_with("全部转换完成。共 ")) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/out/a.jpg"));
}

TEST_F(Cli, NamedPipesNeitherHangNorCount) {
    ScratchDir dir;
    write_image(dir.path() + "/in/a.png", 8, 8);
    // Opening a named pipe for reading blocks until somebody writes to it. This one carries an
    // image suffix and is passed twice, through its folder and by name, so both ways into the file
    // list are tried.
    ASSERT_EQ(mkfifo((dir.path() + "/in/p.png").c_str(), 0600), 0);
    // Calls the program with a limit of its own, shorter than the helper's, so that a blocked run
    // shows up as a timeout after 60 seconds.
    ProcessResult r = run_program(
        CLI, {"convert", "-j", "2", "-o", dir.path() + "/out", dir.path() + "/in", dir.path() + "/in/p.png"},
        std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out) << "the run waited on a named pipe";
    EXPECT_EQ(r.exit_status, 0) << r.err << r.out;
    EXPECT_EQ(lines_of(r.out).front(), "输出格式：JPG；并发数量：2；待处理：1 个文件");
}

// Entry times of a live photo's members; an extended timestamp on the image's entry, when not 0, is then
// the time that counts.
struct EntryTimes {
    std::int64_t clip = 0;
    std::int64_t image = 0;
    // Zero means that no such field is written. Other values are stored in 32 bits.
    std::int64_t extended = 0;
};

// Writes an archive with a clip and a still, under the same two member names each time, so two
// archives unpacked into one folder collide on purpose. Returns an empty string on success and the
// reason otherwise, which callers compare with "".
std::string make_livp(const std::string& path, const std::string& still,
                      const std::optional<EntryTimes>& times = std::nullopt) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        return "cannot create archive";
    }
    // libzip takes the address of the data and reads it when the archive is closed, not when the
    // entry is added. The buffer has to live until zip_close; the 0 in zip_source_buffer leaves
    // its ownership here.
    static const std::string clip = "not really a movie";
    zip_int64_t c = zip_file_add(za, "clip.mov", zip_source_buffer(za, clip.data(), clip.size(), 0), 0);
    zip_int64_t i = zip_file_add(za, "photo.jpg", zip_source_buffer(za, still.data(), still.size(), 0), 0);
    if (times) {
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(c), static_cast<time_t>(times->clip), 0);
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(i), static_cast<time_t>(times->image), 0);
    }
    if (times && times->extended != 0) {
        const auto t = static_cast<std::uint32_t>(times->extended);
        // One flag byte that says a modification time follows, then the seconds with the low byte
        // first. The field is set in both the local and the central header, so a reader of either
        // one finds it.
        const zip_uint8_t field[5] = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                      static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
        zip_file_extra_field_set(za, static_cast<zip_uint64_t>(i), 0x5455, ZIP_EXTRA_FIELD_NEW, field, 5,
                                 ZIP_FL_LOCAL | ZIP_FL_CENTRAL);
    }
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

    // The folder holds archives on two levels and with the suffix in both cases; the .zip is not
    // counted. No output folder is given, so one is created inside the album.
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
    // Both archives contain clip.mov, so the second one written takes " (1)". The cover is limited
    // on its longer side: 64×48 becomes 32×24.
    EXPECT_TRUE(std::filesystem::exists(out + "/MOV/clip (1).mov"));
    vips::VImage cover = vips::VImage::new_from_file((out + "/Images/trip_cover.jpg").c_str());
    EXPECT_EQ(cover.width(), 32);
    EXPECT_EQ(cover.height(), 24);
}

using Json = nlohmann::json;

// Every line of standard output as a JSON object; a line that does not parse fails the test.
std::vector<Json> json_lines(const std::string& out) {
    // A bad line is recorded as a failure and left out of the result, while the remaining lines
    // are still parsed. The number of objects can therefore be smaller than the number of lines.
    std::vector<Json> objects;
    for (const std::string& line : lines_of(out)) {
        try {
            objects.push_back(Json::parse(line));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a JSON line: " << line << " (" << e.what() << ")";
        }
    }
    return objects;
}

// A path field read back to its bytes: from "{key}_base64" when the path is not UTF-8, else as given.
std::string path_field(const Json& object, const std::string& key) {
    // The decoded buffer is copied with its explicit length and then released with g_free, as GLib
    // allocated it. The bytes need not be valid UTF-8, which is why they cannot travel in the
    // plain field.
    if (object.contains(key + "_base64")) {
        gsize length = 0;
        guchar* raw = g_base64_decode(object[key + "_base64"].get<std::string>().c_str(), &length);
        std::string bytes(reinterpret_cast<const char*>(raw), length);
        g_free(raw);
        return bytes;
    }
    return object[key].get<std::string>();
}

// The two arrays run in parallel: entry i of outputs_base64 belongs to entry i of outputs. Each
// pair is wrapped in a small object with the key p, so that path_field can apply its one rule for
// choosing between them.
std::vector<std::string> output_paths(const Json& item) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < item["outputs"].size(); ++i) {
        if (item.contains("outputs_base64")) {
            out.push_back(
                path_field(Json{{"p", item["outputs"][i]}, {"p_base64", item["outputs_base64"][i]}}, "p"));
        } else {
            out.push_back(item["outputs"][i].get<std::string>());
        }
    }
    return out;
}

std::uint64_t size_of(const std::string& path) {
    return std::filesystem::file_size(std::filesystem::path(path));
}

// Every file below `folder`, as paths.
std::set<std::string> files_below(const std::string& folder) {
    std::set<std::string> files;
    // With the error code given, a folder that does not exist yields an empty set instead of an
    // exception.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) {
            files.insert(it->path().string());
        }
    }
    return files;
}

// Every entry below `folder` with its size and modification time: what a run that writes nothing leaves.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> tree_state(const std::string& folder) {
    std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        std::optional<FileTime> time = modification_time(entry.path().string());
        // Folders are listed too, with size 0. Their time matters: creating a file and deleting it
        // again leaves no entry but changes the time of the folder that held it. A time that
        // cannot be read becomes -1.
        state[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                        time ? time->seconds * 1000000000 + time->nanoseconds : -1};
    }
    return state;
}

// input -> outputs of the item lines, and the summary line.
struct JsonRun {
    // Both maps use the input path as key, so an input reported twice would show once. Where a
    // test compares the map's size with the expected count, it also checks that no input is lost
    // or repeated.
    std::map<std::string, std::vector<std::string>> outputs;
    std::map<std::string, std::string> status;
    Json summary;
};

JsonRun read_json_run(const ProcessResult& r) {
    JsonRun run;
    std::vector<Json> objects = json_lines(r.out);
    EXPECT_FALSE(objects.empty()) << r.out << r.err;
    // The summary has to be the last object and all objects before it must be items. With no
    // output at all the failure is recorded above and the run comes back empty, its summary null.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Json& o = objects[i];
        if (i + 1 == objects.size()) {
            EXPECT_EQ(o["type"], "summary") << o.dump();
            run.summary = o;
            break;
        }
        EXPECT_EQ(o["type"], "item") << o.dump();
        std::string input = path_field(o, "input");
        run.outputs[input] = output_paths(o);
        run.status[input] = o["status"];
    }
    return run;
}

// A size limit: every file within it, the log line saying what was done, the JSON the quality (and the
// size when the picture was made smaller), the final line the totals.
TEST_F(Cli, MaxSizeKeepsEveryFileWithinItAndSaysWhatWasDone) {
    ScratchDir dir;
    const std::string in = dir.path() + "/in";
    std::filesystem::create_directories(in);
    for (int i = 0; i < 3; ++i) {
        const int w = 900 + 100 * i;
        vips::VImage xyz = vips::VImage::xyz(w, 600);
        // Plain gradients compress so well that the limits would hardly bind. The noise and the
        // quality of 98 give files that the program has to work on to bring under them.
        vips::VImage noise = vips::VImage::gaussnoise(w, 600, vips::VImage::option()->set("sigma", 30.0));
        (vips::VImage::bandjoin({xyz.extract_band(0) / 4, xyz.extract_band(1) / 3, xyz.extract_band(0) / 5}) +
         noise)
            .cast(VIPS_FORMAT_UCHAR)
            .write_to_file((in + "/p" + std::to_string(i) + ".jpg").c_str(),
                           vips::VImage::option()->set("Q", 98));
    }
    for (const char* limit : {"200K", "0.05M"}) {
        SCOPED_TRACE(limit);
        // 0.05 MB is 51.2 KB. The files are held to the whole 51 KB, which is 52,224 bytes, so the
        // bound is slightly stricter than the number on the command line.
        const std::uint64_t bytes = std::string(limit) == "200K" ? 200 * 1024 : 51 * 1024;
        const std::string out = dir.path() + "/out_" + limit;
        ProcessResult r = cli({"convert", "-f", "jpg", "--max-size", limit, "-o", out, in});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 5u) << r.out;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "p" + std::to_string(i) + ".jpg";
            EXPECT_LE(std::filesystem::file_size(out + "/" + name), bytes) << name;
            // The quality that was found depends on the picture and the encoder, so just the two
            // ends of the line are compared. The line may stand anywhere, because workers finish
            // in any order.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.starts_with("完成：" + name + " → " + name + "（质量 ") &&
                       line.ends_with(" KB）");
            })) << r.out;
        }
        EXPECT_TRUE(lines.back().starts_with("全部转换完成。共 ")) << lines.back();
        EXPECT_NE(lines.back().find(" → "), std::string::npos);
    }
    ProcessResult json =
        cli({"convert", "--json", "-f", "webp", "--max-size", "20K", "-o", dir.path() + "/json", in});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    int scaled = 0;
    for (const Json& item : json_lines(json.out)) {
        if (item["type"] != "item") {
            continue;
        }
        EXPECT_LE(item["bytes_out"].get<std::uint64_t>(), 20u * 1024);
        EXPECT_TRUE(item.contains("quality")) << item.dump();
        // The width and height appear when the picture was made smaller. In that case the quality
        // must be 40 and the stated size that of the file written, so a script can trust the JSON
        // without opening the picture.
        if (item.contains("width")) {
            ++scaled;
            vips::VImage written = vips::VImage::new_from_file(path_field(item, "output").c_str());
            EXPECT_EQ(item["width"], written.width());
            EXPECT_EQ(item["height"], written.height());
            EXPECT_EQ(item["quality"], 40);
        }
    }
    // Makes sure the branch above was taken at least once. If the limit were loose enough for all
    // three pictures at full size, those checks would be skipped in silence.
    EXPECT_GT(scaled, 0) << json.out;
}

TEST_F(Cli, JsonLinesParseAndMatchTheFilesOnDisk) {
    ScratchDir dir;
    const std::string in = dir.path() + "/in";
    write_image(in + "/a.png", 40, 20);
    write_image(in + "/sub/名 字.png", 12, 10);
    write_image(in + "/x\xff\xfe.png", 9, 9); // a name that is not UTF-8
    std::string png = testing::read_bytes(in + "/a.png");
    write_bytes(in + "/bad.png", png.substr(0, png.size() / 2));
    const std::string out = dir.path() + "/out";

    ProcessResult r = cli({"convert", "--json", "-j", "2", "-f", "webp", "-o", out, in});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    std::vector<Json> objects = json_lines(r.out);
    // Four items and the summary: the text of the odd name and the damaged file change how an item
    // is reported, not whether it is.
    ASSERT_EQ(objects.size(), 5u) << r.out;
    std::set<std::string> listed;
    std::uint64_t bytes_in = 0, bytes_out = 0;
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
        const Json& item = objects[i];
        SCOPED_TRACE(item.dump());
        EXPECT_EQ(item["type"], "item");
        std::string input = path_field(item, "input");
        EXPECT_EQ(item["bytes_in"].get<std::uint64_t>(), size_of(input));
        EXPECT_GE(item["ms"].get<long long>(), 0);
        bytes_in += item["bytes_in"].get<std::uint64_t>();
        bytes_out += item["bytes_out"].get<std::uint64_t>();
        // A failed item still reports the size of its input, but has a null output, an empty list
        // and zero bytes written. It adds to the input total and nothing to the output total,
        // which the summary is compared with below.
        if (input == in + "/bad.png") {
            EXPECT_EQ(item["status"], "failed");
            EXPECT_TRUE(item["output"].is_null());
            EXPECT_TRUE(item["outputs"].empty());
            EXPECT_FALSE(item["message"].get<std::string>().empty());
            EXPECT_EQ(item["bytes_out"], 0);
            continue;
        }
        EXPECT_EQ(item["status"], "done");
        EXPECT_EQ(item["message"], "");
        std::string output = path_field(item, "output");
        EXPECT_EQ(output_paths(item), std::vector<std::string>{output});
        EXPECT_EQ(item["bytes_out"].get<std::uint64_t>(), size_of(output));
        EXPECT_EQ(vips::VImage::new_from_file(output.c_str()).width(),
                  vips::VImage::new_from_file(input.c_str()).width());
        listed.insert(output);
    }
    // Only the name that is not UTF-8 needs its bytes spelled out.
    EXPECT_EQ(std::count_if(objects.begin(), objects.end(),
                            [](const Json& o) { return o.contains("input_base64"); }),
              1);
    EXPECT_TRUE(listed.contains(out + "/x\xff\xfe.webp"));
    // The error report is taken out first, as it is not an output of an item. What remains must be
    // exactly the files the JSON named, so a leftover temporary file or an unreported output fails
    // the test.
    std::set<std::string> on_disk = files_below(out);
    on_disk.erase(out + "/convert_errors.txt");
    EXPECT_EQ(on_disk, listed);

    const Json& summary = objects.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["command"], "convert");
    EXPECT_EQ(summary["dry_run"], false);
    EXPECT_EQ(summary["total"], 4);
    EXPECT_EQ(summary["done"], 3);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["skipped"], 0);
    EXPECT_EQ(summary["bytes_in"].get<std::uint64_t>(), bytes_in);
    EXPECT_EQ(summary["bytes_out"].get<std::uint64_t>(), bytes_out);
    EXPECT_EQ(summary["workers"], 2);
    EXPECT_EQ(summary["message"], "完成，有 1 个错误。");
    EXPECT_EQ(summary["exit_status"], 1);
    EXPECT_EQ(summary["error_report"], out + "/convert_errors.txt");
    EXPECT_TRUE(std::filesystem::exists(out + "/convert_errors.txt"));
    // The failure is on standard error too, and nothing else is.
    EXPECT_EQ(r.err.find("失败：" + in + "/bad.png｜"), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
}

TEST_F(Cli, JsonLinesOfAnUnpackingListEveryFileItWrote) {
    ScratchDir dir;
    write_image(dir.path() + "/still.jpg", 16, 12);
    ASSERT_EQ(make_livp(dir.path() + "/in/trip.livp", testing::read_bytes(dir.path() + "/still.jpg")), "");
    write_bytes(dir.path() + "/in/broken.livp", "no archive");
    const std::string out = dir.path() + "/out";
    ProcessResult r = cli({"livp", "--json", "-o", out, dir.path() + "/in"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    JsonRun run = read_json_run(r);
    EXPECT_EQ(run.status[dir.path() + "/in/trip.livp"], "done");
    EXPECT_EQ(run.status[dir.path() + "/in/broken.livp"], "failed");
    std::vector<std::string> written = run.outputs[dir.path() + "/in/trip.livp"];
    // Compared as sets because the order of the extracted members is not fixed. The cover is the
    // exception: it has to be the last entry, which the next check states.
    EXPECT_EQ(std::set<std::string>(written.begin(), written.end()),
              (std::set<std::string>{out + "/MOV/clip.mov", out + "/Images/photo.jpg",
                                     out + "/Images/trip_cover.jpg"}));
    EXPECT_EQ(written.back(), out + "/Images/trip_cover.jpg");
    std::set<std::string> on_disk = files_below(out);
    on_disk.erase(out + "/livp_errors.txt");
    EXPECT_EQ(on_disk, std::set<std::string>(written.begin(), written.end()));
    // The total covers all three files, the copied clip and still as well as the cover made from
    // it.
    EXPECT_EQ(run.summary["bytes_out"].get<std::uint64_t>(),
              size_of(written[0]) + size_of(written[1]) + size_of(written[2]));
    EXPECT_EQ(run.summary["error_report"], out + "/livp_errors.txt");
}

TEST_F(Cli, ADryRunWritesNothingAndNamesWhatTheRunThenWrites) {
    ScratchDir dir;
    const std::string in = dir.path() + "/in";
    write_image(in + "/a.jpg", 8, 8);
    write_image(in + "/a.png", 8, 8); // both want a.webp
    write_image(in + "/sub/c.png", 8, 8);
    const std::string out = dir.path() + "/deep/out";
    std::filesystem::create_directories(out + "/sub");
    write_image(out + "/sub/c.webp", 4, 4); // an earlier run's output: the new one takes " (1)"
    const auto before = tree_state(dir.path());

    const std::vector<std::string> args{"convert", "-f", "webp", "--preserve-tree", "-o", out, in};
    std::vector<std::string> dry_args = args;
    // Position 1 is right behind the command word, so the option is read as one of convert's. The
    // later --json goes in at the same place, ahead of --dry-run.
    dry_args.insert(dry_args.begin() + 1, "--dry-run");
    ProcessResult text = cli(dry_args);
    EXPECT_EQ(text.exit_status, 0) << text.err;
    std::vector<std::string> lines = lines_of(text.out);
    ASSERT_EQ(lines.size(), 4u) << text.out;
    EXPECT_TRUE(contains_line(lines, in + "/sub/c.png → " + out + "/sub/c (1).webp")) << text.out;
    EXPECT_EQ(lines.back(), "试运行：将转换 3 个文件，未写入任何文件。");
    dry_args.insert(dry_args.begin() + 1, "--json");
    JsonRun dry = read_json_run(cli(dry_args));
    // Taken after both the text and the JSON dry run, so one comparison covers the two. The output
    // folder existed beforehand, and its time would give away even a file that was created and
    // removed.
    EXPECT_EQ(before, tree_state(dir.path())) << "a dry run changed the disk";
    for (const auto& [input, status] : dry.status) {
        EXPECT_EQ(status, "planned") << input;
    }
    EXPECT_EQ(dry.summary["dry_run"], true);
    EXPECT_EQ(dry.summary["planned"], 3);
    EXPECT_EQ(dry.summary["exit_status"], 0);

    std::vector<std::string> real_args = args;
    real_args.insert(real_args.begin() + 1, "--json");
    JsonRun real = read_json_run(cli(real_args));
    EXPECT_EQ(real.summary["exit_status"], 0);
    // The whole maps are compared, so the plan must also foresee which of a.jpg and a.png gets
    // a.webp and which one the numbered name. The real run uses the default number of workers and
    // may not let speed decide that.
    EXPECT_EQ(real.outputs, dry.outputs);
    // The earlier c.webp is still there, so planning has to look at the disk as well as at the
    // names the batch itself hands out.
    EXPECT_EQ(real.outputs[in + "/sub/c.png"], std::vector<std::string>{out + "/sub/c (1).webp"});

    // Unpacking: two archives that hold the same names.
    std::string still = testing::read_bytes(in + "/a.jpg");
    ASSERT_EQ(make_livp(dir.path() + "/arc/one.livp", still), "");
    ASSERT_EQ(make_livp(dir.path() + "/arc/two.livp", still), "");
    const std::string livp_out = dir.path() + "/livp_out";
    JsonRun planned =
        read_json_run(cli({"livp", "--dry-run", "--json", "-o", livp_out, dir.path() + "/arc"}));
    EXPECT_FALSE(std::filesystem::exists(livp_out));
    // One worker unpacks the archives one after the other. With several, the two could race for
    // clip.mov and the numbered name could go to either, which would not match the plan.
    JsonRun unpacked = read_json_run(cli({"livp", "--json", "-j", "1", "-o", livp_out, dir.path() + "/arc"}));
    ASSERT_EQ(planned.outputs.size(), 2u);
    // The same names; within one archive the order is the order the file system lists the extracted files.
    for (auto& [archive, names] : planned.outputs) {
        std::vector<std::string> real = unpacked.outputs[archive];
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                  std::set<std::string>(real.begin(), real.end()));
    }
}

TEST_F(Cli, ADryRunExitsAsTheRealRunWouldAtItsStart) {
    ScratchDir dir;
    write_image(dir.path() + "/in/a.png", 8, 8);
    std::filesystem::create_directories(dir.path() + "/empty");
    write_bytes(dir.path() + "/blocker", "x");
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        std::string last_line; // of standard output, or of standard error when the start is refused
    };
    // Two refusals differ in where the file stands in the way: as a parent of the output folder,
    // and as the output folder itself. The case with the missing input ends with 1 although its
    // last line reports the plan as usual.
    const std::vector<Case> cases = {
        {{"-o", dir.path() + "/blocker/out", dir.path() + "/in"},
         2,
         "无法创建输出目录：路径中有一部分不是文件夹"},
        {{"-o", dir.path() + "/out", dir.path() + "/empty"}, 1, "未发现可处理的图片文件。"},
        {{"-o", dir.path() + "/out", dir.path() + "/in", dir.path() + "/gone.png"},
         1,
         "试运行：将转换 1 个文件，未写入任何文件。"},
        {{"--preserve-tree", "-o", dir.path() + "/blocker", dir.path() + "/in"},
         2,
         "无法创建输出目录：路径中有一部分不是文件夹"},
    };
    const auto before = tree_state(dir.path());
    for (const Case& c : cases) {
        std::vector<std::string> args{"convert", "--dry-run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = cli(args);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
        // A refused start explains itself on standard error, the other cases on standard output,
        // so the status decides which stream holds the last line.
        std::vector<std::string> lines = lines_of(c.exit_status == 2 ? r.err : r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last_line);
    }
    EXPECT_EQ(before, tree_state(dir.path()));
}

// Runs the command line in `folder` with `list` as its standard input.
ProcessResult cli_with_input(const std::string& folder, const std::string& list,
                             const std::vector<std::string>& args) {
    // The list is written beside the folder in, not inside it, so it is not taken for an input.
    // The shell changes folder before it opens the list, which is why the relative name works.
    write_bytes(folder + "/list.txt", list);
    std::string command = "cd '" + folder + "' && exec '" + CLI + "'";
    for (const std::string& arg : args) {
        command += " '" + arg + "'";
    }
    return run_program("/bin/sh", {"-c", command + " < list.txt"}, std::chrono::minutes(2));
}

TEST_F(Cli, AFileListFromStandardInputGoesThroughTheSameAdmission) {
    ScratchDir dir;
    // Two of the names look like options. From a list they have to be taken as paths, although the
    // same text on the command line would be read as an option.
    const std::vector<std::string> names{"with space.png", "中文 名字.png", "-leading dash.png",
                                         "--json.png"};
    for (const std::string& name : names) {
        write_image(dir.path() + "/in/" + name, 6, 6);
    }
    write_image(dir.path() + "/two\nlines.png", 6, 6);
    write_image(dir.path() + "/arg.png", 6, 6);
    write_bytes(dir.path() + "/in/notes.txt", "x");

    // One path a line (relative to the current folder, a CR LF line end, an empty line), or NUL-separated.
    std::string by_line = "in/with space.png\nin/中文 名字.png\r\n\n" + dir.path() +
                          "/in/-leading dash.png\n" + "in/--json.png\nin/notes.txt\nin/gone.png\n";
    // The separators are added one character at a time, since a C string ends at its first NUL.
    // This form can also carry the name that contains a line break, which the list by lines has to
    // leave out.
    std::string by_nul;
    for (const char* path : {"in/with space.png", "in/中文 名字.png", "in/-leading dash.png", "in/--json.png",
                             "two\nlines.png", "in/notes.txt", "in/gone.png"}) {
        by_nul.append(path).push_back('\0');
    }
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::string> extra;
        std::size_t converted;
    };
    // By lines four listed pictures convert; NUL-separated there is a fifth, the name with the
    // line break. The text file is dropped without a word, the missing one is reported. The
    // picture given as an argument adds one to both counts.
    for (const Case& c : {Case{"lines", by_line, {}, 4}, Case{"nul", by_nul, {"--null"}, 5}}) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.path() + "/out_" + c.name;
        std::vector<std::string> args{"convert", "--json", "-f", "png", "-o", out, "--files-from", "-"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(dir.path() + "/arg.png");
        ProcessResult r = cli_with_input(dir.path(), c.list, args);
        EXPECT_EQ(r.exit_status, 1) << r.err; // the missing one
        // The missing path is repeated as the list gave it, relative to the current folder. Found
        // inputs are reported with their full paths, which the status lookups below rely on.
        EXPECT_EQ(r.err, "找不到输入：in/gone.png\n");
        JsonRun run = read_json_run(r);
        EXPECT_EQ(run.outputs.size(), c.converted + 1);
        EXPECT_EQ(run.summary["missing"], 1);
        EXPECT_EQ(run.summary["done"], c.converted + 1);
        for (const std::string& name : names) {
            EXPECT_EQ(run.status[dir.path() + "/in/" + name], "done") << name;
            EXPECT_TRUE(std::filesystem::exists(out + "/" + name)) << name;
        }
        EXPECT_TRUE(std::filesystem::exists(out + "/arg.png"));
        EXPECT_EQ(std::filesystem::exists(out + "/two\nlines.png"), c.converted == 5);
    }

    ProcessResult unreadable = cli({"convert", "--files-from", dir.path() + "/no-list.txt"});
    EXPECT_EQ(unreadable.exit_status, 2);
    EXPECT_TRUE(unreadable.err.starts_with("无法读取文件列表：" + dir.path() + "/no-list.txt"))
        << unreadable.err;
}

TEST_F(Cli, FileListsAreBoundedWhateverTheyHold) {
    ScratchDir dir;
    write_image(dir.path() + "/a.png", 6, 6);
    // No such file is created. The name alone is beyond the limit: 4000 + 1 + 200 + 4 makes 4205
    // characters before the scratch folder is added, against the 4095 bytes allowed.
    const std::string too_long =
        dir.path() + "/" + std::string(4000, 'd') + "/" + std::string(200, 'f') + ".png";
    write_bytes(dir.path() + "/long.txt", dir.path() + "/a.png\n" + too_long + "\n");
    // The NUL is added as a string of length one, because a literal would end there and the two
    // paths would run together.
    write_bytes(dir.path() + "/long0.txt", dir.path() + "/a.png" + std::string(1, '\0') + too_long);
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        // A device never ends: read by lines its first line holds a NUL, read NUL-separated it is too large.
        {{"--files-from", "/dev/zero"}, "文件列表 /dev/zero 的第 1 行含有 NUL 字符"},
        {{"--files-from", "/dev/zero", "--null"}, "文件列表过大：/dev/zero 超过 256 MB，未读入。"},
        {{"--files-from", dir.path() + "/long.txt"},
         "文件列表 " + dir.path() + "/long.txt 的第 2 行超过系统允许的路径长度（4095 字节）。"},
        {{"--files-from", dir.path() + "/long0.txt", "--null"},
         "文件列表 " + dir.path() + "/long0.txt 的第 2 项超过系统允许的路径长度（4095 字节）。"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"convert", "-o", dir.path() + "/out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = cli(args);
        EXPECT_EQ(r.exit_status, 2) << c.said;
        EXPECT_TRUE(r.err.starts_with(c.said)) << r.err.substr(0, 300);
        // One bad entry refuses the whole list, even though its first path is a good picture. The
        // output folder must not exist yet, so the list is checked before that folder is created.
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out")) << "refused before anything is written";
    }
    // The same path as an argument is named as unreadable, and the rest still runs.
    ProcessResult r =
        cli({"convert", "-f", "png", "-o", dir.path() + "/out", too_long, dir.path() + "/a.png"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "无法读取输入：" + too_long + "（文件名过长）\n");
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/out/a.png"));
}

TEST_F(Cli, EachCommandsHelpListsItsOwnOptions) {
    // The help of one command must not show options of the other, so a case lists texts that have
    // to be absent as well. In the livp case -h comes after an option with a value and still wins
    // over the missing input.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    } cases[] = {
        {{"convert", "--help"},
         {"chenglan-cli convert [选项]", "--files-from", "--preserve-tree", "--jpeg-quality N"},
         {"--no-cover", "chenglan-cli livp"}},
        {{"livp", "-o", "/x", "-h"},
         {"chenglan-cli livp [选项]", "--files-from", "--no-cover", "--cover-longer N"},
         {"--preserve-tree", "--webp-quality"}},
        {{"formats", "--help"}, {"chenglan-cli formats", "制表符"}, {"--out", "--json"}},
        {{"--help"},
         {"chenglan-cli convert", "chenglan-cli livp", "--no-cover", "--preserve-tree", "命令 --help"},
         {}},
    };
    for (const auto& c : cases) {
        ProcessResult r = cli(c.args);
        EXPECT_EQ(r.exit_status, 0) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        for (const std::string& text : c.has) {
            EXPECT_NE(r.out.find(text), std::string::npos) << c.args[0] << " lacks " << text;
        }
        for (const std::string& text : c.lacks) {
            EXPECT_EQ(r.out.find(text), std::string::npos) << c.args[0] << " has " << text;
        }
    }
    // After "--" it is a path like any other.
    ProcessResult path = cli({"convert", "--", "--help"});
    // It is the sole input and does not exist, so the start is refused with 2 instead of printing
    // the help with 0.
    EXPECT_EQ(path.exit_status, 2);
    EXPECT_NE(path.err.find("找不到输入：--help"), std::string::npos) << path.err;
}

// Sets the access and the modification time to the same value. A fatal assertion needs a function
// that returns nothing, and it leaves this helper, not the test that called it.
void set_time(const std::string& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

FileTime time_of(const std::string& path) {
    // A file that is missing or unreadable gives -1, which none of the expected times equals. The
    // comparison then fails with a readable value, and no exception is thrown.
    return modification_time(path).value_or(FileTime{-1, -1});
}

TEST_F(Cli, KeepDatesGivesOutputsTheirInputsModificationTimes) {
    ScratchDir dir;
    write_image(dir.path() + "/in/a.png", 8, 8);
    write_image(dir.path() + "/in/b.jpg", 8, 8);
    set_time(dir.path() + "/in/a.png", 981173106, 123456789); // 2001-02-03, to the nanosecond
    set_time(dir.path() + "/in/b.jpg", 1262304000, 0);
    // Both formats go into one folder, so the two runs differ in their outputs' suffixes. The png
    // run also covers an input whose format does not change.
    for (const std::string fmt : {"webp", "png"}) {
        ProcessResult r =
            cli({"convert", "--keep-dates", "-f", fmt, "-o", dir.path() + "/kept", dir.path() + "/in"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }
    for (const std::string name : {"a.webp", "a.png"}) {
        EXPECT_EQ(time_of(dir.path() + "/kept/" + name), (FileTime{981173106, 123456789})) << name;
    }
    EXPECT_EQ(time_of(dir.path() + "/kept/b.webp"), (FileTime{1262304000, 0}));
    ASSERT_EQ(cli({"convert", "-f", "webp", "-o", dir.path() + "/plain", dir.path() + "/in"}).exit_status, 0);
    // The inputs are dated 2001 and 2010. A time after 1600000000, in September 2020, can come
    // just from the moment of writing, so the dates are not kept unless asked for.
    EXPECT_GT(time_of(dir.path() + "/plain/a.webp").seconds, 1600000000);

    // Clips and images get their entry's time, the cover the archive's, through a rename within the
    // volume and through a copy from another volume alike.
    std::string still = testing::read_bytes(dir.path() + "/in/b.jpg");
    // The plain time of a zip entry is stored in steps of two seconds. The extended one is odd on
    // purpose: 1200000003 survives just if it was read from the extra field, while the two even
    // values fit the plain form.
    const std::int64_t clip_time = 1000000000, image_time = 1100000000, extended = 1200000003;
    ASSERT_EQ(make_livp(dir.path() + "/arc/trip.livp", still, EntryTimes{clip_time, image_time, 0}), "");
    ASSERT_EQ(make_livp(dir.path() + "/arc2/walk.livp", still, EntryTimes{clip_time, image_time, extended}),
              "");
    // The archives get a fraction of 500 nanoseconds, which an entry's time cannot have. A cover
    // dated from its entry, not from its archive, would be told apart by that as well.
    set_time(dir.path() + "/arc/trip.livp", 1300000000, 500);
    set_time(dir.path() + "/arc2/walk.livp", 1300000000, 500);
    struct Volume {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    std::vector<Volume> volumes{{"same volume", {{"TMPDIR", dir.path()}}}};
    struct stat scratch {
    }, shm{};
    // A rename works within one device alone. Where /dev/shm is on another device than the scratch
    // folder, pointing TMPDIR there forces the copy; where it is not, or does not exist, just the
    // first variant runs.
    if (::stat(dir.path().c_str(), &scratch) == 0 && ::stat("/dev/shm", &shm) == 0 &&
        scratch.st_dev != shm.st_dev) {
        volumes.push_back({"other volume", {{"TMPDIR", "/dev/shm"}}});
    }
    for (const Volume& volume : volumes) {
        SCOPED_TRACE(volume.name);
        const std::string out =
            dir.path() + "/livp_" + std::to_string(volume.environment.size()) + volume.name;
        ProcessOptions options;
        options.environment = volume.environment;
        ProcessResult r = run_program(CLI,
                                      {"livp", "--keep-dates", "-j", "1", "-o", out,
                                       dir.path() + "/arc/trip.livp", dir.path() + "/arc2/walk.livp"},
                                      options);
        ASSERT_EQ(r.exit_status, 0) << r.err << r.out;
        EXPECT_EQ(time_of(out + "/MOV/clip.mov"), (FileTime{clip_time, 0}));
        EXPECT_EQ(time_of(out + "/MOV/clip (1).mov"), (FileTime{clip_time, 0}));
        // Compared as a set, so the test does not depend on which archive's photo took the plain
        // name. One must have the plain entry time, and the other the extended time that overrides
        // it.
        std::set<std::int64_t> image_times{time_of(out + "/Images/photo.jpg").seconds,
                                           time_of(out + "/Images/photo (1).jpg").seconds};
        EXPECT_EQ(image_times, (std::set<std::int64_t>{image_time, extended}));
        EXPECT_EQ(time_of(out + "/Images/trip_cover.jpg"), (FileTime{1300000000, 500}));
        EXPECT_EQ(time_of(out + "/Images/walk_cover.jpg"), (FileTime{1300000000, 500}));
    }
}

TEST_F(Cli, ShardsOfOneFolderAreDisjointAndTogetherHoldEveryItem) {
    ScratchDir dir;
    const std::string in = dir.path() + "/in";
    for (int i = 0; i < 18; ++i) {
        write_image(in + "/d" + std::to_string(i % 3) + "/p" + std::to_string(i) + ".png", 6, 6);
    }
    // Pairs that want one output name: shards that meet on it must not replace each other's file.
    for (const char* name : {"m.jpg", "m.png", "n.jpg", "n.png", "o.jpg", "o.png"}) {
        write_image(in + "/" + name, 6, 6);
    }
    write_bytes(in + "/bad.png", "broken");
    const std::string out = dir.path() + "/out";

    JsonRun whole = read_json_run(cli({"convert", "--dry-run", "--json", "-o", out, in}));
    // 18 pictures in three folders, six at the top and the damaged one make 25. Dry runs count the
    // damaged file too, since it is recognised by its name and not yet decoded.
    ASSERT_EQ(whole.outputs.size(), 25u);
    constexpr int N = 3;
    std::set<std::string> seen;
    std::size_t sum = 0;
    for (int k = 0; k < N; ++k) {
        std::string shard = std::to_string(k) + "/" + std::to_string(N);
        JsonRun part =
            read_json_run(cli({"convert", "--dry-run", "--json", "--shard", shard, "-o", out, in}));
        EXPECT_EQ(part.summary["shard"], shard);
        EXPECT_FALSE(part.outputs.empty()) << shard;
        for (const auto& [input, outputs] : part.outputs) {
            // Three checks together prove a partition: no input is seen twice, each belongs to the
            // whole, and the counts add up to 25.
            EXPECT_TRUE(seen.insert(input).second) << input << " is in two shards";
            EXPECT_TRUE(whole.outputs.contains(input)) << input;
        }
        sum += part.outputs.size();
    }
    EXPECT_EQ(sum, whole.outputs.size());

    // The shards run at once into one folder, as machines sharing it would.
    std::vector<std::future<ProcessResult>> runs;
    for (int k = 0; k < N; ++k) {
        // k is copied into the lambda because the loop goes on changing it while the threads
        // start. The rest is captured by reference and outlives the futures, which are all waited
        // for below.
        runs.push_back(std::async(std::launch::async, [&, k] {
            return cli({"convert", "--json", "-j", "2", "--shard",
                        std::to_string(k) + "/" + std::to_string(N), "-o", out, in});
        }));
    }
    std::set<std::string> inputs, outputs;
    int reports = 0;
    for (int k = 0; k < N; ++k) {
        ProcessResult r = runs[k].get();
        JsonRun part = read_json_run(r);
        for (const auto& [input, written] : part.outputs) {
            inputs.insert(input);
            for (const std::string& o : written) {
                // The processes share no memory, so the names m, n and o, each wanted by two
                // inputs, can be kept apart just through the file system. Two shards that reported
                // the same output would mean one file had replaced the other.
                EXPECT_TRUE(outputs.insert(o).second) << o << " was written twice";
            }
        }
        // The number of shards is spelled out in this name, so changing N means changing it here
        // too. A name per shard keeps processes that share a folder from overwriting each other's
        // report.
        const std::string report = out + "/convert_errors.shard-" + std::to_string(k) + "-of-3.txt";
        if (part.summary["failed"] == 1) {
            ++reports;
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(part.summary["error_report"], report);
            EXPECT_TRUE(testing::read_bytes(report).starts_with(in + "/bad.png\n"));
        } else {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_FALSE(std::filesystem::exists(report));
        }
    }
    // The damaged file belongs to one shard, so exactly one run fails and leaves a report. The
    // other two must end with 0 and leave none.
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(inputs.size(), 25u);
    // 25 inputs less the damaged one give 24 outputs. With the single report that makes the 25
    // files expected on disk, which also rules out leftovers.
    EXPECT_EQ(outputs.size(), 24u);
    std::set<std::string> on_disk = files_below(out);
    EXPECT_EQ(on_disk.size(), 25u); // the outputs and one error report
    EXPECT_FALSE(std::filesystem::exists(out + "/convert_errors.txt"));
}

TEST_F(Cli, AShardWithoutItemsHasDoneItsPartAndBadShardsAreRefused) {
    ScratchDir dir;
    write_image(dir.path() + "/in/only.png", 6, 6);
    int converted = 0;
    // One picture over four shards leaves three with nothing to do. They end with 0, so a script
    // that starts all the shards does not take an empty share for a failure.
    for (int k = 0; k < 4; ++k) {
        const std::string shard = std::to_string(k) + "/4";
        ProcessResult r = cli({"convert", "--shard", shard, "-o", dir.path() + "/out", dir.path() + "/in"});
        EXPECT_EQ(r.exit_status, 0) << shard << r.err;
        if (lines_of(r.out).back().starts_with("全部转换完成。")) {
            ++converted;
        } else {
            EXPECT_EQ(r.out, "第 " + shard + " 份没有分到文件（这批共 1 个）。\n");
        }
    }
    EXPECT_EQ(converted, 1);
    // Shards count from 0, so the last of three is 2/3 and 3/3 is out of range. An empty value is
    // refused like the malformed ones.
    for (const std::string bad : {"3/3", "1/0", "a/b", "-1/2", "1", "1/2/3", ""}) {
        ProcessResult r = cli({"convert", "--shard", bad, dir.path() + "/in"});
        EXPECT_EQ(r.exit_status, 2) << bad;
        EXPECT_NE(r.err.find("--shard"), std::string::npos) << r.err;
    }
}

TEST_F(Cli, QuietAndJsonPrintNoProgressAndNoLogLines) {
    std::optional<std::string> script = find_program("script");
    if (!script) {
        GTEST_SKIP() << "no script(1) to give the run a terminal";
    }
    ScratchDir dir;
    for (int i = 0; i < 4; ++i) {
        write_image(dir.path() + "/in/" + std::to_string(i) + ".png", 6, 6);
    }
    write_bytes(dir.path() + "/in/bad.png", "broken");
    struct Case {
        const char* mode;
        bool progress;
    };
    for (const Case& c : {Case{"", true}, Case{"--quiet", false}, Case{"--json", false}}) {
        SCOPED_TRACE(c.mode);
        const std::string out = dir.path() + "/out" + c.mode;
        // Standard error on a terminal (where the progress bar is drawn), standard output to a file.
        std::string command = "exec '" + CLI + "' convert " + c.mode + " -o '" + out + "' '" + dir.path() +
                              "/in' > '" + dir.path() + "/stdout.txt'";
        // script runs the command on a terminal of its own, and with -e returns that command's
        // exit status. Its typescript goes to /dev/null; r.out holds what appeared on the
        // terminal, which is standard error alone, as the command sends standard output to a file.
        ProcessResult r = run_program(*script, {"-qec", command, "/dev/null"}, std::chrono::minutes(2));
        EXPECT_EQ(r.exit_status, 1) << r.out;
        const std::string terminal = r.out;
        const std::string stdout_text = testing::read_bytes(dir.path() + "/stdout.txt");
        EXPECT_EQ(terminal.find("个/秒") != std::string::npos, c.progress) << terminal;
        if (std::string(c.mode) == "--quiet") {
            EXPECT_TRUE(stdout_text.starts_with("完成，有 1 个错误。共 ") && stdout_text.ends_with("\n") &&
                        lines_of(stdout_text).size() == 1u)
                << stdout_text;
        } else if (std::string(c.mode) == "--json") {
            // Five inputs, one of them damaged: JSON gives five items and the summary, the plain
            // mode a heading, five log lines and the total. Quiet keeps the total alone.
            EXPECT_EQ(json_lines(stdout_text).size(), 6u) << stdout_text;
        } else {
            EXPECT_EQ(lines_of(stdout_text).size(), 7u) << stdout_text;
        }
        if (!c.progress) {
            // Only the failure, one line, on standard error.
            std::vector<std::string> lines = lines_of(terminal);
            ASSERT_EQ(lines.size(), 1u) << terminal;
            EXPECT_TRUE(lines[0].starts_with("失败：" + dir.path() + "/in/bad.png｜")) << terminal;
        }
    }
    // The two modes exclude each other, and --null has no meaning without a list to read. Both are
    // refused as usage errors.
    ProcessResult both = cli({"convert", "--json", "--quiet", dir.path() + "/in"});
    EXPECT_EQ(both.exit_status, 2);
    ProcessResult null_alone = cli({"convert", "--null", dir.path() + "/in"});
    EXPECT_EQ(null_alone.exit_status, 2);
}

// The command line's workers run at the level the program was started with (here through `nice`), and
// lower with --background: an outside renderer, which a worker starts, says where it ran.
TEST_F(Cli, WorkersRunAsStartedOrLowerWithBackground) {
    // -1 is a valid result of getpriority, so an error can be told just by errno, which has to be
    // cleared before the call.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    struct Case {
        int started_at; // added by `nice`
        bool background;
        int expected;
    };
    // One item: the pool has one worker.
    const int step = worker_nice_step(1, std::thread::hardware_concurrency());
    // The level cannot go above 19, so the sums are capped there. A test run that was itself
    // started at a raised level still gets the right numbers, because they build on its own.
    for (const Case& c : {Case{0, false, own}, Case{3, false, std::min(own + 3, 19)},
                          Case{3, true, std::min(own + 3 + step, 19)}}) {
        ScratchDir dir;
        const std::string bin = dir.path() + "/bin";
        std::filesystem::create_directories(bin);
        // Drawn blank by the builtin rasteriser, so that the outside programs are asked.
        write_bytes(dir.path() + "/in/blank.svg",
                    R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"></svg>)");
        // The 19th field of /proc/PID/stat is the nice value.
        const std::string seen = dir.path() + "/nice";
        const std::string read_nice = "read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ nice _ < /proc/$$/stat\n";
        // PATH will hold this folder alone, so the script can use shell builtins and absolute
        // paths but no ordinary commands. It draws nothing; its one result is the level it saw.
        write_bytes(bin + "/inkscape", "#!/bin/sh\n" + read_nice + "echo $nice >> " + seen + "\n");
        chmod((bin + "/inkscape").c_str(), 0755);
        std::vector<std::string> args{"-n", std::to_string(c.started_at), CLI, "convert", "-q", "-f", "png"};
        if (c.background) {
            args.push_back("--background");
        }
        args.insert(args.end(), {"-o", dir.path() + "/out", dir.path() + "/in"});
        ProcessOptions options;
        options.environment = {{"PATH", bin}};
        ProcessResult r = run_program("/usr/bin/nice", args, options);
        ASSERT_TRUE(r.started) << r.error;
        ASSERT_TRUE(exists_entry(seen)) << "the stand-in renderer did not run: " << r.err;
        EXPECT_EQ(std::stoi(testing::read_bytes(seen)), c.expected)
            << "started at +" << c.started_at << (c.background ? " with --background" : "");
    }
}

// However the program is ended while an outside renderer draws (Ctrl-C twice, SIGTERM, kill -9), the
// renderer and what it started end with it; where the program lives long enough, the renderer's
// temporary folder goes too.
TEST(CliSignals, OutsideRenderersNeverOutliveTheProgram) {
    struct Case {
        // The signals are sent in the order listed. After kill -9 the program can no longer tidy
        // up, so that case leaves the temporary folders unchecked and looks at the processes
        // alone.
        const char* what;
        std::vector<int> signals;
        bool folders_removed;
    };
    const std::vector<Case> cases = {
        {"two Ctrl-C", {SIGINT, SIGINT}, true},
        {"SIGTERM", {SIGTERM}, true},
        {"kill -9", {SIGKILL}, false}, // nothing runs after it; the renderer dies with it all the same
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const std::string bin = dir.path() + "/bin";
        const std::string tmp = dir.path() + "/tmp";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(tmp);
        std::filesystem::create_directories(dir.path() + "/in");
        // Drawn blank by the builtin rasteriser, so that the outside programs are asked.
        write_bytes(dir.path() + "/in/blank.svg",
                    R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"></svg>)");
        // A slow stand-in that starts a child of its own and notes both.
        const std::string pids = dir.path() + "/pids";
        write_bytes(bin + "/inkscape",
                    "#!/bin/sh\n/bin/sleep 120 &\necho $! >> " + pids + "\necho $$ >> " + pids + "\nwait\n");
        chmod((bin + "/inkscape").c_str(), 0755);

        gchar** env = g_get_environ();
        env = g_environ_setenv(env, "PATH", bin.c_str(), TRUE);
        env = g_environ_setenv(env, "TMPDIR", tmp.c_str(), TRUE);
        const std::string out = dir.path() + "/out";
        const std::string in = dir.path() + "/in";
        const char* argv[] = {CLI.c_str(), "convert",   "-q",       "-f",   "png",
                              "-o",        out.c_str(), in.c_str(), nullptr};
        // The arguments and the environment are ready before the fork, so the child does no more
        // than redirect its output and execute the program. In this block the variable hides the
        // helper function of the same name.
        const pid_t cli = fork();
        ASSERT_GE(cli, 0);
        if (cli == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execve(CLI.c_str(), const_cast<char* const*>(argv), env);
            // Reached just when execve fails. The child is then a copy of the test process, and
            // _exit stops it without running the remaining tests or the parent's exit handlers.
            _exit(127);
        }
        g_strfreev(env);
        std::vector<int> started;
        // Polls for up to 30 seconds, 600 times 50 milliseconds. The list is cleared and the file
        // read afresh each round, since an earlier look may have caught it with one number in it.
        for (int i = 0; i < 600 && started.size() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            started.clear();
            std::istringstream lines(exists_entry(pids) ? testing::read_bytes(pids) : std::string());
            for (int pid; lines >> pid;) {
                started.push_back(pid);
            }
        }
        ASSERT_EQ(started.size(), 2u) << c.what << ": the stand-in renderer ran";
        for (int sig : c.signals) {
            kill(cli, sig);
            // The pause keeps two equal signals apart. A second SIGINT that arrives while the
            // first is still pending is merged with it, and the program would see a single Ctrl-C.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        int status = 0;
        pid_t waited = 0;
        for (int i = 0; i < 600 && waited == 0; ++i) {
            // Asks without blocking, for up to 30 seconds again, so a program that ignores the
            // signal cannot hang the test. It also reaps the child; the status is not examined, as
            // just the ending matters.
            waited = waitpid(cli, &status, WNOHANG);
            if (waited == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // The program is ended by force before the failure is recorded, so it does not live on
        // beside the next case. The checks below still run and show what it left behind.
        if (waited == 0) {
            kill(cli, SIGKILL);
            waitpid(cli, &status, 0);
            ADD_FAILURE() << c.what << ": the program did not end";
        }
        // Looks at the renderer and at the child it started. Ending the renderer alone would leave
        // the sleep running for up to two minutes.
        for (int pid : started) {
            EXPECT_TRUE(testing::process_gone(pid))
                << c.what << ": process " << pid << " of the renderer is left";
        }
        if (c.folders_removed) {
            for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
                const std::string name = entry.path().filename().string();
                // TMPDIR pointed to this folder, so temporary folders of the program land here and
                // not among those of other processes. Just the two prefixes are checked; other
                // entries would not fail the test.
                EXPECT_FALSE(name.starts_with("svg2png_") || name.starts_with("svg_fix_"))
                    << c.what << ": " << name << " is left";
            }
        }
    }
}

} // namespace
} // namespace chenglan
