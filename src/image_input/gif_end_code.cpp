#include "image_input/gif_end_code.h"

#include "base/fs_utils.h"

#include <cstdint>
#include <string_view>

namespace chenglan {

namespace {

constexpr std::uint64_t MAX_GIF_MENDED_BYTES = std::uint64_t{64} << 20;

struct LzwEnd {
    bool has_end = false;
    std::size_t end_bit = 0; // after the last whole code
    int width = 0;           // the width the next code would have
    int end_code = 0;
};

LzwEnd follow_lzw(std::string_view data, int min_size) {
    const int clear = 1 << min_size;
    LzwEnd end;
    end.end_code = clear + 1;
    int width = min_size + 1;
    int next = clear + 2;
    bool first = true;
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
            first = true;
            continue;
        }
        if (code == end.end_code) {
            end.has_end = true;
            return end;
        }
        if (!first && next < 4096) {
            ++next;
        }
        first = false;
        if (next == (1 << width) && width < 12) {
            ++width;
        }
    }
    end.end_bit = bit;
    end.width = width;
    return end;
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
    // Sub-blocks from `at` up to their terminator; the position after it, or npos when cut short.
    auto skip_blocks = [&](std::size_t from, std::string* data) {
        while (from < bytes.size()) {
            const std::size_t length = byte(from);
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
    };
    while (at < bytes.size()) {
        const unsigned char kind = byte(at);
        if (kind == 0x3B) {
            break;
        }
        if (kind == 0x21 && at + 2 <= bytes.size()) {
            at = skip_blocks(at + 2, nullptr);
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
            const std::size_t after = skip_blocks(blocks, &data);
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

} // namespace chenglan
