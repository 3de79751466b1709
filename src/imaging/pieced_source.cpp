/*
 * Presents ranges of an open file and byte strings in memory to libvips as one seekable stream. A
 * state object holds the pieces and one position counted over all of them joined, and its lifetime
 * is tied to a custom source. Two callbacks pass libvips' reads and seeks to that state, so a seek
 * decides which piece the next read comes from.
 */
#include "imaging/pieced_source.h"

#include "base/error_text.h"
#include "base/fs_utils.h"
#include "base/job_types.h"
#include "imaging/gobject_ptr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace chenglan {

namespace {

struct PiecedFile {
    int fd = -1;
    std::vector<SourcePiece> pieces;
    std::uint64_t size = 0;
    std::uint64_t position = 0;

    ~PiecedFile() {
        if (fd >= 0) {
#ifdef _WIN32
            _close(fd);
#else
            close(fd);
#endif
        }
    }

    // Reads from the piece that holds `position`, at most to its end.
    gint64 read(void* buffer, std::uint64_t length) {
        std::uint64_t start = 0;
        for (const SourcePiece& piece : pieces) {
            // With lengths 10 and 5, position 12 skips the first piece and lands 2 bytes into the
            // second, where at most 3 bytes remain. An empty piece is passed over.
            if (position >= start + piece.length) {
                start += piece.length;
                continue;
            }
            const std::uint64_t within = position - start;
            const std::uint64_t n = std::min(length, piece.length - within);
            if (piece.from_memory) {
                std::memcpy(buffer, piece.bytes.data() + within, n);
                position += n;
                return static_cast<gint64>(n);
            }
            std::string got;
            try {
                got = read_descriptor_at(fd, piece.offset + within, static_cast<std::size_t>(n));
            } catch (const ItemError&) {
                // The call comes from C code in libvips, which an exception must not cross.
                return -1;
            }
            std::memcpy(buffer, got.data(), got.size());
            position += got.size();
            return static_cast<gint64>(got.size());
        }
        // Past the last piece, 0 tells libvips that the data has ended; seek allows such a
        // position.
        return 0;
    }

    gint64 seek(gint64 offset, int whence) {
        const auto base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? static_cast<gint64>(position)
                                               : static_cast<gint64>(size);
        // Counted from the end, offset -5 in 15 bytes gives 10. A negative target leaves the
        // position as it was.
        const gint64 target = base + offset;
        if (target < 0) {
            return -1;
        }
        position = static_cast<std::uint64_t>(target);
        return target;
    }
};

gint64 pieced_read(VipsSourceCustom*, void* buffer, gint64 length, gpointer file) {
    // Tested before the cast, which would turn a negative length into a huge one.
    return length <= 0 ? 0 : static_cast<PiecedFile*>(file)->read(buffer, static_cast<std::uint64_t>(length));
}

gint64 pieced_seek(VipsSourceCustom*, gint64 offset, int whence, gpointer file) {
    return static_cast<PiecedFile*>(file)->seek(offset, whence);
}

void free_pieced(gpointer file) {
    delete static_cast<PiecedFile*>(file);
}

} // namespace

vips::VSource pieced_source(int fd, std::vector<SourcePiece> pieces) {
    auto file = std::make_unique<PiecedFile>();
    file->fd = duplicate_descriptor(fd);
    if (file->fd < 0) {
        throw ItemError("无法读取文件：" + system_error_text(errno));
    }
    for (const SourcePiece& piece : pieces) {
        file->size += piece.length;
    }
    file->pieces = std::move(pieces);
    GObjectPtr<VipsSourceCustom> custom(vips_source_custom_new());
    PiecedFile* state = file.release();
    // From here the source owns the state and frees it when it is destroyed, so the pointer given
    // to the callbacks lives as long as the source.
    g_object_set_data_full(G_OBJECT(custom.get()), "chenglan-pieces", state, free_pieced);
    g_signal_connect(custom.get(), "read", G_CALLBACK(pieced_read), state);
    g_signal_connect(custom.get(), "seek", G_CALLBACK(pieced_seek), state);
    return vips::VSource(VIPS_SOURCE(custom.release())); // the source takes our reference
}

} // namespace chenglan
