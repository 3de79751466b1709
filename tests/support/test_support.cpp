#include "support/test_support.h"

#include "base/fs_utils.h"
#include "convert/capability_probe.h"
#include "imaging/library.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace chenglan::testing {

void ensure_core_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!init_image_library("chenglan-tests")) {
            throw std::runtime_error("libvips could not be initialised");
        }
        set_capability_flags(probe_capabilities());
    });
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

std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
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

void RecordingView::mark_row(const std::string& path, const std::string& status) {
    {
        std::lock_guard lock(mutex);
        marks.emplace_back(path, status);
    }
    if (on_mark) {
        on_mark(path);
    }
}

void RecordingView::finish(const std::string& message) {
    std::lock_guard lock(mutex);
    finishes.push_back(message);
}

void RecordingView::item_finished(const ItemResult& result, double seconds) {
    std::lock_guard lock(mutex);
    items.emplace_back(result, seconds);
}

} // namespace chenglan::testing
