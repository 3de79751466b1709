// Helpers shared by the tests: the image library started once, scratch folders, small files.
#pragma once

#include "base/job_runner.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chenglan::testing {

// Initialises libvips and probes the capabilities once per test process.
void ensure_core_started();

// The writers among the format keys `keys` that this installation lacks (its codec is not installed), by
// their writers' names ("AVIF；JPEG XL"); empty when every one is there. HEIC and HEIF also need the HEVC
// reader. For a test that needs a codec to skip, rather than fail, where it is missing:
//   if (const std::string missing = testing::missing_writers({"avif"}); !missing.empty()) {
//       GTEST_SKIP() << "not installed here: " << missing;
//   }
std::string missing_writers(std::initializer_list<std::string_view> keys);

// A fresh folder under the system's temporary folder, removed with its contents at destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    // path() joined with a relative name ("a/b.png"); parent folders are created.
    std::string file(std::string_view relative) const;

private:
    std::string path_;
};

void write_bytes(const std::string& path, std::string_view bytes);
std::string read_bytes(const std::string& path);
std::string data_file(std::string_view name); // a fixture of tests/data

// The message of the error that `action` throws, or "(no failure)".
// The lines of a program's output or a log, without their breaks; the break after the last line ends it
// and starts none.
std::vector<std::string> lines_of(std::string_view text);
std::string message_of(const std::function<void()>& action);

// ASCII text as UTF-16LE without a byte-order mark.
std::string utf16le(std::string_view ascii);
// `value` as `count` bytes, least significant first: the numbers of BMP, ICO, ZIP and EXIF fixtures.
std::string le(std::uint64_t value, int count);

// Motion photos as phones write them. A minimal MP4 file: an "ftyp" box, then an "mdat" box of `payload`.
std::string minimal_mp4(std::string_view payload);
// `jpeg` with an XMP segment holding `xmp` right after its start marker.
std::string with_xmp(std::string_view jpeg, std::string_view xmp);
// The XMP of a Google motion photo whose video is the file's last `video_length` bytes (Container:Directory).
std::string motion_photo_xmp(std::uint64_t video_length);

// True once no process `pid` runs any more (gone, or a zombie waiting for whoever adopted it), waiting up
// to ten seconds for it.
bool process_gone(int pid);

// PATH set to `value` for the object's lifetime: which outside programs a test lets the code find.
class EnvPath {
public:
    explicit EnvPath(const std::string& value);
    ~EnvPath();
    EnvPath(const EnvPath&) = delete;
    EnvPath& operator=(const EnvPath&) = delete;

private:
    std::string old_;
};

// Records what a run tells the window, in order; safe to call from the run's threads.
struct RecordingView : RunView {
    std::mutex mutex;
    std::vector<std::string> logs, statuses;
    std::vector<double> progress;
    std::vector<std::pair<std::string, bool>> marks; // path, done
    std::vector<std::string> finishes;
    std::vector<std::pair<ItemResult, double>> items;
    std::function<void(const std::string&)> on_mark; // called after a mark is recorded

    void log(const std::string& line) override;
    void set_status(const std::string& text) override;
    void set_progress(double percent) override;
    void mark_row(const std::string& path, bool done) override;
    void finish(const RunOutcome& outcome) override;
    void item_finished(const ItemResult& result, double seconds) override;
};

} // namespace chenglan::testing
