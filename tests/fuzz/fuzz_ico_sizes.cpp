// Icon sizes typed by the user: always ascending, distinct, 8..512 and never empty.
#include "imaging/pixel_ops.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto sizes = chenglan::parse_ico_sizes(text);
    if (sizes.empty()) {
        std::abort();
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] < 8 || sizes[i] > 512 || (i > 0 && sizes[i] <= sizes[i - 1])) {
            std::abort();
        }
    }
    return 0;
}
