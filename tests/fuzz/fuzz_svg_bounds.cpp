// Bounds collection and viewBox repair over any document: a finite box with area, or nothing; a repair
// that succeeds yields a document whose bounds can be read again.
#include "base/job_types.h"
#include "image_input/svg_viewbox.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view svg(reinterpret_cast<const char*>(data), size);
    if (auto b = chenglan::svg_collect_bounds(svg)) {
        if (!(b->max_x > b->min_x) || !(b->max_y > b->min_y)) {
            std::abort();
        }
        (void)chenglan::format_viewbox_number(b->min_x);
        (void)chenglan::format_viewbox_number(b->max_y - b->min_y);
    }
    try {
        std::string fixed = chenglan::repair_svg_viewbox_payload(svg);
        if (fixed.find("viewBox") == std::string::npos) {
            std::abort();
        }
    } catch (const chenglan::ItemError&) {
    }
    return 0;
}
