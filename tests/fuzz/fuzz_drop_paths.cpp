// Dropped file lists: any text splits into items or falls back to one path; a list of plain words
// rebuilt with braces splits back into the same words.
#include "app/drop_paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto items = chenglan::split_tcl_list(text);
    auto paths = chenglan::parse_drop_paths(text);
    if (!items && (paths.size() != 1 || paths[0] != text)) {
        std::abort();
    }
    if (items && paths != *items) {
        std::abort();
    }
    if (items) {
        // Items without braces, backslashes or white space survive a round trip through "{item}".
        std::string rebuilt;
        std::vector<std::string> plain;
        for (const auto& item : *items) {
            if (item.empty() || item.find_first_of("{}\\ \t\n\r\v\f\"") != std::string::npos) {
                continue;
            }
            plain.push_back(item);
            rebuilt += "{" + item + "} ";
        }
        auto back = chenglan::split_tcl_list(rebuilt);
        if (!back || *back != plain) {
            std::abort();
        }
    }
    return 0;
}
