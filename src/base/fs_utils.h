// File system access from UTF-8 path text, temporary folders and atomic writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace chenglan {

// std::filesystem paths built from UTF-8, so that non-ASCII names work on every platform.
std::filesystem::path fs_path(std::string_view utf8);
std::string utf8_path(const std::filesystem::path& path);

bool exists_entry(std::string_view path); // anything at all, a broken link included; errors count as absent
bool is_dir(std::string_view path);       // a folder or a link to one
bool is_regular_file(std::string_view path);

// A file's modification time, to the nanosecond where the file system keeps it.
struct FileTime {
    std::int64_t seconds = 0; // since 1970-01-01 UTC
    std::int64_t nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};
// The modification time of the entry at `path` (links followed); nullopt when it cannot be looked at.
std::optional<FileTime> modification_time(std::string_view path);

// A regular file opened for reading. The open never waits: a named pipe, socket or device at the path is
// refused from the opened descriptor itself, so what is checked is what is read, even when the path
// is swapped for something else meanwhile. Throws ItemError with a message naming what is wrong.
class InputFile {
public:
    explicit InputFile(std::string_view path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    int descriptor() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // Up to `length` bytes from `offset` (fewer at the end of the file); throws on a read error.
    std::string read_at(std::uint64_t offset, std::size_t length) const;
    std::string read_all() const;

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Up to `length` bytes of an open file from `offset` (fewer at the end of the file), leaving the
// descriptor's position alone where the system allows; throws ItemError on a read error.
std::string read_descriptor_at(int fd, std::uint64_t offset, std::size_t length);
// A duplicate of `fd` (not inherited by programs started later); -1 with errno set on failure.
int duplicate_descriptor(int fd);

// The message of an input that is not a regular file.
inline constexpr const char* NOT_A_REGULAR_FILE = "不是普通文件（管道、套接字或设备等），无法读取。";

// Whole file as bytes, through InputFile; throws with the system's message on failure.
std::string read_file(std::string_view path);
// Replaces the file at `path` by `bytes` in one step: written unnamed (or under a short temporary name)
// beside it, every write and the sync checked, then renamed over it, so that `path` never holds half a
// file. Throws OutputError (a std::runtime_error) naming `path`.
void write_file_atomic(std::string_view path, std::string_view bytes);

// A private (0700) folder in the system's temporary folder named "{prefix}{pid}-XXXXXX", `prefix` one of
// PROCESS_TEMP_PREFIXES (leftovers.h); removed with its contents when the object is destroyed, and by the
// next start (remove_leftovers_of_dead_runs) when the process dies first.
class TempDir {
public:
    explicit TempDir(std::string_view prefix); // throws std::runtime_error on failure
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int slot_ = -1;    // its entry for remove_temp_dirs_now
    int lock_fd_ = -1; // held while the folder lives: a live owner's folder is never taken for a leftover
};

// Removes every TempDir alive at this moment with the files directly inside it (a renderer's output, a
// repaired drawing): for a program about to end at once, whose destructors will not run.
// Async-signal-safe.
void remove_temp_dirs_now() noexcept;

// Walks a folder tree top-down and depth first: each folder's regular files (a link to one counts) in the
// order the file system lists them, then its subfolders in that order, each wholly before the next.
// Named pipes, sockets, devices and broken links are not files here; links to folders are not entered;
// folders that cannot be read are passed over, and so is every subfolder for which `skip_folder` answers
// true. `stopped` is asked before each folder; when it answers true the walk ends and walk_files returns
// false.
bool walk_files(const std::string& root, const std::function<bool()>& stopped,
                const std::function<void(const std::string& path, const std::string& name)>& on_file,
                const std::function<bool(const std::string& folder)>& skip_folder = {});

// Whether a folder could be made at `path` (with its parents) without making it: no error when it exists
// or when its nearest existing ancestor is a folder we may write into; otherwise the error creating it
// would meet (not a folder, no permission, no such drive).
std::error_code folder_creatable(std::string_view path);

// The same folder (or file) by identity, not by spelling: links, "..", letter case and mount aliases
// all resolve. False when either cannot be looked at.
bool same_entry(std::string_view a, std::string_view b);

// Removes a folder tree; errors are ignored.
void remove_tree(std::string_view path) noexcept;

} // namespace chenglan
