// File system access from UTF-8 path text, temporary folders and atomic writes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace chenglan {

// std::filesystem paths built from UTF-8, so that non-ASCII names work on every platform.
std::filesystem::path fs_path(std::string_view utf8);
std::string utf8_path(const std::filesystem::path& path);

bool exists_entry(std::string_view path); // anything at all, a broken link included; errors count as absent
bool is_dir(std::string_view path);       // a folder or a link to one
bool is_regular_file(std::string_view path);

// Whole file as bytes; throws std::runtime_error with the system's message on failure.
std::string read_file(std::string_view path);
// Replaces the file at `path` by `bytes` in one step: written unnamed (or under a short temporary name)
// beside it, every write and the sync checked, then renamed over it, so that `path` never holds half a
// file. Throws OutputError (a std::runtime_error) naming `path`.
void write_file_atomic(std::string_view path, std::string_view bytes);

// A private (0700) folder in the system's temporary folder whose name starts with `prefix`;
// removed with its contents when the object is destroyed.
class TempDir {
public:
    explicit TempDir(std::string_view prefix); // throws std::runtime_error on failure
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Walks a folder tree top-down and depth first: each folder's files in the order the file system lists
// them, then its subfolders in that order, each wholly before the next. Links to folders are not entered
// (and are not files); folders that cannot be read are passed over. `stopped` is asked before each folder;
// when it answers true the walk ends and walk_files returns false.
bool walk_files(const std::string& root, const std::function<bool()>& stopped,
                const std::function<void(const std::string& path, const std::string& name)>& on_file);

// Removes a folder tree; errors are ignored.
void remove_tree(std::string_view path) noexcept;

} // namespace chenglan
