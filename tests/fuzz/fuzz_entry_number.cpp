// Numeric entries and the worker box: any text must read as a bounded number or the default.
#include "base/numbers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    long long v = chenglan::clamp_int(chenglan::read_entry_number(text), 95, 1, 100);
    if (v < 1 || v > 100) {
        std::abort();
    }
    long long w = chenglan::clamp_int(text, 4, 1, 32);
    if (w < 1 || w > 32) {
        std::abort();
    }
    return 0;
}
