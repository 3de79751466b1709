// Writing a new output file so that its final name only ever holds a whole, checked file and never takes
// the place of an entry that exists.
//
// The file is written unnamed where the file system has unnamed files (O_TMPFILE on Linux), else under a
// short hidden temporary name of fixed length beside the target (leftovers.h), so that any name the
// target may legally have still fits. It gets its name at the end with an operation that refuses an
// existing name (linkat, renameat2 without replacing, link, MoveFileEx without replacing); a name taken
// meanwhile makes it take the next one from the caller.
//
// Some file systems have none of these (exFAT and FAT32 through the kernel or FUSE, many SMB mounts):
// there the name is looked at, then taken with a plain rename, and a name is never reserved by creating
// it first (an empty or placeholder file under the final name would outlive a kill -9). Instead the look
// and the rename happen under an exclusive flock on the output folder, which every process of this
// program takes for that step on such a file system: no two of them on one machine can both find a name
// free, and the lock dies with its process. The file under its temporary name is locked by its writer
// too, so that the next run into the folder can remove the temporaries of dead runs and only those.
// Where even the folder cannot be locked, the output fails rather than risk replacing a file. Between
// machines writing one folder of such a file system, only the instant of the rename is left open.
#pragma once

#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/leftovers.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace chenglan {

// Given a name that turned out to be taken at the moment of naming, the next name to try.
using NextName = std::function<std::string(const std::string& taken)>;

// An output that could not be written. what() names the output (never a temporary file) and the cause;
// a full disk says so.
class OutputError : public ItemError {
public:
    OutputError(const std::string& output, int error_number);
    int error_number() const { return error_number_; }

private:
    int error_number_;
};

// The cause of a failed write in words for an item's message: "磁盘空间不足" for a full disk or quota.
std::string write_failure_cause(int error_number);

class OutputFile {
public:
    enum class Kind {
        Automatic,     // unnamed where the file system allows it, else a temporary name
        TemporaryName, // always the temporary name (what other file systems get)
    };

    // A new empty file in the folder of `target`, readable and writable. Throws OutputError.
    explicit OutputFile(std::string target, Kind kind = Kind::Automatic);
    ~OutputFile(); // an uncommitted file is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The path the file is meant to get; messages speak of it.
    const std::string& target() const { return target_; }
    bool unnamed() const { return unnamed_; }

    // Writes all of `data` at the current position; throws OutputError.
    void write(const void* data, std::size_t size);
    // The same for callbacks that must not throw: records the first failure and returns false.
    bool try_write(const void* data, std::size_t size) noexcept;
    // read(2) and lseek(2) on the file, for writers that read back what they wrote; failures recorded.
    std::int64_t try_read(void* buffer, std::size_t size) noexcept;
    std::int64_t try_seek(std::int64_t offset, int whence) noexcept;
    // True once a write, read or seek failed.
    bool failed() const { return error_number_ != 0; }
    // Throws the recorded failure as OutputError.
    void check() const;
    // Flushes the file to the disk (fsync) and checks that nothing failed before; throws OutputError.
    void sync();
    // Asks the system to start writing what has been written so far to the disk without waiting for it,
    // so that work done before sync() overlaps the disk's. Promises nothing: sync() still decides.
    void start_writeback() noexcept;
    // The descriptor, for reading the file back (positioned wherever the last operation left it).
    int descriptor() const { return fd_; }
    // The file's size as the file system reports it; throws OutputError.
    std::uint64_t size() const;
    // The modification time the file is to have under its name (another file's, say): set on the
    // descriptor after the last write and sync, just before naming. Without it the file has the time of
    // its writing.
    void set_modified_time(const FileTime& time) { modified_time_ = time; }

    // Syncs, then gives the file the name `name` (target() when empty), or, when that is taken at that
    // moment, the next name `next_name` offers (by default the first free "{stem} ({n}){ext}"). Never
    // replaces anything. Returns the path taken; the file is closed. Throws OutputError.
    std::string commit(const NextName& next_name = {}, std::string name = {});
    // Syncs, then puts the file in the place of target(), replacing whatever is there in one step (for
    // files that are meant to be rewritten, such as a run's error report). Throws OutputError.
    void commit_replacing();
    // Removes the file (if not committed) and closes it; never fails.
    void discard() noexcept;

private:
    std::string target_;
    std::string temporary_; // native path of the temporary name; empty for an unnamed file
    int fd_ = -1;
    bool unnamed_ = false;
    bool synced_ = false;
    int error_number_ = 0;
    std::optional<FileTime> modified_time_;
    int lock_fd_ = -1; // keeps the temporary's lock from the close until it is named
    int slot_ = -1;    // its entry for remove_output_temporaries_now

    void apply_modified_time(); // throws OutputError
    void set_temporary(std::string native_path);
    void clear_temporary() noexcept;
    void keep_lock_past_close();
    void release_lock() noexcept;
    // Closes the descriptor; when that fails the file is removed and OutputError names `name`.
    void close_or_discard(const std::string& name);
};

// The system calls through which OutputFile writes, syncs, closes, locks and names its file. Tests replace
// one to make it fail as a full disk, a failing device or a file system without links would, without
// privileges; everything else uses the system's own.
struct OutputSystemCalls {
    int (*open)(const char* path, int flags, unsigned mode);
    long (*write)(int fd, const void* data, std::size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
    int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
    int (*link)(const char* from, const char* to);
    int (*rename)(const char* from, const char* to); // also the plain rename of a file system without links
    int (*flock)(int fd, int operation);
};
// The calls in use; the system's own unless a test put others in their place.
OutputSystemCalls& output_system_calls();
// The system's own calls, for a test to put back.
OutputSystemCalls system_output_calls();

// Gives the existing file `from` the name `wanted` without replacing anything: when `wanted` is taken the
// next name from `next_name` is tried (by default the first free "{stem} ({n}){ext}"). Returns the path
// taken. Throws OutputError; with error number EXDEV when `from` lies on another volume.
std::string rename_without_replacing(const std::string& from, const std::string& wanted,
                                     const NextName& next_name = {});

} // namespace chenglan
