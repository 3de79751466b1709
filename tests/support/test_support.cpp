#include "support/test_support.h"

#include "base/fs_utils.h"
#include "base/text.h"
#include "convert/capability_probe.h"
#include "convert/format_table.h"
#include "imaging/capabilities.h"
#include "imaging/library.h"

#include <vips/vips.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace chenglan::testing {

void ensure_core_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!start_core("chenglan-tests")) {
            throw std::runtime_error("libvips could not be initialised");
        }
        // The tests read the PDF files the program writes; the program itself never reads a PDF.
        vips_operation_block_set("VipsForeignLoadPdf", FALSE);
    });
}

std::string missing_writers(std::initializer_list<std::string_view> keys) {
    ensure_core_started();
    const CapabilityFlags& flags = capability_flags();
    std::string missing;
    for (std::string_view key : keys) {
        const bool hevc = key == "heic" || key == "heif";
        const std::string_view name = format_spec(key).writer_name;
        if ((!flags.can_write(key) || (hevc && !flags.HEIF_ENABLED)) &&
            missing.find(name) == std::string::npos) {
            append_message(missing, name);
        }
    }
    return missing;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view line : split_lines(text)) {
        lines.emplace_back(line);
    }
    if (lines.back().empty()) {
        lines.pop_back(); // the end of the text, after its last break
    }
    return lines;
}

ScratchDir::ScratchDir() {
    gchar* made = g_dir_make_tmp("chenglan_test_XXXXXX", nullptr);
    if (made == nullptr) {
        throw std::runtime_error("cannot create scratch folder");
    }
    path_ = made;
    g_free(made);
}

ScratchDir::~ScratchDir() {
    remove_tree(path_);
}

std::string ScratchDir::file(std::string_view relative) const {
    std::filesystem::path p = fs_path(path_) / fs_path(relative);
    std::filesystem::create_directories(p.parent_path());
    return utf8_path(p);
}

void write_bytes(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(fs_path(path).parent_path());
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_bytes(const std::string& path) {
    return read_file(path);
}

std::string data_file(std::string_view name) {
    return std::string(CHENGLAN_TEST_DATA_DIR) + "/" + std::string(name);
}

std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

std::string le(std::uint64_t value, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return bytes;
}

std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string minimal_mp4(std::string_view payload) {
    const std::string ftyp("\0\0\0\x18"
                           "ftypisom\0\0\x02\0isommp42",
                           24);
    const std::uint32_t mdat = static_cast<std::uint32_t>(8 + payload.size());
    std::string box{static_cast<char>(mdat >> 24), static_cast<char>(mdat >> 16),
                    static_cast<char>(mdat >> 8), static_cast<char>(mdat)};
    return ftyp + box + "mdat" + std::string(payload);
}

std::string with_xmp(std::string_view jpeg, std::string_view xmp) {
    const std::string body = std::string("http://ns.adobe.com/xap/1.0/", 29) + std::string(xmp);
    const std::size_t length = body.size() + 2;
    std::string segment{'\xFF', '\xE1', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
    return std::string(jpeg.substr(0, 2)) + segment + body + std::string(jpeg.substr(2));
}

std::string motion_photo_xmp(std::uint64_t video_length) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description rdf:about="" xmlns:GCamera="http://ns.google.com/photos/1.0/camera/")"
           R"( xmlns:Container="http://ns.google.com/photos/1.0/container/")"
           R"( xmlns:Item="http://ns.google.com/photos/1.0/container/item/")"
           R"( GCamera:MotionPhoto="1" GCamera:MotionPhotoVersion="1"><Container:Directory><rdf:Seq>)"
           R"(<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="image/jpeg" Item:Semantic="Primary")"
           R"( Item:Length="0" Item:Padding="0"/></rdf:li>)"
           R"(<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="video/mp4" Item:Semantic="MotionPhoto")"
           R"( Item:Length=")" +
           std::to_string(video_length) +
           R"("/></rdf:li></rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>)";
}

EnvPath::EnvPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
}

EnvPath::~EnvPath() {
    setenv("PATH", old_.c_str(), 1);
}

void RecordingView::log(const std::string& line) {
    std::lock_guard lock(mutex);
    logs.push_back(line);
}

void RecordingView::set_status(const std::string& text) {
    std::lock_guard lock(mutex);
    statuses.push_back(text);
}

void RecordingView::set_progress(double percent) {
    std::lock_guard lock(mutex);
    progress.push_back(clamp_progress(percent));
}

void RecordingView::mark_row(const std::string& path, bool done) {
    {
        std::lock_guard lock(mutex);
        marks.emplace_back(path, done);
    }
    if (on_mark) {
        on_mark(path);
    }
}

void RecordingView::finish(const RunOutcome& outcome) {
    std::lock_guard lock(mutex);
    finishes.push_back(outcome.message);
}

void RecordingView::item_finished(const ItemResult& result, double seconds) {
    std::lock_guard lock(mutex);
    items.emplace_back(result, seconds);
}

bool process_gone(int pid) {
    for (int i = 0; i < 200; ++i) {
        std::string stat;
        if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char buffer[512] = {};
            stat = std::fgets(buffer, sizeof buffer, f) != nullptr ? buffer : "";
            std::fclose(f);
        }
        const auto state = stat.find(") ");
        if (stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z')) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace chenglan::testing
