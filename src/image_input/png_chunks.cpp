#include "image_input/png_chunks.h"

#include "base/byte_order.h"
#include "base/fs_utils.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace chenglan {

namespace {

constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);
constexpr std::uint32_t MAX_CHUNK_LENGTH = 0x7FFFFFFF;
constexpr std::size_t READ_STEP = 1 << 20;

// The checksum of a chunk's type and data, read in steps.
std::uint32_t chunk_crc(const InputFile& file, std::uint64_t type_at, std::uint64_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t left = 4 + length;
    for (std::uint64_t at = type_at; left > 0;) {
        const std::string part =
            file.read_at(at, static_cast<std::size_t>(std::min<std::uint64_t>(left, READ_STEP)));
        if (part.empty()) {
            break;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size()));
        at += part.size();
        left -= part.size();
    }
    return static_cast<std::uint32_t>(crc);
}

} // namespace

std::optional<std::string> png_damage(const InputFile& file) {
    if (file.read_at(0, PNG_SIGNATURE.size()) != PNG_SIGNATURE) {
        return std::nullopt;
    }
    const std::string truncated = "图像数据损坏：PNG 文件在图像数据结束前就断了（文件被截断）。";
    bool in_image_data = false;
    for (std::uint64_t at = PNG_SIGNATURE.size();;) {
        const std::string header = file.read_at(at, 8);
        if (header.size() < 8) {
            // Cut between two chunks: whether the image data was all there is the decoder's to say.
            return in_image_data ? std::nullopt : std::optional<std::string>(truncated);
        }
        const std::uint32_t length = be_at(header, 0, 4);
        const std::string type = header.substr(4, 4);
        // A damaged type is no text to show.
        const bool named = std::all_of(type.begin(), type.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        const std::string chunk_name = named ? " " + type + " 数据块" : "数据块";
        if (type == "IDAT") {
            in_image_data = true;
        } else if (in_image_data || type == "IEND") {
            return std::nullopt; // the image data is over: the rest is the decoder's to judge
        }
        if (length > MAX_CHUNK_LENGTH) {
            return "图像数据损坏：PNG 的" + chunk_name + "长度无效。";
        }
        if (at + 12 + length > file.size()) {
            return truncated;
        }
        const bool critical = (static_cast<unsigned char>(type[0]) & 0x20) == 0;
        if (critical) {
            const std::string stored = file.read_at(at + 8 + length, 4);
            if (stored.size() < 4 || be_at(stored, 0, 4) != chunk_crc(file, at + 4, length)) {
                return "图像数据损坏：PNG 的" + chunk_name + "校验和（CRC）错误（文件被改写或损坏）。";
            }
        }
        at += 12 + std::uint64_t{length};
    }
}

} // namespace chenglan
