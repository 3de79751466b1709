#include "support/test_support.h"

#include "base/fs_utils.h"
#include "convert/capability_probe.h"
#include "imaging/library.h"

#include <vips/vips.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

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
