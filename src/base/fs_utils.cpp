/*
 * Wraps POSIX calls and std::filesystem for callers who hold paths as UTF-8 text. Reading goes
 * through InputFile, which checks the opened descriptor and then uses a pread loop; writing hands
 * the bytes to OutputFile, which replaces the target on commit. Temporary folders are tracked
 * twice: by their TempDir object, and in a fixed table of atomic slots that remove_temp_dirs_now
 * can read from a signal handler. Code that touches that table must keep the slot order of claim,
 * fill, publish.
 */
#include "base/fs_utils.h"

#include "base/leftovers.h"
#include "base/output_file.h"
#include "base/paths.h"

#include "base/job_types.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace chenglan {

namespace fs = std::filesystem;

// The char8_t constructor tells std::filesystem that the bytes are UTF-8; plain char would be
// taken in the platform's native narrow encoding.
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
    // symlink_status looks at the link itself; status would follow a broken link and report
    // not_found.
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

namespace {

std::string system_message(int error) {
    return std::generic_category().message(error);
}

} // namespace

InputFile::InputFile(std::string_view path) : path_(path) {
    // O_NONBLOCK: opening a named pipe with no writer would otherwise wait for one forever.
    fd_ = ::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        throw ItemError("无法打开文件：" + system_message(errno));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // Saved first, because close may overwrite errno. A constructor that throws never gets its
        // destructor run, so both refusals below close the descriptor themselves.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw ItemError("无法读取文件：" + system_message(error));
    }
    // A folder also opens with O_RDONLY, so it is refused here as well.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw ItemError(NOT_A_REGULAR_FILE);
    }
    // Reads of a regular file never wait anyway; the flag goes so that whoever reads it sees a plain file.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string InputFile::read_at(std::uint64_t offset, std::size_t length) const {
    return read_descriptor_at(fd_, offset, length);
}

// F_DUPFD_CLOEXEC sets close-on-exec in the same step as the copy, leaving no moment in which a
// program started by another thread could inherit it. The duplicate shares its file position with
// `fd`.
int duplicate_descriptor(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Loops because pread may return less than asked. With 100 bytes wanted from offset 50 of a
// 120-byte file, the first call gives 70, the second asks for 30 at offset 120 and gets 0, and the
// string is cut to 70.
std::string read_descriptor_at(int fd, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ItemError("无法读取文件：" + system_message(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Asks for the size seen at opening: bytes appended since are left out, and a file that has shrunk
// gives a shorter string.
std::string InputFile::read_all() const {
    return read_at(0, static_cast<std::size_t>(size_));
}

std::optional<FileTime> modification_time(std::string_view path) {
    struct stat st {};
    if (path.empty() || ::stat(std::string(path).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Climbs from the wanted path to the nearest entry that exists. For /srv/a/b with only /srv
// present, b and a are not found, and /srv decides through its write and search permission.
std::error_code folder_creatable(std::string_view path) {
    std::error_code ec;
    // Made absolute so that the climb has parents to go through; a bare relative name has an empty
    // parent path.
    fs::path at = fs::absolute(fs_path(path), ec);
    if (ec) {
        return ec;
    }
    const fs::path wanted = at;
    for (;;) {
        fs::file_status st = fs::status(at, ec);
        if (st.type() == fs::file_type::directory) {
            // A folder that already exists needs no creating, so its permissions are not asked.
            if (at == wanted) {
                return {};
            }
            // The first folder to be made goes into this one.
            if (::access(at.c_str(), W_OK | X_OK) != 0) {
                return {errno, std::generic_category()};
            }
            return {};
        }
        if (st.type() != fs::file_type::not_found) {
            return ec ? ec : std::make_error_code(std::errc::not_a_directory);
        }
        std::error_code link_ec;
        // status follows links and calls a broken one not_found, so the link itself has to be
        // looked at before climbing past it.
        if (fs::symlink_status(at, link_ec).type() == fs::file_type::symlink) {
            return std::make_error_code(std::errc::file_exists); // a broken link stands in the way
        }
        // The root has no relative part; stopping there keeps the loop finite.
        if (!at.has_relative_path() || at.parent_path() == at) {
            return std::make_error_code(std::errc::no_such_file_or_directory);
        }
        at = at.parent_path();
    }
}

// ItemError texts from InputFile do not name the file, so the path is added here and the error
// leaves as a std::runtime_error.
std::string read_file(std::string_view path) {
    try {
        return InputFile(path).read_all();
    } catch (const ItemError& e) {
        throw std::runtime_error(std::string(e.what()) + ": " + std::string(path));
    }
}

void write_file_atomic(std::string_view path, std::string_view bytes) {
    OutputFile file{std::string(path)};
    file.write(bytes.data(), bytes.size());
    file.commit_replacing();
}

namespace {

// The live temporary folders, for remove_temp_dirs_now. A slot is claimed (1), filled, then published (2);
// a signal handler reads published slots only.
constexpr int MAX_TEMP_DIRS = 256;
constexpr std::size_t TEMP_PATH_BYTES = 4096;
std::atomic<int> g_temp_state[MAX_TEMP_DIRS];
char g_temp_paths[MAX_TEMP_DIRS][TEMP_PATH_BYTES];

// Returns the slot index, or -1 when the path does not fit or all slots are taken. The terminating
// NUL needs a byte too, so 4095 bytes is the longest path accepted.
int register_temp_dir(const std::string& native_path) {
    if (native_path.size() >= TEMP_PATH_BYTES) {
        return -1;
    }
    for (int i = 0; i < MAX_TEMP_DIRS; ++i) {
        // Reset for each slot, since a failed exchange overwrites `expected` with the value it
        // found.
        int expected = 0;
        if (g_temp_state[i].compare_exchange_strong(expected, 1)) {
            std::memcpy(g_temp_paths[i], native_path.c_str(), native_path.size() + 1);
            // Stored after the copy, so whoever reads 2 also sees the whole path.
            g_temp_state[i].store(2);
            return i;
        }
    }
    return -1; // removed by its destructor only
}

} // namespace

void remove_temp_dirs_now() noexcept {
    for (int i = 0; i < MAX_TEMP_DIRS; ++i) {
        if (g_temp_state[i].load() != 2) {
            continue;
        }
        const char* path = g_temp_paths[i];
        const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            // getdents64 rather than readdir: nothing here may allocate.
            alignas(8) char buffer[8192];
            for (;;) {
                const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                // Entries vary in length, so d_reclen leads to the next one; `at` moves on before
                // the continue below can skip "." and "..".
                for (long at = 0; at < got;) {
                    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                    at += entry->d_reclen;
                    const char* name = entry->d_name;
                    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
                        continue;
                    }
                    // Without a flag unlinkat refuses folders; the second try removes a subfolder
                    // only if it is empty.
                    if (unlinkat(dir, name, 0) != 0) {
                        unlinkat(dir, name, AT_REMOVEDIR);
                    }
                }
            }
            close(dir);
        }
        rmdir(path);
    }
}

TempDir::TempDir(std::string_view prefix) {
    // g_dir_make_tmp creates the folder with mode 0700 in the system's temporary folder. The process id in
    // its name and the lock held on it let the next start remove it if this process dies with it.
    std::string tmpl = process_temp_prefix(prefix) + "XXXXXX";
    GError* error = nullptr;
    gchar* made = g_dir_make_tmp(tmpl.c_str(), &error);
    if (made == nullptr) {
        std::string message = error ? error->message : "无法创建临时目录";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    // path_ is UTF-8 like other paths here, while the slot and open get the native bytes that
    // system calls expect.
    gchar* utf8 = g_filename_to_utf8(made, -1, nullptr, nullptr, nullptr);
    path_ = utf8 ? utf8 : made;
    slot_ = register_temp_dir(made);
    lock_fd_ = open(made, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd_ >= 0) {
        flock(lock_fd_, LOCK_EX | LOCK_NB);
    }
    g_free(utf8);
    g_free(made);
}

TempDir::~TempDir() {
    if (slot_ >= 0) {
        g_temp_state[slot_].store(0);
    }
    // The tree goes before the lock descriptor is closed, so the folder is still marked as owned
    // while it is being emptied.
    remove_tree(path_);
    if (lock_fd_ >= 0) {
        close(lock_fd_);
    }
}

bool walk_files(const std::string& root, const std::function<bool()>& stopped,
                const std::function<void(const std::string& path, const std::string& name)>& on_file,
                const std::function<bool(const std::string& folder)>& skip_folder) {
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
            // Kept apart from `ec`, so that one entry whose kind cannot be read does not end the
            // listing.
            std::error_code kind_ec;
            std::string name = utf8_path(it->path().filename());
            std::string path = paths::join(folder, name);
            if (it->is_directory(kind_ec)) {
                // is_directory follows links; refusing linked folders keeps a link to a parent
                // from making the walk endless.
                if (!it->is_symlink(kind_ec) && !(skip_folder && skip_folder(path))) {
                    subfolders.push_back(std::move(path));
                }
            } else if (it->is_regular_file(kind_ec)) {
                on_file(path, name);
            }
        }
        // Pushed in reverse because the stack is popped from the back: for subfolders a and b, a
        // comes off first, and its own subfolders then lie above b.
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    return true;
}

bool same_entry(std::string_view a, std::string_view b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && fs::equivalent(fs_path(a), fs_path(b), ec) && !ec;
}

void remove_tree(std::string_view path) noexcept {
    // Building the path can throw on lack of memory, which would end the program in a noexcept
    // function.
    try {
        std::error_code ec;
        fs::remove_all(fs_path(path), ec);
    } catch (...) {
    }
}

} // namespace chenglan
