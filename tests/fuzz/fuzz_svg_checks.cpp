// The checks made before a document reaches any renderer, over any bytes: entity expansion and declared
// size are read without substituting anything, a refusal is a per-item error, and what a document names is
// judged to stay in its folder or not without touching the file system.
#include "base/job_types.h"
#include "image_input/svg_limits.h"
#include "image_input/svg_xml.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view document(reinterpret_cast<const char*>(data), size);
    (void)chenglan::svg_entity_expansion(document);
    if (auto declared = chenglan::svg_declared_size(document)) {
        if (std::isnan(declared->width) || std::isnan(declared->height) || declared->width < 0 ||
            declared->height < 0) {
            std::abort();
        }
    }
    try {
        chenglan::check_svg_document(document);
    } catch (const chenglan::ItemError&) {
    }
    for (const std::string& ref : chenglan::svg_file_references(document)) {
        if (ref.empty()) {
            std::abort();
        }
        if (chenglan::reference_stays_in_folder(ref) &&
            (ref.front() == '/' || ref == ".." || ref.starts_with("../") ||
             ref.find("/../") != std::string::npos || ref.ends_with("/.."))) {
            std::abort();
        }
    }
    return 0;
}
