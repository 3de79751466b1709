// Little-endian numbers in the containers the program writes itself (BMP, ICO) and reads back.
#pragma once

#include "base/byte_order.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace chenglan {

inline void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace chenglan
