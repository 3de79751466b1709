#include "image_input/webp_chunks.h"

#include "base/byte_order.h"
#include "base/fs_utils.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace chenglan {

namespace {

// The most chunks followed: a picture holds a handful (VP8X, ICCP, ANIM frames of an animation, EXIF, XMP).
constexpr int MAX_CHUNKS = 100000;

std::string damaged(std::string_view what) {
    return "图像数据损坏：WEBP " + std::string(what) + "。";
}

// The coded frame at the start of a VP8 or VP8L chunk of `size` bytes: whole as far as its header says.
std::optional<std::string> frame_damage(std::string_view type, std::string_view head, std::uint64_t size) {
    if (type == "VP8 ") {
        // Frame tag (key frame, version, shown, first partition's size), start code, dimensions.
        if (size < 10 || head.size() < 10) {
            return damaged("图像帧不完整");
        }
        const std::uint32_t tag = le_at(head, 0, 3);
        const std::uint32_t first_partition = tag >> 5;
        if ((tag & 1) != 0 || head.substr(3, 3) != "\x9D\x01\x2A") {
            return damaged("图像帧的帧头已损坏");
        }
        if (first_partition > size - 10) {
            return damaged("图像帧的数据比它的块更长（数据被截断或覆盖）");
        }
    } else if (type == "VP8L") {
        if (size < 5 || head.empty() || static_cast<unsigned char>(head[0]) != 0x2F) {
            return damaged("无损图像帧的帧头已损坏");
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> webp_damage(const InputFile& file) {
    const std::string head = file.read_at(0, 12);
    if (head.size() < 12 || !head.starts_with("RIFF") || head.substr(8, 4) != "WEBP") {
        return std::nullopt;
    }
    const std::uint64_t riff_end = std::uint64_t{le_at(head, 4, 4)} + 8;
    if (riff_end > file.size()) {
        return damaged("文件被截断（文件头说有 " + std::to_string(riff_end) + " 字节，实际只有 " +
                       std::to_string(file.size()) + " 字节）");
    }
    bool picture = false;
    std::uint64_t at = 12;
    for (int n = 0; at < riff_end; ++n) {
        if (n == MAX_CHUNKS) {
            return damaged("文件的块过多");
        }
        const std::string chunk = file.read_at(at, 18);
        if (riff_end - at < 8 || chunk.size() < 8) {
            return damaged("最后一个块不完整");
        }
        const std::string type = chunk.substr(0, 4);
        const std::uint64_t size = le_at(chunk, 4, 4);
        if (std::all_of(type.begin(), type.end(), [](char c) { return c == '\0'; })) {
            return damaged("第 " + std::to_string(at) + " 字节处的数据被清零");
        }
        // A chunk's name is four letters, digits or spaces; anything else is overwritten data (and is not
        // put into a message, which must stay text).
        const bool named = std::all_of(type.begin(), type.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
        });
        if (!named) {
            return damaged("第 " + std::to_string(at) + " 字节处的数据已损坏（数据被插入、删除或覆盖）");
        }
        if (size > riff_end - at - 8) {
            return damaged("块“" + type + "”超出了文件的结尾（数据被截断或插入）");
        }
        if (type == "VP8 " || type == "VP8L") {
            picture = true;
            if (std::optional<std::string> damage =
                    frame_damage(type, std::string_view(chunk).substr(8), size)) {
                return damage;
            }
        } else if (type == "ANMF") {
            picture = true; // an animation's frames hold their own VP8 chunks: the decoder judges them
        }
        at += 8 + size + (size & 1);
    }
    if (!picture) {
        return damaged("文件中没有图像帧");
    }
    return std::nullopt;
}

} // namespace chenglan
