#include "imaging/heif_read.h"

#include "base/fs_utils.h"
#include "base/text.h"
#include "imaging/pieced_source.h"

#include <libheif/heif.h>

namespace chenglan {

namespace {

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
            // The file as the loader reads it: the bytes before and after the metadata box from the file,
            // the mended box from memory in between.
            const std::uint64_t after = mended->at + mended->size;
            return pieced_source(fd, {SourcePiece::of_file(0, mended->at),
                                      SourcePiece::of_bytes(std::move(mended->box)),
                                      SourcePiece::of_file(after, size - after)});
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
