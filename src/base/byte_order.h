// Numbers stored in files: big-endian (ISO boxes, PNG chunks) and little-endian (BMP, ICO). The caller
// has checked that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chenglan {

// `count` bytes (1 to 8) from `at`, most significant first.
constexpr std::uint64_t be_at(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// `count` bytes (1 to 4) from `at`, least significant first.
constexpr std::uint32_t le_at(std::string_view bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// Writes `value` into `count` bytes at `at`, most significant first.
inline void put_be_at(char* bytes, std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        bytes[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

} // namespace chenglan
