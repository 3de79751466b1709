/*
 * Reads a list of paths from a file or standard input, split at newlines or NUL bytes. The read
 * loop hands fixed-size chunks to a reader that carries an unfinished entry over to the next
 * chunk. Limits on the whole list and on each entry are checked before bytes are stored, so
 * oversized input is refused without being held in memory.
 */
#include "cli/path_list.h"

#include "base/error_text.h"
#include "base/fs_utils.h"
#include "cli/arguments.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace chenglan::cli {

namespace {

constexpr std::size_t CHUNK_BYTES = 64 * 1024;

class ListReader {
public:
    ListReader(const std::string& source, bool nul_separated)
        : name_(source == "-" ? std::string("标准输入") : source), nul_separated_(nul_separated) {}

    // One chunk of the list; ends the current entry at each separator.
    void take(const char* data, std::size_t size) {
        total_ += size;
        if (total_ > MAX_PATH_LIST_BYTES) {
            throw RefusedStart("文件列表过大：" + name_ + " 超过 " +
                               std::to_string(MAX_PATH_LIST_BYTES >> 20) +
                               " MB，未读入。请分成几批，或直接给出文件夹。");
        }
        const char separator = nul_separated_ ? '\0' : '\n';
        // Without a separator in the rest, the piece stays in entry_ for the next chunk: "a\nb"
        // followed by "c\n" gives "a" and "bc".
        for (const char* end = data + size; data < end;) {
            const char* stop = static_cast<const char*>(std::memchr(data, separator, end - data));
            const char* piece_end = stop != nullptr ? stop : end;
            append(data, static_cast<std::size_t>(piece_end - data));
            if (stop == nullptr) {
                break;
            }
            finish_entry();
            data = stop + 1;
        }
    }

    // Closes a last entry that has no separator after it; after a trailing separator that entry is
    // empty and is dropped. Moves the paths out, so call it once, at the end.
    std::vector<std::string> finish() {
        finish_entry();
        return std::move(paths_);
    }

private:
    std::string name_;
    bool nul_separated_;
    std::size_t total_ = 0;
    // Counts from 1 and includes empty entries, so the number in an error matches the line in the
    // list.
    std::size_t entry_number_ = 1;
    std::string entry_;
    std::vector<std::string> paths_;

    std::string where() const {
        return "文件列表 " + name_ + " 的第 " + std::to_string(entry_number_) +
               (nul_separated_ ? " 项" : " 行");
    }

    void append(const char* data, std::size_t size) {
        if (!nul_separated_ && std::memchr(data, '\0', size) != nullptr) {
            throw RefusedStart(where() +
                               "含有 NUL 字符，不是每行一个路径的文本（NUL 分隔的列表要加 --null）。");
        }
        // One byte more than a path may have: a CR before the line end is dropped afterwards.
        if (entry_.size() + size > max_path_bytes() + 1) {
            throw RefusedStart(where() + "超过系统允许的路径长度（" + std::to_string(max_path_bytes()) +
                               " 字节）。");
        }
        entry_.append(data, size);
    }

    void finish_entry() {
        // The CR goes before the length check, so a path of exactly the maximum length passes with
        // a CRLF ending. In NUL mode a CR is part of the name and stays.
        if (!nul_separated_ && entry_.ends_with('\r')) {
            entry_.pop_back();
        }
        if (entry_.size() > max_path_bytes()) {
            throw RefusedStart(where() + "超过系统允许的路径长度（" + std::to_string(max_path_bytes()) +
                               " 字节）。");
        }
        if (!entry_.empty()) {
            paths_.push_back(std::move(entry_));
        }
        // A moved-from string has no guaranteed content, so it is cleared before the next entry.
        entry_.clear();
        ++entry_number_;
    }
};

} // namespace

// PATH_MAX counts the terminating NUL, hence one less.
std::size_t max_path_bytes() {
    return PATH_MAX - 1;
}

std::vector<std::string> read_path_list(const std::string& source, bool nul_separated) {
    ListReader reader(source, nul_separated);
    // A plain descriptor, not InputFile: the list may well come through a pipe ("<(find ...)").
    const int fd = source == "-" ? 0 : open(fs_path(source).c_str(), O_RDONLY | O_CLOEXEC);
    auto refuse = [&](int error) {
        return RefusedStart("无法读取文件列表：" + (source == "-" ? std::string("标准输入") : source) + "（" +
                            system_error_text(error) + "）");
    };
    if (fd < 0) {
        throw refuse(errno);
    }
    // Closes the descriptor on return and when the reader throws; descriptor 0, standard input, is
    // left open.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd > 0) {
                close(fd);
            }
        }
    } closer{fd};
    std::string chunk(CHUNK_BYTES, '\0');
    for (;;) {
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw refuse(errno);
        }
        if (got == 0) {
            return reader.finish();
        }
        reader.take(chunk.data(), static_cast<std::size_t>(got));
    }
}

} // namespace chenglan::cli
