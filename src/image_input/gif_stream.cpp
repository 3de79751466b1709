#include "image_input/gif_stream.h"

#include "base/byte_order.h"
#include "base/fs_utils.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace chenglan {

namespace {

constexpr std::uint64_t MAX_GIF_MENDED_BYTES = std::uint64_t{64} << 20;

struct LzwEnd {
    bool has_end = false;
    std::size_t end_bit = 0; // after the last whole code
    int width = 0;           // the width the next code would have
    int end_code = 0;
    bool bad_code = false;    // a code beyond the dictionary: no encoder writes one
    std::uint64_t pixels = 0; // what the codes up to the end (or the last whole code) draw
};

// Follows the codes up to the end code (or the last whole code), with the length of every dictionary entry
// (not its pixels), so that the pixels drawn are counted.
LzwEnd follow_lzw(std::string_view data, int min_size) {
    const int clear = 1 << min_size;
    LzwEnd end;
    end.end_code = clear + 1;
    int width = min_size + 1;
    int next = clear + 2;
    int previous = -1;
    std::vector<std::uint32_t> lengths(4096, 1);
    std::size_t bit = 0;
    const std::size_t bits = data.size() * 8;
    while (bit + static_cast<std::size_t>(width) <= bits) {
        int code = 0;
        for (int i = 0; i < width; ++i) {
            const std::size_t at = bit + static_cast<std::size_t>(i);
            code |= ((static_cast<unsigned char>(data[at / 8]) >> (at % 8)) & 1) << i;
        }
        bit += static_cast<std::size_t>(width);
        if (code == clear) {
            width = min_size + 1;
            next = clear + 2;
            previous = -1;
            continue;
        }
        if (code == end.end_code) {
            end.has_end = true;
            return end;
        }
        // After a clear code only a pixel value may come; later a known entry, or the one being made.
        if (previous < 0 ? code >= clear : code > next || (code == next && next >= 4096)) {
            end.bad_code = true;
            end.end_bit = bit;
            return end;
        }
        std::uint32_t length = code < clear  ? 1
                               : code < next ? lengths[static_cast<std::size_t>(code)]
                                             : lengths[static_cast<std::size_t>(previous)] + 1;
        end.pixels += length;
        if (previous >= 0 && next < 4096) {
            lengths[static_cast<std::size_t>(next)] = lengths[static_cast<std::size_t>(previous)] + 1;
            ++next;
        }
        previous = code;
        if (next == (1 << width) && width < 12) {
            ++width;
        }
    }
    end.end_bit = bit;
    end.width = width;
    return end;
}

// The sub-blocks of GIF data from `from` up to their terminator, appended to `data` when given: the
// position after the terminator, or npos when the bytes end first.
std::size_t blocks_end(std::string_view bytes, std::size_t from, std::string* data) {
    while (from < bytes.size()) {
        const std::size_t length = static_cast<unsigned char>(bytes[from]);
        if (length == 0) {
            return from + 1;
        }
        if (from + 1 + length > bytes.size()) {
            return std::string::npos;
        }
        if (data != nullptr) {
            data->append(bytes, from + 1, length);
        }
        from += 1 + length;
    }
    return std::string::npos;
}

} // namespace

std::optional<std::string> gif_with_end_codes(const InputFile& file) {
    if (file.size() > MAX_GIF_MENDED_BYTES) {
        return std::nullopt;
    }
    const std::string bytes = file.read_all();
    auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    std::size_t at = 13;
    if (bytes.size() < at) {
        return std::nullopt;
    }
    if (byte(10) & 0x80) {
        at += 3u << ((byte(10) & 7) + 1);
    }
    std::string mended;
    std::size_t copied = 0; // bytes[0, copied) are in `mended` already
    while (at < bytes.size()) {
        const unsigned char kind = byte(at);
        if (kind == 0x3B) {
            break;
        }
        if (kind == 0x21 && at + 2 <= bytes.size()) {
            at = blocks_end(bytes, at + 2, nullptr);
        } else if (kind == 0x2C && at + 11 <= bytes.size()) {
            at += 10;
            if (byte(at - 1) & 0x80) {
                at += 3u << ((byte(at - 1) & 7) + 1);
            }
            if (at >= bytes.size()) {
                return std::nullopt;
            }
            const int min_size = byte(at);
            if (min_size < 2 || min_size > 11) {
                return std::nullopt;
            }
            std::string data;
            const std::size_t blocks = at + 1;
            const std::size_t after = blocks_end(bytes, blocks, &data);
            if (after == std::string::npos) {
                return std::nullopt;
            }
            const LzwEnd end = follow_lzw(data, min_size);
            if (!end.has_end) {
                // The codes as they were, the end code after the last whole one, in sub-blocks again.
                std::string coded = data.substr(0, (end.end_bit + 7) / 8);
                const std::size_t end_bits = end.end_bit + static_cast<std::size_t>(end.width);
                coded.resize((end_bits + 7) / 8, '\0');
                if (end.end_bit % 8 != 0) {
                    coded[end.end_bit / 8] = static_cast<char>(
                        static_cast<unsigned char>(coded[end.end_bit / 8]) & ((1u << (end.end_bit % 8)) - 1));
                }
                for (int i = 0; i < end.width; ++i) {
                    if ((end.end_code >> i) & 1) {
                        const std::size_t b = end.end_bit + static_cast<std::size_t>(i);
                        coded[b / 8] =
                            static_cast<char>(static_cast<unsigned char>(coded[b / 8]) | 1u << (b % 8));
                    }
                }
                mended.append(bytes, copied, blocks - copied);
                for (std::size_t i = 0; i < coded.size(); i += 255) {
                    const std::size_t length = std::min<std::size_t>(255, coded.size() - i);
                    mended += static_cast<char>(length);
                    mended.append(coded, i, length);
                }
                mended += '\0';
                copied = after;
            }
            at = after;
        } else {
            return std::nullopt;
        }
        if (at == std::string::npos) {
            return std::nullopt;
        }
    }
    if (copied == 0) {
        return std::nullopt;
    }
    mended.append(bytes, copied, std::string::npos);
    return mended;
}

std::optional<std::string> gif_damage(const InputFile& file) {
    // Every input passes here: only a GIF is read whole.
    if (!file.read_at(0, 4).starts_with("GIF8")) {
        return std::nullopt;
    }
    const std::string bytes =
        file.read_at(0, static_cast<std::size_t>(std::min(file.size(), MAX_GIF_MENDED_BYTES)));
    if (!bytes.starts_with("GIF8") || bytes.size() < 13) {
        return std::nullopt;
    }
    auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const std::optional<std::string> cut =
        "图像数据损坏：GIF 文件在第一张图片的数据结束之前就结束了（文件被截断）。";
    std::size_t at = 13;
    if (byte(10) & 0x80) {
        at += 3u << ((byte(10) & 7) + 1);
    }
    while (true) {
        if (at >= bytes.size()) {
            return file.size() > bytes.size() ? std::nullopt : cut;
        }
        const unsigned char kind = byte(at);
        if (kind == 0x21) {
            at = at + 2 <= bytes.size() ? blocks_end(bytes, at + 2, nullptr) : std::string::npos;
            if (at == std::string::npos) {
                return file.size() > bytes.size() ? std::nullopt : cut;
            }
            continue;
        }
        if (kind != 0x2C) {
            return std::nullopt; // no picture, or a structure the decoder judges
        }
        if (at + 11 > bytes.size()) {
            return cut;
        }
        const std::uint64_t width = le_at(bytes, at + 5, 2);
        const std::uint64_t height = le_at(bytes, at + 7, 2);
        const unsigned char flags = byte(at + 9);
        at += 10;
        if (flags & 0x80) {
            at += 3u << ((flags & 7) + 1);
        }
        if (at >= bytes.size()) {
            return cut;
        }
        const int min_size = byte(at);
        if (min_size < 2 || min_size > 11) {
            return std::nullopt;
        }
        std::string data;
        const std::size_t after = blocks_end(bytes, at + 1, &data);
        if (after == std::string::npos) {
            return file.size() > bytes.size() ? std::nullopt : cut;
        }
        const LzwEnd end = follow_lzw(data, min_size);
        if (end.bad_code) {
            return "图像数据损坏：GIF 第一张图片的数据中有无效的编码（数据被覆盖或改动）。";
        }
        if (end.pixels < width * height) {
            return "图像数据损坏：GIF 第一张图片的数据只有 " + std::to_string(end.pixels) +
                   " 个像素，图片有 " + std::to_string(width * height) + " 个（数据被截断、清零或覆盖）。";
        }
        return std::nullopt;
    }
}

} // namespace chenglan
