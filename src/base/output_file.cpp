#include "base/output_file.h"
#include "base/error_text.h"

#include "base/fs_utils.h"
#include "base/leftovers.h"
#include "base/paths.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chenglan {

OutputSystemCalls system_output_calls() {
    OutputSystemCalls calls{};
    calls.open = [](const char* path, int flags, unsigned mode) {
        return ::open(path, flags, static_cast<mode_t>(mode));
    };
    calls.write = [](int fd, const void* data, std::size_t size) {
        return static_cast<long>(::write(fd, data, size));
    };
    calls.fsync = ::fsync;
    calls.close = ::close;
    calls.linkat = ::linkat;
    calls.renameat2 = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
#ifdef RENAME_NOREPLACE
        return ::renameat2(from_dir, from, to_dir, to, flags);
#else
        (void)from_dir, (void)from, (void)to_dir, (void)to, (void)flags;
        errno = ENOSYS;
        return -1;
#endif
    };
    calls.link = ::link;
    calls.rename = ::rename;
    calls.flock = ::flock;
    return calls;
}

OutputSystemCalls& output_system_calls() {
    static OutputSystemCalls calls = system_output_calls();
    return calls;
}

namespace {

namespace fs = std::filesystem;

OutputSystemCalls& sys() {
    return output_system_calls();
}

// More tries than any sane folder needs; a chooser that keeps offering taken names ends here.
constexpr int MAX_NAMING_TRIES = 1000000;

std::string native(const std::string& utf8) {
    return fs_path(utf8).native();
}

std::string temporary_name() {
    return output_temporary_name();
}

// The default choice after a taken name: the first free numbered variant of the first wish.
NextName numbered_after(const std::string& wanted) {
    auto names = std::make_shared<FreeNames>();
    return [names, wanted](const std::string&) {
        // The wish itself has just been found taken.
        return names->next(wanted,
                           [&wanted](const std::string& p) { return p == wanted || exists_entry(p); });
    };
}

enum class Placed { Done, Taken, Unsupported };

// Locks a new temporary file for as long as any descriptor of it is open, so that another run's sweep
// leaves it alone. False when a sweep got to it between its creation and now: that sweep removes it.
bool lock_new_temporary(int fd, const std::string& path) {
    if (sys().flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Any other failure: a file system without locks, where no sweep can lock it either.
        return errno != EWOULDBLOCK && errno != EAGAIN;
    }
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// The exclusive lock on a folder under which a name is looked at and taken where the file system cannot
// refuse an existing name itself. Every process of ours on this machine takes it for that step alone.
class FolderNamingLock {
public:
    explicit FolderNamingLock(const std::string& name) {
        const fs::path folder = fs_path(name).parent_path();
        fd_ = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            throw OutputError(name, errno);
        }
        int result = 0;
        do {
            result = sys().flock(fd_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            close(fd_);
            // Without the lock a rename could replace another run's file: the output fails instead.
            throw OutputError(name, ENOLCK);
        }
    }
    ~FolderNamingLock() { close(fd_); }
    FolderNamingLock(const FolderNamingLock&) = delete;
    FolderNamingLock& operator=(const FolderNamingLock&) = delete;

private:
    int fd_ = -1;
};

// Whether nothing at all has the name `name` (a broken link counts as something).
bool name_is_free(const std::string& name) {
    struct stat st {};
    if (lstat(native(name).c_str(), &st) == 0) {
        return false;
    }
    if (errno != ENOENT) {
        throw OutputError(name, errno);
    }
    return true;
}

// One try at naming `from` as `to` without replacing. Sets errno when it returns Unsupported or throws.
Placed place_once(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (sys().renameat2(AT_FDCWD, native(from).c_str(), AT_FDCWD, native(to).c_str(), RENAME_NOREPLACE) ==
        0) {
        return Placed::Done;
    }
    if (errno == EEXIST) {
        return Placed::Taken;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP) {
        throw OutputError(to, errno);
    }
#endif
    // No atomic rename without replacing here: a hard link refuses an existing name just as well.
    if (sys().link(native(from).c_str(), native(to).c_str()) == 0) {
        if (unlink(native(from).c_str()) != 0) {
            // Two names for one file: the new one goes again, so that no stray name stays behind.
            const int error = errno;
            unlink(native(to).c_str());
            throw OutputError(to, error);
        }
        return Placed::Done;
    }
    if (errno == EEXIST) {
        return Placed::Taken;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS && errno != EMLINK) {
        throw OutputError(to, errno);
    }
    return Placed::Unsupported;
}

} // namespace

std::string write_failure_cause(int error_number) {
    switch (error_number) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return "磁盘空间不足";
    case EFBIG:
        return "文件超过了文件系统允许的大小";
    case EACCES:
    case EPERM:
        return "没有写入权限";
    case EROFS:
        return "文件系统是只读的";
    case ENAMETOOLONG:
        return "文件名过长";
    case ENOENT:
        return "输出文件夹不存在";
    case EIO:
        return "磁盘读写错误";
    case ENOLCK:
        return "所在文件系统既不能不覆盖地命名文件，也不能加锁，无法保证不覆盖已有文件";
    default:
        return system_error_text(error_number);
    }
}

OutputError::OutputError(const std::string& output, int error_number)
    : ItemError("无法写入“" + output + "”：" + write_failure_cause(error_number)),
      error_number_(error_number) {}

OutputFile::OutputFile(std::string target, Kind kind) : target_(std::move(target)) {
    const fs::path folder = fs_path(target_).parent_path();
#ifdef O_TMPFILE
    if (kind == Kind::Automatic) {
        fd_ = sys().open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        unnamed_ = fd_ >= 0;
        // Any failure here (an old kernel or a file system without unnamed files) leaves the named way
        // below, which reports its own errors.
    }
#endif
    if (fd_ < 0) {
        // Named temporaries are left behind by runs that were killed: the first of a run here clears them.
        remove_dead_output_temporaries(folder.empty() ? std::string(".") : folder.native());
    }
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const std::string candidate = (folder / temporary_name()).native();
        const int fd = sys().open(candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            throw OutputError(target_, errno);
        }
        if (fd >= 0 && !lock_new_temporary(fd, candidate)) {
            sys().close(fd);
            continue;
        }
        fd_ = fd;
        if (fd_ >= 0) {
            set_temporary(candidate);
        }
    }
    if (fd_ < 0) {
        throw OutputError(target_, EEXIST);
    }
}

void OutputFile::set_temporary(std::string native_path) {
    temporary_ = std::move(native_path);
    slot_ = register_output_temporary(temporary_);
}

void OutputFile::clear_temporary() noexcept {
    unregister_output_temporary(slot_);
    slot_ = -1;
    temporary_.clear();
}

// The lock of a named temporary lives as long as a descriptor of it: a duplicate keeps it while the file
// is closed (so that the close is checked before naming) and named.
void OutputFile::keep_lock_past_close() {
    if (lock_fd_ < 0 && fd_ >= 0) {
        lock_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (lock_fd_ < 0) {
            error_number_ = errno;
            check();
        }
    }
}

void OutputFile::release_lock() noexcept {
    if (lock_fd_ >= 0) {
        close(lock_fd_);
        lock_fd_ = -1;
    }
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::try_write(const void* data, std::size_t size) noexcept {
    if (error_number_ != 0 || fd_ < 0) {
        error_number_ = error_number_ != 0 ? error_number_ : EBADF;
        return false;
    }
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const long written = sys().write(fd_, at, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_number_ = errno;
            return false;
        }
        if (written == 0) {
            error_number_ = ENOSPC; // nothing accepted and no reason given: the device took no more
            return false;
        }
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    synced_ = false;
    return true;
}

void OutputFile::write(const void* data, std::size_t size) {
    if (!try_write(data, size)) {
        check();
    }
}

std::int64_t OutputFile::try_read(void* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && error_number_ == 0) {
            error_number_ = errno;
        }
        return got;
    }
}

std::int64_t OutputFile::try_seek(std::int64_t offset, int whence) noexcept {
    const std::int64_t at = lseek(fd_, static_cast<off_t>(offset), whence);
    if (at < 0 && error_number_ == 0) {
        error_number_ = errno;
    }
    return at;
}

void OutputFile::check() const {
    if (error_number_ != 0) {
        throw OutputError(target_, error_number_);
    }
}

void OutputFile::sync() {
    check();
    if (synced_) {
        return;
    }
    int result = 0;
    do {
        result = sys().fsync(fd_);
    } while (result != 0 && errno == EINTR);
    // A file system that cannot sync (EINVAL) has nothing buffered that could fail later.
    if (result != 0 && errno == EINVAL) {
        result = 0;
    }
    if (result != 0) {
        error_number_ = errno;
        check();
    }
    synced_ = true;
}

void OutputFile::close_or_discard(const std::string& name) {
    const int fd = fd_;
    fd_ = -1;
    const int closed = sys().close(fd);
    if (closed != 0 && errno != EINTR) {
        error_number_ = errno;
        discard();
        throw OutputError(name, error_number_);
    }
}

void OutputFile::start_writeback() noexcept {
#if defined(SYNC_FILE_RANGE_WRITE)
    if (fd_ >= 0 && error_number_ == 0 && !synced_) {
        sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); // a failure shows again at sync()
    }
#endif
}

std::uint64_t OutputFile::size() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        throw OutputError(target_, errno);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

void OutputFile::apply_modified_time() {
    if (!modified_time_) {
        return;
    }
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(modified_time_->seconds), static_cast<long>(modified_time_->nanoseconds)}};
    if (futimens(fd_, times) != 0) {
        error_number_ = errno;
        check();
    }
}

std::string OutputFile::commit(const NextName& next_name, std::string name) {
    sync();
    apply_modified_time();
    if (name.empty()) {
        name = target_;
    }
    const NextName next = next_name ? next_name : numbered_after(name);
    if (unnamed_) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; attempt < MAX_NAMING_TRIES; ++attempt) {
            // Through /proc any process may link its unnamed file; AT_EMPTY_PATH needs a privilege.
            int result =
                sys().linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, native(name).c_str(), AT_SYMLINK_FOLLOW);
            if (result != 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
                result = sys().linkat(fd_, "", AT_FDCWD, native(name).c_str(), AT_EMPTY_PATH);
            }
            if (result == 0) {
                const int fd = fd_;
                fd_ = -1;
                if (sys().close(fd) != 0 && errno != EINTR) {
                    const int error = errno;
                    unlink(native(name).c_str());
                    throw OutputError(name, error);
                }
                return name;
            }
            if (errno != EEXIST) {
                throw OutputError(name, errno);
            }
            name = next(name);
        }
        throw OutputError(name, EEXIST);
    }
    keep_lock_past_close();
    close_or_discard(name);
    try {
        std::string from = temporary_;
        from = utf8_path(fs::path(temporary_));
        name = rename_without_replacing(from, name, next);
    } catch (...) {
        discard();
        throw;
    }
    clear_temporary();
    release_lock();
    return name;
}

void OutputFile::commit_replacing() {
    sync();
    apply_modified_time();
    if (unnamed_) {
        // An unnamed file cannot take an existing name: it gets a temporary one first, then the rename.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        const fs::path folder = fs_path(target_).parent_path();
        // Locked before it has a name, so that no sweep can take it for a dead run's.
        sys().flock(fd_, LOCK_EX | LOCK_NB);
        for (int attempt = 0; attempt < 100 && temporary_.empty(); ++attempt) {
            std::string candidate = (folder / temporary_name()).native();
            if (sys().linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                set_temporary(candidate);
            } else if (errno != EEXIST) {
                throw OutputError(target_, errno);
            }
        }
        if (temporary_.empty()) {
            throw OutputError(target_, EEXIST);
        }
        unnamed_ = false;
    }
    keep_lock_past_close();
    close_or_discard(target_);
    const bool moved = sys().rename(temporary_.c_str(), native(target_).c_str()) == 0;
    const int error = moved ? 0 : errno;
    if (!moved) {
        discard();
        throw OutputError(target_, error);
    }
    clear_temporary();
    release_lock();
}

void OutputFile::discard() noexcept {
    // Removed while still locked: a sweep never sees it unlocked under its name.
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    clear_temporary();
    release_lock();
}

std::string rename_without_replacing(const std::string& from, const std::string& wanted,
                                     const NextName& next_name) {
    const NextName next = next_name ? next_name : numbered_after(wanted);
    std::string name = wanted;
    for (int attempt = 0; attempt < MAX_NAMING_TRIES; ++attempt) {
        switch (place_once(from, name)) {
        case Placed::Done:
            return name;
        case Placed::Taken:
            name = next(name);
            continue;
        case Placed::Unsupported:
            break;
        }
        // A file system with neither (exFAT, FAT32, some SMB mounts): look, then rename, with the folder
        // locked against our other processes and threads doing the same (and only for that: the next
        // name is chosen outside it).
        {
            FolderNamingLock lock(name);
            if (name_is_free(name)) {
                if (sys().rename(native(from).c_str(), native(name).c_str()) != 0) {
                    throw OutputError(name, errno);
                }
                return name;
            }
        }
        name = next(name);
    }
    throw OutputError(name, EEXIST);
}

} // namespace chenglan
