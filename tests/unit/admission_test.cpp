// What a run takes in: only regular files (named pipes, sockets and devices are passed over or refused
// without waiting), never the run's own output folder, and no more memory than one conversion may hold.
#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/memory_budget.h"
#include "base/task_list.h"
#include "convert/conversion_run.h"
#include "convert/convert_one.h"
#include "convert/memory_need.h"
#include "convert/planning.h"
#include "image_input/image_open.h"
#include "imaging/vips_call.h"
#include "livp/livp_items.h"
#include "livp/unpack.h"
#include "support/damaged_corpus.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vips/vips8>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace chenglan {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

class Admission : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_core_started(); }
};

void write_png(const std::string& path, int width = 8, int height = 6) {
    std::filesystem::create_directories(fs_path(path).parent_path());
    (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 80)
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file(path.c_str());
}

// A named pipe, a socket and a link to a regular file in `folder`.
void make_special_files(const std::string& folder) {
    ASSERT_EQ(mkfifo((folder + "/pipe.png").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = folder + "/socket.jpg";
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(sock);
}

// Runs `work` on another thread; false when it has not returned within the bound (the thread is then
// left to the process's end).
template <typename Work> bool returns_within(std::chrono::seconds bound, Work work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work]() mutable {
        try {
            work();
        } catch (...) {
        }
        done->set_value();
    }).detach();
    return finished.wait_for(bound) == std::future_status::ready;
}

TEST_F(Admission, OnlyFoldersAndRegularFilesAreAdmittedAndEnumerated) {
    ScratchDir dir;
    const std::string root = dir.path() + "/in";
    write_png(root + "/a.png");
    make_special_files(root);
    std::filesystem::create_symlink(root + "/a.png", root + "/link.png");
    ASSERT_EQ(mkfifo((root + "/clip.livp").c_str(), 0600), 0);

    std::unordered_set<std::string> known;
    std::vector<std::string> added =
        admit_task_paths({root, root + "/pipe.png", root + "/socket.jpg", root + "/link.png", "/dev/null"},
                         known, admit_any_path);
    EXPECT_EQ(added, (std::vector<std::string>{root, root + "/link.png"}));
    EXPECT_TRUE(admit_livp_path(root + "/clip.livp").empty());
    EXPECT_TRUE(collect_livp_in_dir(root).empty());

    std::atomic<bool> stop{false};
    std::vector<std::string> found = iter_image_files({root, root + "/pipe.png"}, stop);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{root + "/a.png", root + "/link.png"}));
}

TEST_F(Admission, AnInputThatIsNoLongerARegularFileFailsAtOnce) {
    ScratchDir dir;
    for (const char* name : {"p.png", "p.svg", "p.livp"}) {
        ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0);
    }
    ConversionSettings settings;
    settings.out_dir = dir.path() + "/out";
    std::atomic<bool> stop{false};
    std::mutex output_lock;
    UnpackSettings unpack;
    unpack.out_dir = dir.path() + "/out";
    std::string png_message, svg_message, livp_message;
    ASSERT_TRUE(returns_within(60s, [&] {
        png_message = testing::message_of(
            [&] { convert_one_file(dir.file("p.png"), dir.path() + "/out/p.jpg", settings, stop); });
        svg_message = testing::message_of(
            [&] { convert_one_file(dir.file("p.svg"), dir.path() + "/out/q.jpg", settings, stop); });
        livp_message =
            testing::message_of([&] { unpack_one_file(dir.file("p.livp"), unpack, stop, output_lock); });
    })) << "opening a named pipe waited for a writer";
    EXPECT_EQ(png_message, NOT_A_REGULAR_FILE);
    EXPECT_EQ(svg_message, NOT_A_REGULAR_FILE);
    EXPECT_EQ(livp_message, std::string("解包失败：") + NOT_A_REGULAR_FILE);
}

// A folder item together with a file inside it proposes an output folder inside the item; the second
// run with that proposal must find exactly what the first found.
TEST_F(Admission, TheRunsOutputFolderIsNeverSearched) {
    ScratchDir dir;
    const std::string root = dir.path() + "/photos";
    write_png(root + "/a.png");
    write_png(root + "/sub/b.png");
    const std::vector<std::string> items{root, root + "/a.png"};
    const std::string out_dir = default_conversion_output(items, "jpg");
    ASSERT_EQ(out_dir, root + "/转换输出_jpg");
    std::filesystem::create_directories(out_dir);
    ConversionSettings settings;
    settings.out_dir = out_dir;
    settings.task_roots = task_roots_of(items);

    std::vector<std::vector<std::string>> inputs;
    for (int run = 0; run < 2; ++run) {
        std::atomic<bool> stop{false};
        OutputPlanner planner;
        std::vector<WorkItem> work = prepare_conversion(items, settings, stop, planner);
        std::vector<std::string> in_files;
        for (const WorkItem& item : work) {
            convert_one_file(item.in_file, item.out_path, settings, stop);
            in_files.push_back(item.in_file);
        }
        std::sort(in_files.begin(), in_files.end());
        inputs.push_back(in_files);
    }
    // a.png, listed itself and found in its folder, converts once.
    EXPECT_EQ(inputs[0], (std::vector<std::string>{root + "/a.png", root + "/sub/b.png"}));
    EXPECT_EQ(inputs[1], inputs[0]);

    // The same folder spelled otherwise (through "..", with a trailing separator) is still the output.
    std::atomic<bool> stop{false};
    for (const std::string& spelling : {root + "/sub/../转换输出_jpg", out_dir + "/"}) {
        std::vector<std::string> found = iter_image_files({root}, stop, spelling);
        EXPECT_EQ(found.size(), 2u) << spelling;
    }
    // A folder item that is the output folder itself is still searched: the user named it.
    EXPECT_EQ(iter_image_files({out_dir}, stop, out_dir).size(), 4u); // two runs of two
}

TEST_F(Admission, AHugeStreamedPictureIsAdmittedAndWhatItemsHoldIsBounded) {
    // From the header: 280 megapixels open, ten gigapixels do not.
    ScratchDir dir;
    testing::write_bytes(dir.file("scan.png"), testing::png_claiming(20000, 14000));
    const auto open_png = [&](const std::string& name) {
        return vips_call([&] { return open_raster_unlocked(dir.file(name)); });
    };
    EXPECT_EQ(open_png("scan.png").width(), 20000);
    testing::write_bytes(dir.file("bomb.png"), testing::png_claiming(100000, 100000));
    EXPECT_NE(testing::message_of([&] { open_png("bomb.png"); }).find("图像尺寸过大"), std::string::npos);

    MemoryNeedInput streamed{.loader = "pngload",
                             .in_width = 20000,
                             .in_height = 14000,
                             .sequential = true,
                             .out_width = 4000,
                             .out_height = 2800,
                             .format = &format_spec("jpg")};
    EXPECT_LT(conversion_memory_need(streamed), 200ULL << 20);
    MemoryNeedInput gigapixel = streamed;
    gigapixel.in_width = gigapixel.in_height = 40000; // 1.6 gigapixels to a 4000-pixel JPEG
    gigapixel.out_width = gigapixel.out_height = 4000;
    EXPECT_LT(conversion_memory_need(gigapixel), 200ULL << 20);
    MemoryNeedInput full_jpeg = streamed;
    full_jpeg.in_width = full_jpeg.in_height = full_jpeg.out_width = full_jpeg.out_height = 16384;
    EXPECT_LE(conversion_memory_need(full_jpeg), CONVERSION_MEMORY_LIMIT); // allowed, 1.6 GB
    MemoryNeedInput gif = full_jpeg;
    gif.format = &format_spec("gif");
    gif.sequential = false;
    EXPECT_GT(conversion_memory_need(gif), CONVERSION_MEMORY_LIMIT);
    // A drawing rendered that large is held in a temporary file, not in memory.
    MemoryNeedInput drawing = full_jpeg;
    drawing.loader = "svg";
    drawing.bands = 4;
    drawing.sequential = false;
    EXPECT_LE(conversion_memory_need(drawing), CONVERSION_MEMORY_LIMIT);

    // A 784 KB decompression bomb to GIF is refused before any pixel is decoded.
    testing::write_bytes(dir.file("zeros.png"), testing::png_claiming(16384, 16384));
    ConversionSettings settings;
    settings.fmt = "gif";
    std::atomic<bool> stop{false};
    const std::string message = testing::message_of(
        [&] { convert_one_file(dir.file("zeros.png"), dir.file("zeros.gif"), settings, stop); });
    EXPECT_TRUE(message.starts_with("图像过大：转换为 GIF（16384×16384）约需 ")) << message;
    EXPECT_FALSE(std::filesystem::exists(dir.file("zeros.gif")));
}

TEST_F(Admission, HoldsOfTheMemoryBudgetWaitTheirTurn) {
    MemoryBudget budget(100);
    std::optional<MemoryBudget::Hold> big(std::in_place, budget, 70);
    std::atomic<bool> second_started{false};
    std::thread second([&] {
        MemoryBudget::Hold hold(budget, 60); // waits: 70 + 60 > 100
        second_started = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second_started.load());
    EXPECT_EQ(budget.held(), 70u);
    big.reset();
    second.join();
    EXPECT_TRUE(second_started.load());
    EXPECT_EQ(budget.held(), 0u);
}

} // namespace
} // namespace chenglan
