// Each item's message is its own: libvips' one error buffer for the whole process must not leak one
// worker's text into another's message, nor lose it.
#include "base/job_runner.h"
#include "convert/conversion_run.h"
#include "convert/convert_one.h"
#include "convert/planning.h"
#include "imaging/vips_call.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace chenglan {
namespace {

using testing::EnvPath;
using testing::RecordingView;
using testing::ScratchDir;

class VipsCall : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_core_started(); }
};

TEST_F(VipsCall, ABrokenDrawingsMessageIsTheSameAloneAndAmongFourWorkers) {
    ScratchDir dir;
    ScratchDir no_programs; // an empty PATH: the outside renderers are all "not found"
    EnvPath path(no_programs.path());
    const std::string in = dir.path() + "/in";
    std::vector<std::string> files;
    for (int i = 0; i < 16; ++i) {
        // A tag mismatch on a line of its own: the rasteriser's message names that line.
        const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)" +
                                std::string(static_cast<std::size_t>(i) + 1, '\n') +
                                R"(<rect width="5" height="5"></g></svg>)";
        files.push_back(in + "/d" + std::to_string(i) + ".svg");
        testing::write_bytes(files.back(), svg);
    }
    ConversionSettings settings;
    settings.fmt = "png";
    settings.out_dir = dir.path() + "/out";
    settings.workers = 4;
    std::filesystem::create_directories(settings.out_dir);

    std::map<std::string, std::string> alone;
    std::atomic<bool> stop{false};
    for (const std::string& file : files) {
        alone[file] =
            testing::message_of([&] { convert_one_file(file, dir.path() + "/alone.png", settings, stop); });
        EXPECT_TRUE(alone[file].starts_with("SVG 读取失败：")) << alone[file];
    }
    std::set<std::string> distinct;
    for (const auto& [file, message] : alone) {
        distinct.insert(message);
    }
    ASSERT_EQ(distinct.size(), files.size()) << "each file's message must name its own line";

    for (int run = 0; run < 3; ++run) {
        OutputPlanner planner;
        RecordingView view;
        RunOutcome outcome =
            run_job(converter_run_texts(), make_conversion_job({in}, settings, planner), view, stop);
        ASSERT_EQ(outcome.errors.size(), files.size()) << (view.finishes.empty() ? "" : view.finishes.back());
        for (const auto& [file, message] : outcome.errors) {
            EXPECT_EQ(message, alone[file]) << "run " << run << ", " << file;
        }
    }
}

TEST_F(VipsCall, AFailureIsRepeatedAloneAndASuccessfulRepeatIsTheResult) {
    // Work that fails once and then succeeds: the repeat's result is the call's result.
    int calls = 0;
    int value = vips_call([&] {
        if (++calls == 1) {
            vips_error("test", "%s", "first attempt");
            throw vips::VError();
        }
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(calls, 2);

    // Work that always fails: the message is exactly what the repeat wrote, not what lay in the buffer.
    vips_error("elsewhere", "%s", "another worker's leftover");
    std::string message = testing::message_of([] {
        vips_call([] {
            vips_error("mine", "%s", "my own failure");
            throw vips::VError();
        });
    });
    EXPECT_EQ(message, "mine: my own failure");

    // A quiet call passes the library's error on without a repeat.
    calls = 0;
    EXPECT_THROW(vips_call_quiet([&] {
                     ++calls;
                     throw vips::VError("quiet");
                 }),
                 vips::VError);
    EXPECT_EQ(calls, 1);

    // Work run alone from the start (a whole decode after a failed stream): one attempt, whose failure
    // carries its own words and not the buffer's leftovers.
    calls = 0;
    vips_error("elsewhere", "%s", "another worker's leftover");
    message = testing::message_of([&] {
        vips_call_alone([&] {
            ++calls;
            vips_error("alone", "%s", "damaged data");
            throw vips::VError();
        });
    });
    EXPECT_EQ(message, "alone: damaged data");
    EXPECT_EQ(calls, 1);
}

// A stop reaches a computation already running: the next piece of the picture asked for fails, and a
// conversion so interrupted ends as skipped, leaving nothing behind.
TEST(Stoppable, AStopInterruptsAComputationInProgress) {
    testing::ensure_core_started();
    std::atomic<bool> stop{false};
    vips::VImage source =
        stoppable(vips::VImage::black(4000, 4000, vips::VImage::option()->set("bands", 3)), stop);
    EXPECT_NO_THROW(source.avg());
    stop = true;
    EXPECT_THROW((source + 1).avg(), vips::VError);
    vips_error_clear();

    // A picture large enough that its conversion is still running when the stop comes.
    testing::ScratchDir dir;
    const std::string in = dir.file("large.jpg");
    vips::VImage::gaussnoise(6000, 6000).cast(VIPS_FORMAT_UCHAR).jpegsave(in.c_str());
    std::atomic<bool> stop_run{false};
    ConversionSettings settings;
    settings.fmt = "png";
    const std::string out = dir.file("large.png");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop_run = true;
    });
    const ItemResult result = convert_one_file(in, out, settings, stop_run);
    stopper.join();
    EXPECT_TRUE(result.skipped);
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
} // namespace chenglan
