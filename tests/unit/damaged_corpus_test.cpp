// Whole runs over damaged and hostile inputs: every bad file is a failure with a message (or, where a
// tolerant decoder may take it, either outcome), every good file converts, nothing outside the output folder
// changes and no temporary folder is left behind.
#include "base/fs_utils.h"
#include "base/job_runner.h"
#include "convert/conversion_run.h"
#include "convert/planning.h"
#include "livp/livp_items.h"
#include "livp/unpack_run.h"
#include "support/damaged_corpus.h"
#include "support/test_support.h"

#include <glib.h>
#include <stdlib.h>
#include <vips/vips8>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace chenglan {
namespace {

namespace fs = std::filesystem;
using testing::CorpusFile;
using testing::Expect;
using testing::RecordingView;

// The system temporary folder of this process is a private one, set before anything asks GLib for it (which
// caches the answer), so that the left-over check sees no other process's folders.
struct PrivateTemp {
    // Stays empty when mkdtemp fails; the first test asserts that it is set before relying on it.
    std::string path;
    PrivateTemp() {
        // Taken before TMPDIR is changed, so the new folder lies under the temporary folder the
        // process started with. mkdtemp replaces the six X's in place and therefore needs a
        // writable buffer.
        std::string tmpl = (fs::temp_directory_path() / "chenglan_damaged_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) {
            path = tmpl;
            setenv("TMPDIR", path.c_str(), 1);
        }
    }
    ~PrivateTemp() {
        // With an error code remove_all reports a failed deletion instead of throwing, which would
        // end the process if it left a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
const PrivateTemp private_temp;

using Snapshot = std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>>;

// Sizes and modification times of every file below `dir`, except below the folders in `skip`.
Snapshot snapshot(const fs::path& dir, const std::set<fs::path>& skip) {
    Snapshot out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // A skipped folder is neither entered nor recorded, so its creation between two snapshots
        // makes no difference. Matching is by path, so `skip` has to spell its folders the way
        // iteration from `dir` does.
        if (skip.count(it->path()) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code ec;
        // Folders are recorded too, with size 0: their modification time gives away an entry that
        // was added or removed. An unreadable time, such as that of a dangling link, does not
        // throw because of `ec`.
        out[it->path().string()] = {it->is_regular_file() ? it->file_size() : 0, it->last_write_time(ec)};
    }
    return out;
}

// Returns the names rather than a count, so that a failed comparison prints what was left. Looks
// at the top level of the private folder only.
std::vector<std::string> temp_leftovers() {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(private_temp.path)) {
        std::string name = entry.path().filename().string();
        // ImageMagick's own temporary files ("magick-*") included: they belong in the renderer's folder.
        if (name.rfind("svg_fix_", 0) == 0 || name.rfind("svg2png_", 0) == 0 || name.rfind("livp_", 0) == 0 ||
            name.rfind("magick-", 0) == 0) {
            left.push_back(name);
        }
    }
    return left;
}

// Checks each file's outcome against what it shows; returns how many succeeded.
std::size_t check_outcomes(const std::vector<CorpusFile>& files, const RunOutcome& outcome) {
    // Success is inferred from absence: a file with no entry in `errors` counts as converted, even
    // one that was never reached. Callers therefore compare `processed` with the number of inputs
    // as well.
    std::map<std::string, std::string> failed(outcome.errors.begin(), outcome.errors.end());
    std::size_t succeeded = 0;
    for (const CorpusFile& f : files) {
        auto it = failed.find(f.path);
        bool ok = it == failed.end();
        succeeded += ok ? 1 : 0;
        // A file whose expectation is neither Fail nor Succeed passes either way, but still counts
        // towards the result when it succeeded.
        if (f.expect == Expect::Fail) {
            EXPECT_FALSE(ok) << f.shows << ": " << f.path << " was taken";
        } else if (f.expect == Expect::Succeed) {
            EXPECT_TRUE(ok) << f.shows << ": " << f.path << " failed: " << (ok ? "" : it->second);
        }
        // Applies to expected failures too: whatever the file, its error needs some text.
        if (!ok) {
            EXPECT_FALSE(it->second.empty()) << f.shows << ": a failure without a message";
        }
    }
    return succeeded;
}

void expect_report_names(const fs::path& report, const RunOutcome& outcome) {
    // A fatal assertion in a helper leaves only the helper, so a missing report is not read, while
    // the calling test carries on.
    ASSERT_TRUE(fs::exists(report));
    std::string text = testing::read_bytes(report.string());
    for (const auto& [path, error] : outcome.errors) {
        EXPECT_NE(text.find(path), std::string::npos) << path << " missing from the report";
    }
}

TEST(DamagedCorpus, RunsFinishCleanWithAMessagePerBadFile) {
    ASSERT_FALSE(private_temp.path.empty());
    testing::ensure_core_started();
    ASSERT_EQ(fs::path(g_get_tmp_dir()), fs::path(private_temp.path)); // temporary folders land here

    testing::ScratchDir scratch;
    const fs::path root = scratch.path();
    const fs::path corpus_dir = root / "corpus";
    const fs::path out_png = root / "out_png";
    const fs::path out_livp = root / "out_livp";
    const testing::DamagedCorpus corpus = testing::make_damaged_corpus(corpus_dir.string());
    // One level above the private temporary folder, outside what the snapshot of `root` covers, so
    // it needs a check of its own.
    const fs::path escaped = fs::path(private_temp.path).parent_path() / "escaped.mov";
    // These two places are shared with other processes and may already hold such a file, so the
    // test compares before and after instead of demanding absence.
    const bool escaped_before = fs::exists(escaped);
    const bool absolute_before = fs::exists("/tmp/absolute.mov");
    // Has to come after the corpus is written and before the first run. Both output folders are
    // left out, so one baseline serves both runs.
    const Snapshot before = snapshot(root, {out_png, out_livp});

    std::atomic<bool> stop{false};
    {
        ConversionSettings settings;
        settings.fmt = "png";
        settings.out_dir = out_png.string();
        settings.task_roots = task_roots_of({corpus_dir.string()});
        settings.workers = 4;
        OutputPlanner planner;
        RecordingView view;
        RunOutcome outcome =
            run_job(converter_run_texts(),
                    make_conversion_job({(corpus_dir / "images").string()}, settings, planner), view, stop);
        ASSERT_EQ(view.finishes.size(), 1u);
        EXPECT_EQ(outcome.total, corpus.images.size());
        // Failed files count as processed too: a bad input must not cut the run short.
        EXPECT_EQ(outcome.processed, corpus.images.size());
        std::size_t succeeded = check_outcomes(corpus.images, outcome);
        expect_report_names(out_png / "convert_errors.txt", outcome);
        for (const auto& [path, error] : outcome.errors) {
            if (path.ends_with("huge-header.png") || path.ends_with("huge-sof.jpg")) {
                EXPECT_NE(error.find("图像尺寸过大"), std::string::npos) << error;
            }
        }
        // One decodable picture per success and nothing else beside the report: no half-written output.
        std::size_t pictures = 0;
        for (const auto& entry : fs::directory_iterator(out_png)) {
            if (entry.path().filename() == "convert_errors.txt") {
                continue;
            }
            EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
            vips::VImage img = vips::VImage::new_from_file(entry.path().c_str());
            // new_from_file opens lazily, so it is avg() that pulls every pixel through the
            // decoder. The bound itself is no real test, as unsigned samples cannot average below
            // zero.
            EXPECT_GT(img.avg(), -1.0); // decodes to the end
            ++pictures;
        }
        // With ten inputs and seven errors, exactly three pictures must be here: a fourth would be
        // output left by a failed file, a second one would mean a success without output.
        EXPECT_EQ(pictures, succeeded);
    }
    {
        UnpackSettings settings = snapshot_unpack_settings({out_livp.string(), true, "0", "95"}, 4);
        std::vector<std::string> archives;
        for (const CorpusFile& f : corpus.archives) {
            archives.push_back(f.path);
        }
        // A mutex cannot be copied, so the job works with this very object, which has to outlive
        // the run.
        std::mutex output_lock;
        RecordingView view;
        RunOutcome outcome =
            run_job(livp_run_texts(), make_unpack_job(archives, settings, output_lock), view, stop);
        ASSERT_EQ(view.finishes.size(), 1u);
        EXPECT_EQ(outcome.processed, archives.size());
        check_outcomes(corpus.archives, outcome);
        expect_report_names(out_livp / "livp_errors.txt", outcome);
        for (const auto& [path, error] : outcome.errors) {
            if (path.ends_with("huge-still.livp")) {
                EXPECT_NE(error.find("图像尺寸过大"), std::string::npos) << error;
            }
        }
        // Links never come out of an archive, and nothing lands beside the output folders.
        for (const auto& entry : fs::recursive_directory_iterator(out_livp)) {
            // Looks at the entry itself, not its target. The iterator does not follow folder links
            // by default, so a link to a folder is reported here rather than walked through.
            EXPECT_FALSE(entry.is_symlink()) << entry.path();
        }
        // The loop above would also pass on an empty tree; this shows that a good archive was
        // really unpacked.
        EXPECT_TRUE(fs::exists(out_livp / "Images" / "good_cover.jpg"));
    }

    EXPECT_EQ(fs::exists(escaped), escaped_before);
    EXPECT_EQ(fs::exists("/tmp/absolute.mov"), absolute_before);
    EXPECT_EQ(snapshot(root, {out_png, out_livp}), before) << "a file outside the output folders changed";
    EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

// Runs `action` on a thread of its own; a hang past `limit` fails the test and ends the process, since the
// hung thread cannot be stopped.
void within(std::chrono::seconds limit, const std::string& what, std::function<void()> action) {
    // Owned jointly with the thread, so the promise stays alive until set_value has returned, even
    // if this function has already gone on.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([action = std::move(action), done] {
        // `action` must not let an exception out: nothing on this thread catches it, and the
        // process would be terminated.
        action();
        done->set_value();
    }).detach();
    if (finished.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish within " << limit.count() << " s";
        // _Exit need not flush stdio buffers, so the failure message is pushed out first.
        std::fflush(nullptr);
        // Returning instead would destroy locals of the caller that the hung action may still use
        // by reference. _Exit also runs no static destructors under the running thread.
        std::_Exit(1);
    }
}

TEST(DamagedCorpus, DrawingsOnlyImageMagickDrawsConvertToEveryCommonFormat) {
    testing::ensure_core_started();
    testing::ScratchDir scratch;
    const fs::path root = scratch.path();
    const testing::DamagedCorpus corpus = testing::make_damaged_corpus((root / "corpus").string());
    std::vector<std::string> drawings;
    for (const CorpusFile& f : corpus.images) {
        if (f.path.ends_with("two-members.svgz") || f.path.ends_with("undeclared-prefix.svg")) {
            drawings.push_back(f.path);
        }
    }
    // Guards the selection by file name: a drawing renamed in the corpus would otherwise drop out
    // of the test unnoticed.
    ASSERT_EQ(drawings.size(), 2u);
    for (const char* fmt : {"png", "jpg", "webp"}) {
        SCOPED_TRACE(fmt);
        ConversionSettings settings;
        settings.fmt = fmt;
        settings.out_dir = (root / fmt).string();
        settings.task_roots = task_roots_of(drawings);
        settings.workers = 2;
        // Written on the other thread and read here only after within() returns; the promise and
        // future order the two, so no lock is needed.
        RunOutcome outcome;
        within(std::chrono::seconds(180), std::string("converting the drawings to ") + fmt, [&] {
            OutputPlanner planner;
            RecordingView view;
            std::atomic<bool> stop{false};
            outcome =
                run_job(converter_run_texts(), make_conversion_job(drawings, settings, planner), view, stop);
        });
        EXPECT_EQ(outcome.done, 2u);
        // The streamed text is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(outcome.errors.empty())
            << outcome.errors.front().first << ": " << outcome.errors.front().second;
        for (const auto& entry : fs::directory_iterator(root / fmt)) {
            vips::VImage img = vips::VImage::new_from_file(entry.path().c_str());
            // A picture of one flat colour has a deviation of 0, so a drawing that came out empty
            // fails although its file decodes. Every entry is opened as a picture; no error report
            // is passed over here.
            EXPECT_GT(img.deviate(), 1.0) << entry.path() << " is blank";
        }
    }
    EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
}

} // namespace
} // namespace chenglan
