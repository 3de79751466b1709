// Whole conversion runs whose outputs are put at risk from outside: another run writing the same names
// into the same folder at the same time, and a disk that fills up during the run. Whatever is logged
// "完成" must be there, whole and under the name the log gives.
#include "base/fs_utils.h"
#include "base/job_runner.h"
#include "base/paths.h"
#include "convert/conversion_run.h"
#include "convert/planning.h"
#include "imaging/capabilities.h"
#include "support/test_support.h"

#include <sys/mount.h>
#include <vips/vips8>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace chenglan {
namespace {

namespace fs = std::filesystem;
using testing::RecordingView;
using testing::ScratchDir;

// Input name -> output name for every "完成：{name} → {out_name}" line.
std::vector<std::pair<std::string, std::string>> done_lines(const std::vector<std::string>& logs) {
    static const std::string prefix = "完成：";
    static const std::string arrow = " → ";
    std::vector<std::pair<std::string, std::string>> done;
    for (const std::string& line : logs) {
        std::size_t at = line.find(arrow);
        if (line.starts_with(prefix) && at != std::string::npos) {
            done.emplace_back(line.substr(prefix.size(), at - prefix.size()), line.substr(at + arrow.size()));
        }
    }
    return done;
}

// Noise compresses badly: outputs of predictable, sizeable length.
vips::VImage noise(int width, int height, double seed) {
    vips::VImage plane = vips::VImage::gaussnoise(
        width, height, vips::VImage::option()->set("sigma", 50.0)->set("mean", seed));
    return vips::VImage::bandjoin({plane, plane.rot180(), plane.flip(VIPS_DIRECTION_HORIZONTAL)})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Decodes the whole file, refusing truncated data; the mean of its pixels.
double decoded_mean(const std::string& path, int width, int height) {
    vips::VImage img = vips::VImage::new_from_file(
        path.c_str(), vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    EXPECT_EQ(img.width(), width) << path;
    EXPECT_EQ(img.height(), height) << path;
    return img.extract_band(0).avg();
}

ConversionSettings settings_for(const std::string& fmt, const std::string& out_dir,
                                const std::vector<std::string>& items) {
    ConversionSettings settings;
    settings.fmt = fmt;
    settings.out_dir = out_dir;
    settings.task_roots = task_roots_of(items);
    settings.workers = 2;
    return settings;
}

TEST(ConversionRun, TwoRunsAtOnceIntoOneFolderKeepEveryOutputWholeAndDistinct) {
    testing::ensure_core_started();
    ScratchDir dir;
    const int count = 8;
    // Two folders of inputs with the same names; each folder's pictures have their own brightness.
    const std::map<std::string, double> brightness{{"dark", 40.0}, {"light", 200.0}};
    for (const auto& [folder, mean] : brightness) {
        for (int i = 0; i < count; ++i) {
            noise(64, 48, mean).pngsave(dir.file(folder + "/img" + std::to_string(i) + ".png").c_str());
        }
    }
    const std::string out = dir.file("out");
    fs::create_directories(fs_path(out));

    // Both runs plan before either writes, as two windows started together would: both plan the same
    // names, and every name is found taken by one of them when it writes.
    std::latch planned(2);
    std::map<std::string, RecordingView> views;
    std::vector<std::thread> runs;
    std::vector<std::unique_ptr<OutputPlanner>> planners;
    for (const auto& [folder, mean] : brightness) {
        std::vector<std::string> items{dir.file(folder)};
        planners.push_back(std::make_unique<OutputPlanner>());
        RunJob job = make_conversion_job(items, settings_for("jpg", out, items), *planners.back());
        job.prepare = [inner = job.prepare, &planned](const std::atomic<bool>& stop) {
            std::vector<WorkItem> work = inner(stop);
            planned.arrive_and_wait();
            return work;
        };
        RecordingView& view = views[folder];
        runs.emplace_back([job = std::move(job), &view] {
            std::atomic<bool> stop{false};
            run_job(converter_run_texts(), job, view, stop);
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }

    std::set<std::string> written;
    for (const auto& [folder, view] : views) {
        auto done = done_lines(view.logs);
        EXPECT_EQ(done.size(), static_cast<std::size_t>(count)) << folder;
        for (const auto& [in_name, out_name] : done) {
            EXPECT_TRUE(written.insert(out_name).second) << out_name << " logged twice";
            const double mean = decoded_mean(paths::join(out, out_name), 64, 48);
            EXPECT_NEAR(mean, brightness.at(folder), 25.0) << out_name << " holds another run's picture";
        }
    }
    std::set<std::string> on_disk;
    for (const auto& entry : fs::directory_iterator(fs_path(out))) {
        on_disk.insert(utf8_path(entry.path().filename()));
    }
    EXPECT_EQ(on_disk, written) << "exactly the logged outputs, nothing lost and nothing left over";
    EXPECT_EQ(on_disk.size(), 2u * count);
}

// A tmpfs of a few megabytes mounted for the test; unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& folder) : folder_(folder) {
        fs::create_directories(fs_path(folder));
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=3m") == 0) {
            mounted_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) {
            umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string why_;
};

TEST(ConversionRun, AFullDiskLeavesNoBrokenOutputLoggedDone) {
    testing::ensure_core_started();
    ScratchDir dir;
    SmallDisk disk(dir.file("disk"));
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a small file system here (" << disk.why()
                     << "): needs root or CAP_SYS_ADMIN";
    }
    const int count = 16;
    for (int i = 0; i < count; ++i) {
        noise(400, 300, 128).pngsave(dir.file("in/p" + std::to_string(i) + ".png").c_str());
    }
    std::vector<std::string> items{dir.file("in")};
    for (const char* fmt : {"png", "tiff", "jpg", "webp", "gif", "bmp", "pdf", "heic"}) {
        SCOPED_TRACE(fmt);
        const std::string out = paths::join(dir.file("disk"), fmt);
        ConversionSettings settings = settings_for(fmt, out, items);
        settings.options.set("quality", 100); // the largest outputs: the disk fills sooner
        if (!testing::missing_writers({fmt}).empty()) {
            continue; // its codec is not installed here
        }
        // A file that takes most of the room, so that the disk fills within the run.
        const std::string ballast = paths::join(dir.file("disk"), "ballast");
        testing::write_bytes(ballast, std::string(1800 * 1024, 'b'));
        OutputPlanner planner;
        RecordingView view;
        std::atomic<bool> stop{false};
        RunOutcome outcome =
            run_job(converter_run_texts(), make_conversion_job(items, settings, planner), view, stop);

        auto done = done_lines(view.logs);
        std::set<std::string> logged;
        for (const auto& [in_name, out_name] : done) {
            logged.insert(out_name);
            try {
                decoded_mean(paths::join(out, out_name), 400, 300);
            } catch (const vips::VError& e) {
                vips_error_clear();
                ADD_FAILURE() << out_name << " was logged done but does not decode: " << e.what();
            }
        }
        std::size_t full = 0;
        for (const auto& [path, error] : outcome.errors) {
            full += error.find("磁盘空间不足") != std::string::npos;
            EXPECT_EQ(error.find(".part"), std::string::npos) << error;
        }
        EXPECT_LT(done.size(), static_cast<std::size_t>(count)) << "the disk was meant to fill";
        EXPECT_EQ(full, outcome.errors.size()) << "every failure says the disk is full";
        for (const auto& entry : fs::directory_iterator(fs_path(out))) {
            const std::string name = utf8_path(entry.path().filename());
            EXPECT_TRUE(logged.contains(name) || name == "convert_errors.txt")
                << name << " is in the output folder but was not logged done";
        }
        fs::remove_all(fs_path(out));
        fs::remove(fs_path(ballast));
    }
}

// A PNG whose picture data is damaged (a byte of its first IDAT chunk changed, so that the chunk's
// checksum no longer matches), converted by four workers beside good files: its message is its own, and
// no other item fails or hears of it, whatever the library's shared error buffer held meanwhile.
TEST(ConversionRun, ADamagedDataChunkFailsOnlyItsOwnItemWithItsOwnMessage) {
    testing::ensure_core_started();
    ScratchDir dir;
    const int good = 11;
    for (int i = 0; i < good; ++i) {
        noise(300, 200, 100.0 + i).pngsave(dir.file("in/g" + std::to_string(i) + ".png").c_str());
    }
    std::string bytes = testing::read_bytes(dir.file("in/g0.png"));
    const std::size_t idat = bytes.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    bytes[idat + 4 + 100] = static_cast<char>(~bytes[idat + 4 + 100]);
    testing::write_bytes(dir.file("in/bad.png"), bytes);
    std::vector<std::string> items{dir.file("in")};
    for (const char* fmt : {"jpg", "png"}) {
        SCOPED_TRACE(fmt);
        ConversionSettings settings = settings_for(fmt, dir.file(std::string("out_") + fmt), items);
        settings.workers = 4;
        OutputPlanner planner;
        RecordingView view;
        std::atomic<bool> stop{false};
        RunJob job = make_conversion_job(items, settings, planner);
        job.workers = 4;
        RunOutcome outcome = run_job(converter_run_texts(), job, view, stop);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(paths::last_component(outcome.errors[0].first), "bad.png");
        const std::string& message = outcome.errors[0].second;
        EXPECT_EQ(message.rfind("图像数据损坏", 0), 0u) << message;
        for (int i = 0; i < good; ++i) {
            EXPECT_EQ(message.find("g" + std::to_string(i)), std::string::npos) << message;
        }
        EXPECT_EQ(done_lines(view.logs).size(), static_cast<std::size_t>(good));
        std::size_t outputs = 0;
        for (const auto& entry : fs::directory_iterator(fs_path(settings.out_dir))) {
            const std::string name = utf8_path(entry.path().filename());
            EXPECT_FALSE(name.starts_with(".") || name.starts_with("bad")) << name;
            outputs += name != "convert_errors.txt";
        }
        EXPECT_EQ(outputs, static_cast<std::size_t>(good));
    }
}

} // namespace
} // namespace chenglan
