// The ZIP member containment check, both path styles: whatever the name, a destination it returns lies
// strictly inside the target, is normalised, and climbs out through no ".." component.
#include "base/paths.h"
#include "livp/zip_extract.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using chenglan::PathStyle;
namespace paths = chenglan::paths;

[[noreturn]] void fail(std::string_view target, const std::string& dest, const char* why) {
    std::fprintf(stderr, "target %.*s gave %s: %s\n", static_cast<int>(target.size()), target.data(),
                 dest.c_str(), why);
    std::abort();
}

void check(std::string_view target, std::string_view name, PathStyle style) {
    auto dest = chenglan::member_destination(target, name, style);
    if (!dest) {
        return;
    }
    std::string root = paths::normalize(target, style);
    if (paths::normalize(*dest, style) != *dest) {
        fail(target, *dest, "not normalised");
    }
    auto rel = paths::relative(*dest, root, style);
    if (!rel || rel->empty() || *rel == "." || paths::is_absolute(*rel, style)) {
        fail(target, *dest, "not strictly inside");
    }
    // No component of the relative path may climb.
    std::size_t start = 0;
    while (start <= rel->size()) {
        std::size_t end = start;
        while (end < rel->size() && !paths::is_separator((*rel)[end], style)) {
            ++end;
        }
        if (std::string_view(*rel).substr(start, end - start) == "..") {
            fail(target, *dest, "climbs out");
        }
        start = end + 1;
    }
    std::string folded_root = paths::fold_case(root, style);
    std::string folded_dest = paths::fold_case(*dest, style);
    if (folded_dest.compare(0, folded_root.size(), folded_root) != 0) {
        fail(target, *dest, "outside the target");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    check("/tmp/livp_x/out", name, PathStyle::Posix);
    check("/", name, PathStyle::Posix);
    check("C:\\Users\\me\\livp_x", name, PathStyle::Windows);
    check("C:\\", name, PathStyle::Windows);
    check("\\\\server\\share\\dir", name, PathStyle::Windows);
    return 0;
}
