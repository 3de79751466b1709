#include "imaging/heif_read.h"

#include "base/error_text.h"
#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/text.h"
#include "imaging/gobject_ptr.h"

#include <libheif/heif.h>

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

// The file as the loader reads it: bytes before the metadata box and after it from the file, the mended
// box from memory in between.
struct MendedFile {
    int fd = -1;
    std::uint64_t file_size = 0;
    heif::Mended mended;
    std::uint64_t position = 0;

    ~MendedFile() {
        if (fd >= 0) {
#ifdef _WIN32
            _close(fd);
#else
            close(fd);
#endif
        }
    }
    std::uint64_t size() const {
        return file_size - mended.size + mended.box.size();
    }

    gint64 read(void* buffer, std::uint64_t length) {
        const std::uint64_t box_end = mended.at + mended.box.size();
        length = std::min(length, size() - std::min(position, size()));
        if (length == 0) {
            return 0;
        }
        std::uint64_t n = 0;
        if (position >= mended.at && position < box_end) {
            n = std::min(length, box_end - position);
            std::memcpy(buffer, mended.box.data() + (position - mended.at), n);
        } else {
            const bool before = position < mended.at;
            n = before ? std::min(length, mended.at - position) : length;
            const std::uint64_t in_file = before ? position : position - mended.box.size() + mended.size;
            std::string got;
            try {
                got = read_descriptor_at(fd, in_file, static_cast<std::size_t>(n));
            } catch (const ItemError&) {
                return -1;
            }
            std::memcpy(buffer, got.data(), got.size());
            n = got.size();
        }
        position += n;
        return static_cast<gint64>(n);
    }

    gint64 seek(gint64 offset, int whence) {
        const auto base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? static_cast<gint64>(position)
                                               : static_cast<gint64>(size());
        const gint64 target = base + offset;
        if (target < 0) {
            return -1;
        }
        position = static_cast<std::uint64_t>(target);
        return target;
    }
};

gint64 mended_read(VipsSourceCustom*, void* buffer, gint64 length, gpointer file) {
    return length <= 0 ? 0 : static_cast<MendedFile*>(file)->read(buffer, static_cast<std::uint64_t>(length));
}

gint64 mended_seek(VipsSourceCustom*, gint64 offset, int whence, gpointer file) {
    return static_cast<MendedFile*>(file)->seek(offset, whence);
}

void free_mended(gpointer file) {
    delete static_cast<MendedFile*>(file);
}

vips::VSource mended_source(int fd, std::uint64_t size, heif::Mended mended) {
    auto file = std::make_unique<MendedFile>();
    file->fd = duplicate_descriptor(fd);
    if (file->fd < 0) {
        throw ItemError("无法读取文件：" + system_error_text(errno));
    }
    file->file_size = size;
    file->mended = std::move(mended);
    GObjectPtr<VipsSourceCustom> custom(vips_source_custom_new());
    MendedFile* state = file.release();
    g_object_set_data_full(G_OBJECT(custom.get()), "chenglan-mended", state, free_mended);
    g_signal_connect(custom.get(), "read", G_CALLBACK(mended_read), state);
    g_signal_connect(custom.get(), "seek", G_CALLBACK(mended_seek), state);
    return vips::VSource(VIPS_SOURCE(custom.release())); // the source takes our reference
}

// What the library's words say when our own reading of the container found nothing wrong.
std::string explain_library(std::string_view words) {
    if (words.find("Unsupported") != std::string_view::npos ||
        words.find("unsupported") != std::string_view::npos) {
        return "文件使用了不受支持的功能或编码";
    }
    if (words.find("End of data") != std::string_view::npos ||
        words.find("bad seek") != std::string_view::npos) {
        return "文件不完整（被截断）";
    }
    return "文件结构不符合 HEIF 格式或已损坏";
}

} // namespace

bool heif_references_need_mending() {
    static const bool needed = heif::references_need_mending(heif_get_version_number());
    return needed;
}

heif::ContainerRead read_heif_container(int fd, std::uint64_t size) {
    return heif::read_container(
        [fd](std::uint64_t offset, std::size_t length) { return read_descriptor_at(fd, offset, length); },
        size);
}

vips::VSource heif_source(int fd, std::uint64_t size, const heif::ContainerRead& container) {
    if (heif_references_need_mending() && container.container) {
        if (std::optional<heif::Mended> mended = heif::mend_references(*container.container)) {
            return mended_source(fd, size, std::move(*mended));
        }
    }
    return vips::VSource::new_from_descriptor(fd);
}

std::string heif_kind(const heif::ContainerRead& container) {
    if (container.container) {
        for (const heif::Item* item : container.container->coded_items_of_primary()) {
            if (item->type == "av01") {
                return "AVIF";
            }
        }
        if (container.container->major_brand == "avif" || container.container->major_brand == "avis") {
            return "AVIF";
        }
    }
    return "HEIF/HEIC";
}

std::string heif_failure(const heif::ContainerRead& container, std::string_view library_words) {
    std::string words;
    for (std::size_t start = 0; start <= library_words.size();) {
        std::size_t end = library_words.find('\n', start);
        const std::string_view line = trim_blanks(library_words.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // The reader's complaints about seeking only repeat that the library gave up; its numeric code sits
        // on a line of its own.
        if (!line.starts_with("source: bad seek") && !(line.starts_with("(") && line.ends_with(")"))) {
            append_message(words, line.starts_with("heif: ") ? line.substr(6) : line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    std::string reason = container.problem;
    if (reason.empty() && container.container) {
        reason = heif::structure_problem(*container.container);
    }
    if (reason.empty()) {
        reason = explain_library(words);
    }
    std::string message = "无法读取 " + heif_kind(container) + " 图片：" + reason;
    if (!words.empty()) {
        append_message(message, "libheif：" + words);
    }
    return message;
}

} // namespace chenglan
