#include "base/fs_utils.h"

#include "base/output_file.h"
#include "base/path_utils.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace chenglan {

namespace fs = std::filesystem;

fs::path fs_path(std::string_view utf8) {
    std::u8string text(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size());
    return fs::path(text);
}

std::string utf8_path(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool exists_entry(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    std::error_code ec;
    fs::file_status st = fs::symlink_status(fs_path(path), ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

bool is_dir(std::string_view path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(fs_path(path), ec);
}

bool is_regular_file(std::string_view path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(fs_path(path), ec);
}

std::string read_file(std::string_view path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    if (!in) {
        throw std::runtime_error(std::string(std::strerror(errno)) + ": " + std::string(path));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::runtime_error(std::string(std::strerror(errno)) + ": " + std::string(path));
    }
    return bytes;
}

void write_file_atomic(std::string_view path, std::string_view bytes) {
    OutputFile file{std::string(path)};
    file.write(bytes.data(), bytes.size());
    file.commit_replacing();
}

TempDir::TempDir(std::string_view prefix) {
    // g_dir_make_tmp creates the folder with mode 0700 in the system's temporary folder.
    std::string tmpl = std::string(prefix) + "XXXXXX";
    GError* error = nullptr;
    gchar* made = g_dir_make_tmp(tmpl.c_str(), &error);
    if (made == nullptr) {
        std::string message = error ? error->message : "无法创建临时目录";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    gchar* utf8 = g_filename_to_utf8(made, -1, nullptr, nullptr, nullptr);
    path_ = utf8 ? utf8 : made;
    g_free(utf8);
    g_free(made);
}

TempDir::~TempDir() {
    remove_tree(path_);
}

bool walk_files(const std::string& root, const std::function<bool()>& stopped,
                const std::function<void(const std::string& path, const std::string& name)>& on_file) {
    // An explicit stack instead of recursion: deep trees must not exhaust the thread's stack.
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        if (stopped && stopped()) {
            return false;
        }
        std::string folder = std::move(pending.back());
        pending.pop_back();
        std::vector<std::string> subfolders;
        std::error_code ec;
        fs::directory_iterator it(fs_path(folder), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code kind_ec;
            std::string name = utf8_path(it->path().filename());
            std::string path = paths::join(folder, name);
            if (it->is_directory(kind_ec)) {
                if (!it->is_symlink(kind_ec)) {
                    subfolders.push_back(std::move(path));
                }
            } else {
                on_file(path, name);
            }
        }
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    return true;
}

void remove_tree(std::string_view path) noexcept {
    try {
        std::error_code ec;
        fs::remove_all(fs_path(path), ec);
    } catch (...) {
    }
}

} // namespace chenglan
